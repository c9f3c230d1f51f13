// SPDX-License-Identifier: MIT
#include "filedialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QEvent>
#include <QDir>
#include <QFileInfo>
#include <QFileIconProvider>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPointer>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

// Qt's provider tells a file's type from its first bytes, on the GUI thread, each time the file
// changes in a folder a dialog has shown, hidden or not: a destination being written there held the
// window up for tens of milliseconds at a time. Here the name tells the type, which reads nothing.
class TypeByName : public QFileIconProvider
{
public:
    QString type(const QFileInfo &info) const override
    {
        if (!info.isFile())
            return QFileIconProvider::type(info);
        const QMimeType mime = m_types.mimeTypeForFile(info, QMimeDatabase::MatchExtension);
        return mime.comment().isEmpty() ? mime.name() : mime.comment();
    }

private:
    QMimeDatabase m_types;
};

QAbstractFileIconProvider *typeByName()
{
    // Keeps nothing of any one dialog, so both share it; it outlives them.
    static TypeByName provider;
    return &provider;
}

} // namespace

std::optional<QString> FileDialog::runModally(FileDialog &dialog)
{
    dialog.m_typedChoice.clear();
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    if (!dialog.m_typedChoice.isEmpty())
        return dialog.m_typedChoice;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen.first();
}

void FileDialog::accept()
{
    // Qt reads a typed name that holds a double quote as a list of quoted names ("a" "b") and keeps
    // only what stands between the quotes: 'say "hi".txt' would come back as "hi". This dialog picks
    // one file, so a quote is part of the name, as typed.
    auto *edit = findChild<QLineEdit *>(u"fileNameEdit"_s);
    const QString typed = edit ? edit->text() : QString();
    if (!typed.contains(u'"')) {
        QFileDialog::accept();
        return;
    }
    QString path = typed;
    if (!QFileInfo(typed).isAbsolute()) {
        path = directory().absolutePath();
        if (!path.endsWith(u'/'))
            path += u'/';
        path += typed;
    }
    if (QFileInfo(path).isDir()) {
        setDirectory(path);
        edit->clear();
        return;
    }
    m_typedChoice = path;
    QDialog::accept();
}

FileDialog::FileDialog(QWidget *parent, const QString &title, AcceptMode mode)
    : QFileDialog(parent), m_executor(runModally), m_defaultFolder(QDir::currentPath())
{
    setOption(DontUseNativeDialog);
    connect(&m_focusWatch, &QTimer::timeout, this, &FileDialog::watchFocus);
    setIconProvider(typeByName());
    setOption(DontConfirmOverwrite);
    setWindowTitle(title);
    setAcceptMode(mode);
    setFileMode(AnyFile);
    setSizeGripEnabled(true);
    // Qt would otherwise start in the folder some earlier Qt program visited last.
    setDirectory(m_defaultFolder);
    setNameFilter(u"All File Types(*.*)"_s);
    listEveryFile();
    // With one filter there is nothing to switch to, yet Qt's own answer to a choice in the list
    // applies the filter again and, in a save dialog, gives the typed name the filter's extension:
    // that of "*.*" is "*", so out.txt would become out.*. Qt connects it as a private slot by
    // name, which is the only way to take it off again.
    if (auto *types = findChild<QComboBox *>(u"fileTypeCombo"_s))
        disconnect(types, SIGNAL(activated(int)), this, SLOT(_q_useNameFilter(int)));
    // Where Qt's handler has another name and stays connected, its pattern applied anew would hide
    // names without a dot; undo that each time.
    connect(this, &QFileDialog::filterSelected, this, &FileDialog::listEveryFile);
    // Qt's completer list of the name field outlives the dialog: it stays up when Enter confirms a typed
    // name while it shows, and it pops up once the folder of a typed name has been read, also when the
    // dialog has closed meanwhile. A stray list takes the keyboard from the window, so it is sent away
    // when the dialog ends and whenever it shows without its dialog.
    if (auto *edit = findChild<QLineEdit *>(u"fileNameEdit"_s); edit && edit->completer())
        edit->completer()->popup()->installEventFilter(this);
}

void FileDialog::dismissCompletions()
{
    if (auto *edit = findChild<QLineEdit *>(u"fileNameEdit"_s); edit && edit->completer())
        edit->completer()->popup()->hide();
}

