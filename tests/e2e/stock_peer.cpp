// SPDX-License-Identifier: MIT
// The window's peer made of Qt's stock widgets only, for the screen reader suite: what a screen
// reader says of it is what it should say of the window. The same captions, names, tab order and
// dialogs; the file buttons carry the chosen path as their description; the boxes are Qt's own
// plain text editors; a source that cannot be opened is told in Qt's stock error box, with the
// window's words, from the handler of the click (OK goes on, Cancel ends the program).
//
//     rq54-stock-peer
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QWidget>

using namespace Qt::StringLiterals;

namespace {

class Peer : public QWidget
{
public:
    Peer()
    {
        setWindowTitle(u"Stock peer"_s);
        resize(440, 264);
        // Alt and a letter press a button as in the window, leaving the focus where it is (a
        // stock button's own mnemonic would take the focus).
        auto *quit = button(u"Quit"_s, 344, 13, u"Alt+Q"_s);
        m_source = button(u"Source"_s, 16, 48, u"Alt+S"_s);
        m_dest = button(u"Destination"_s, 16, 76, u"Alt+D"_s);
        m_doIt = button(u"Do it"_s, 16, 120, QString());
        m_doIt->setEnabled(false);
        m_sourceLabel = label(u"(source file not yet specified)"_s, 104, 52);
        m_destLabel = label(u"(destination file not yet specified)"_s, 112, 84);
        m_left = box(u"Source text"_s, u"meSource"_s, 18, 187);
        m_right = box(u"Massaged text"_s, u"meDest"_s, 232, 187);
        m_left->setReadOnly(true);
        m_source->setAccessibleDescription(m_sourceLabel->text());
        m_dest->setAccessibleDescription(m_destLabel->text());
        for (QWidget *w : std::initializer_list<QWidget *>{quit, m_source, m_dest, m_doIt})
            w->setFocusPolicy(Qt::StrongFocus);
        connect(quit, &QPushButton::clicked, qApp, &QApplication::quit);
        connect(m_source, &QPushButton::clicked, this, [this] { choose(m_source, m_sourceLabel, m_sourcePath, true); });
        connect(m_dest, &QPushButton::clicked, this, [this] { choose(m_dest, m_destLabel, m_destPath, false); });
        connect(m_doIt, &QPushButton::clicked, this, &Peer::doIt);
        setTabOrder(quit, m_source);
        setTabOrder(m_source, m_dest);
        setTabOrder(m_dest, m_doIt);
    }

private:
    QPushButton *button(const QString &caption, int x, int y, const QString &key)
    {
        auto *b = new QPushButton(caption, this);
        b->setGeometry(x, y, 75, 25);
        if (!key.isEmpty()) {
            auto *shortcut = new QShortcut(QKeySequence(key), this);
            connect(shortcut, &QShortcut::activated, b, &QPushButton::click);
        }
        return b;
    }
    QLabel *label(const QString &text, int x, int y)
    {
        auto *l = new QLabel(text, this);
        l->move(x, y);
        l->adjustSize();
        return l;
    }
    QPlainTextEdit *box(const QString &name, const QString &text, int x, int width)
    {
        auto *b = new QPlainTextEdit(text, this);
        b->setAccessibleName(name);
        b->setGeometry(x, 152, width, 90);
        b->setLineWrapMode(QPlainTextEdit::NoWrap);
        b->setTabChangesFocus(true);
        b->setFocusPolicy(Qt::ClickFocus);
        return b;
    }

    void choose(QPushButton *b, QLabel *l, QString &path, bool open)
    {
        QFileDialog dialog(this, open ? u"Open existing file"_s : u"Save file as"_s);
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
        dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return;
        path = dialog.selectedFiles().first();
        l->setText(path);
        l->adjustSize();
        b->setAccessibleDescription(path);
        m_doIt->setEnabled(!m_sourcePath.isEmpty() && !m_destPath.isEmpty());
    }

    void doIt()
    {
        QFile in(m_sourcePath);
        if (!in.open(QIODevice::ReadOnly)) {
            const QString text = u"Unable to open file \"%1\".\n\nPress OK to ignore and risk data corruption.\n"
                                 u"Press Cancel to kill the program."_s.arg(m_sourcePath);
            if (QMessageBox::critical(this, u"RQ54"_s, text, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok)
                != QMessageBox::Ok)
                qApp->quit();
            return;
        }
        QString text = QString::fromUtf8(in.readAll());
        text.replace(u"\r\n"_s, u"\n"_s);
        if (text.endsWith(u'\n'))
            text.chop(1);
        QString massaged = text;
        massaged.remove(u'a').replace(u'n', u'X');
        m_left->setPlainText(text);
        m_right->setPlainText(massaged);
        QFile out(m_destPath);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(massaged.replace(u'\n', u"\r\n"_s).append(u"\r\n"_s).toUtf8());
    }

    QPushButton *m_source;
    QPushButton *m_dest;
    QPushButton *m_doIt;
    QLabel *m_sourceLabel;
    QLabel *m_destLabel;
    QPlainTextEdit *m_left;
    QPlainTextEdit *m_right;
    QString m_sourcePath;
    QString m_destPath;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    Peer peer;
    peer.show();
    return app.exec();
}
