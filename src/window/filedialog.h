// SPDX-License-Identifier: MIT
#pragma once

#include <QFileDialog>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

// A modal file dialog with the defaults the window relies on: Qt's own dialog (not the desktop's),
// one filter "All File Types(*.*)" that lists every file, also one without a dot in its name, no
// question before overwriting, and a name that need not exist. It opens in the folder of the file
// last chosen in it, proposing that file after a confirmed choice and no name after a cancelled one.
class FileDialog : public QFileDialog
{
    Q_OBJECT

public:
    // Shows the dialog; true when the user confirmed a file, which FileName() then holds.
    bool Execute();
    // The full path of the file last confirmed; empty before the first confirmation.
    QString FileName() const { return m_fileName; }

    // What showing the dialog comes to: the chosen path, or nothing for a cancel. The default runs
    // the dialog modally; a test answers in its place, seeing the dialog as the user would get it.
    using Executor = std::function<std::optional<QString>(FileDialog &dialog)>;
    void setExecutor(Executor executor);

    // The name the dialog proposes right now (the text of its file name field).
    QString proposedName() const;

    void accept() override;

protected:
    FileDialog(QWidget *parent, const QString &title, AcceptMode mode);
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static std::optional<QString> runModally(FileDialog &dialog);
    void listEveryFile();
    void proposeNoName();
    void dismissCompletions();
    void giveBackFocus(QWidget *focused);
    void watchFocus();

    Executor m_executor;
    QString m_defaultFolder;
    QString m_fileName;
    // A typed name that Qt would have taken apart; empty when Qt's own reading of the name stands.
    QString m_typedChoice;
    bool m_lastConfirmed = false;
    // After the dialog ends: the window it returns to, checked again for a moment (giveBackFocus).
    // One timer for the dialog's life, restarted at each ending, so that many openings in a row
    // keep no more than one.
    QTimer m_focusWatch;
    QPointer<QWidget> m_returnWindow;
    QPointer<QWidget> m_returnFocus;
    int m_focusTurns = 0;
};

class OpenDialog : public FileDialog
{
    Q_OBJECT

public:
    explicit OpenDialog(QWidget *parent = nullptr);
};

class SaveDialog : public FileDialog
{
    Q_OBJECT

public:
    explicit SaveDialog(QWidget *parent = nullptr);
};