bool FileDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show && !isVisible()) {
        if (auto *popup = qobject_cast<QWidget *>(watched))
            QMetaObject::invokeMethod(popup, &QWidget::hide, Qt::QueuedConnection);
    }
    return QFileDialog::eventFilter(watched, event);
}

void FileDialog::listEveryFile()
{
    // Qt takes "*.*" literally, which hides every name without a dot; the filter is meant to list
    // all files, so the model gets "*" while the filter keeps its text.
    if (auto *model = findChild<QFileSystemModel *>(u"qt_filesystem_model"_s))
        model->setNameFilters({u"*"_s});
}

namespace {

// Makes window Qt's active window where the system has given it the keyboard but Qt does not
// know (no focus change will come to tell it), or else asks the system for it where askSystem,
// and puts the focus back on focused.
void reactivate(QWidget *window, QWidget *focused, bool askSystem)
{
    if (!window->isVisible() || QApplication::activeWindow() == window)
        return;
    if (window->windowHandle() && QGuiApplication::focusWindow() == window->windowHandle())
        QApplication::setActiveWindow(window);
    else if (askSystem)
        window->activateWindow();
    else
        return;
    if (focused && focused->window() == window)
        focused->setFocus(Qt::ActiveWindowFocusReason);
}

} // namespace

void FileDialog::giveBackFocus(QWidget *focused)
{
    // Closed by Enter while its name field's completion list is up (as it is for the name of an
    // existing file), Qt's dialog leaves Qt with no active window and its own hidden name field
    // as the focus, although the window it returns to has the keyboard: that window never reports
    // itself active again, and a screen reader, which follows what Qt reports, stays silent in it.
    // The system's own news of the dialog's end may still be on its way and undo the repair, so
    // it is made once now and checked again for a moment after.
    QWidget *window = focused ? focused->window() : parentWidget() ? parentWidget()->window() : nullptr;
    if (!window || window == this)
        return;
    reactivate(window, focused, true);
    if (focused && focused->window() == window && QApplication::focusWidget() != focused)
        focused->setFocus(Qt::ActiveWindowFocusReason);
    m_returnWindow = window;
    m_returnFocus = focused;
    m_focusTurns = 0;
    m_focusWatch.start(50);
}

void FileDialog::watchFocus()
{
    QWidget *window = m_returnWindow;
    if (!window || ++m_focusTurns > 20 || (m_returnFocus && m_returnFocus->window() != window)) {
        m_focusWatch.stop();
        return;
    }
    if (QApplication::activeModalWidget() == nullptr)
        reactivate(window, m_returnFocus, false); // never taken back from another program
}

void FileDialog::setExecutor(Executor executor)
{
    m_executor = executor ? std::move(executor) : Executor(runModally);
}

QString FileDialog::proposedName() const
{
    if (auto *edit = findChild<QLineEdit *>(u"fileNameEdit"_s))
        return edit->text();
    return QString();
}

void FileDialog::proposeNoName()
{
    for (auto *view : findChildren<QAbstractItemView *>()) {
        if (view->objectName() == u"listView" || view->objectName() == u"treeView")
            view->clearSelection();
    }
    if (auto *edit = findChild<QLineEdit *>(u"fileNameEdit"_s))
        edit->clear();
}

bool FileDialog::Execute()
{
    if (m_fileName.isEmpty()) {
        setDirectory(m_defaultFolder);
        proposeNoName();
    } else {
        setDirectory(QFileInfo(m_fileName).absolutePath());
        if (m_lastConfirmed)
            selectFile(m_fileName);
        else
            proposeNoName();
    }
    listEveryFile();

    const QPointer<QWidget> focused = QApplication::focusWidget();
    const std::optional<QString> chosen = m_executor(*this);
    dismissCompletions();
    giveBackFocus(focused);
    m_lastConfirmed = chosen.has_value();
    if (!chosen)
        return false;
    m_fileName = *chosen;
    return true;
}

OpenDialog::OpenDialog(QWidget *parent) : FileDialog(parent, u"Open existing file"_s, AcceptOpen) {}

SaveDialog::SaveDialog(QWidget *parent) : FileDialog(parent, u"Save file as"_s, AcceptSave) {}
