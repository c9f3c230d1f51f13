// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

class QPushButton;
class QWidget;

// The keyboard of a window of buttons and text boxes, as a dialog manager would run it:
// - Enter presses the button with the focus (Space already does, by Qt);
// - Alt with a button's marked letter, or the letter alone while a button has the focus, presses
//   the first button in creation order whose marked letter it is;
// - inside a text box Enter does nothing, and letters without Alt are the box's own.
// Qt's mnemonic shortcuts are taken off the buttons: with two buttons on one letter they would move
// the focus between them instead of pressing the first. The buttons keep their '&', so the letters
// stay underlined.
class DialogKeys : public QObject
{
    Q_OBJECT

public:
    // Takes over the keys of every button and text box that is a child of window at this time.
    explicit DialogKeys(QWidget *window);

    // The first enabled button in creation order whose caption marks letter (case ignored), or null.
    QPushButton *buttonForLetter(QChar letter) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_window;
};
