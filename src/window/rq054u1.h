// SPDX-License-Identifier: MIT
#pragma once

#include "ui_rq054u1.h"

#include <QByteArray>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringView>
#include <QWidget>

// The version text that ends the window's caption.
inline constexpr QStringView VER = u"2 Aug 2011";

// Where the window's outer top-left corner goes on a screen with the given place on the desktop: the
// client size is centred across the screen and one third of the way down, but the frame is not
// counted, so the frame sits half its extra width right of the centre. Integer division, rounding
// toward zero. Measured from the screen's own corner, which is not the desktop's where the primary
// screen stands right of or below another.
constexpr QPoint formCorner(QRect screen, QSize client)
{
    return screen.topLeft() +
        QPoint(screen.width() / 2 - client.width() / 2, screen.height() / 3 - client.height() / 2);
}

// The main window. Its components come from the Designer form (rq054u1.ui) and are its own fields;
// it holds all of the program's state.
class TRQ054f1 : public QWidget, public Ui::TRQ054f1
{
    Q_OBJECT

public:
    explicit TRQ054f1(QWidget *parent = nullptr);
    ~TRQ054f1() override;

    void FormCreate();
    void buSpecSourceClick();
    void buDestClick();
    void buQuitClick();
    void buDoLoadCopySaveClick();

    // The massaging pass from meSource into meDest.
    void CopyBetweenMemos();

private:
    friend class TestWindow;

    // What both file buttons do: a confirmed choice replaces the path and its label and marks the
    // file as chosen; "Do it" unlocks once both are. A cancel changes nothing.
    void chooseFile(FileDialog &dialog, QString &path, QLabel *label, bool &chosen);

    rq54::LineText sTmp;
    rq54::LineText sTmp2;
    QString sPathNNameSource;
    QString sPathNNameDest;
    bool boSpecdSource = false;
    bool boSpecdDest = false;
};

// The one main window, set as soon as it is being made.
extern TRQ054f1 *RQ054f1;
