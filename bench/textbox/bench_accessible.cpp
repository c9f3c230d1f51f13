// What assistive technology's questions cost: the text items at, before and after the caret
// (characters, words, sentences, lines) asked of the box's accessible interface, on texts from
// a kilobyte to 100 MB in one line, against Qt's own plain text editor on the same texts where it
// can hold them, in one process on the offscreen platform. Prints microseconds per question and
// the ratios; takes a minute and about 1.5 GB.
#include "textbox.h"
#include "textboxaccessible.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>

#include <cstdio>

namespace {

const QAccessible::TextBoundaryType Kinds[] = {QAccessible::CharBoundary, QAccessible::WordBoundary,
                                               QAccessible::SentenceBoundary, QAccessible::LineBoundary};

// Microseconds per question: each kind at, before and after the caret, asked rounds times.
double perQuestion(QAccessibleTextInterface *text, int rounds)
{
    int start = 0;
    int end = 0;
    const int caret = text->cursorPosition();
    qint64 sink = 0;
    QElapsedTimer t;
    t.start();
    for (int r = 0; r < rounds; ++r) {
        for (QAccessible::TextBoundaryType kind : Kinds) {
            sink += text->textAtOffset(caret, kind, &start, &end).size();
            sink += text->textBeforeOffset(caret, kind, &start, &end).size();
            sink += text->textAfterOffset(caret, kind, &start, &end).size();
        }
    }
    const double us = double(t.nsecsElapsed()) / 1e3 / (rounds * 12.0);
    if (sink < 0)
        std::puts("");
    return us;
}

QByteArray sentences(qint64 bytes, bool lines)
{
    const QByteArray piece = lines ? QByteArray("One short line. With two sentences, and words!\r\n")
                                   : QByteArray("One long line. With sentences, and words! ");
    QByteArray text;
    text.reserve(bytes + piece.size());
    while (text.size() < bytes)
        text += piece;
    return text;
}

struct Row
{
    const char *name;
    qint64 bytes;
    bool lines;
    bool peer; // small enough for Qt's editor to hold in this run
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TextBoxAccessible::install();
    const Row rows[] = {
        {"1 KB in lines", 1000, true, true},
        {"10 MB in lines", 10'000'000, true, true},
        {"100 MB in lines", 100'000'000, true, false},
        {"100 KB in one line", 100'000, false, true},
        {"100 MB in one line", 100'000'000, false, false},
    };
    double small = 0;
    std::printf("%-22s %14s %14s %10s %12s\n", "text", "box us/query", "Qt's us/query", "box/Qt's", "box/1 KB");
    for (const Row &row : rows) {
        const QByteArray bytes = sentences(row.bytes, row.lines);
        TextBox box;
        box.resize(600, 400);
        box.show();
        box.Lines().setFileBytes(bytes);
        const qint64 middleLine = box.Lines().Count() / 2;
        box.setCursorPosition({middleLine, box.Lines().lineLength(middleLine) / 2});
        QAccessibleTextInterface *ours = QAccessible::queryAccessibleInterface(&box)->textInterface();
        perQuestion(ours, 5);
        const double box_us = perQuestion(ours, 200);
        if (small == 0)
            small = box_us;
        double qt_us = 0;
        if (row.peer) {
            QPlainTextEdit peer;
            peer.resize(600, 400);
            peer.show();
            peer.setPlainText(QString::fromUtf8(QByteArray(bytes).replace("\r\n", "\n")));
            QTextCursor c = peer.textCursor();
            c.setPosition(peer.document()->characterCount() / 2);
            peer.setTextCursor(c);
            QAccessibleTextInterface *qts = QAccessible::queryAccessibleInterface(&peer)->textInterface();
            perQuestion(qts, 5);
            qt_us = perQuestion(qts, 200);
        }
        if (qt_us > 0)
            std::printf("%-22s %14.1f %14.1f %10.2f %12.2f\n", row.name, box_us, qt_us, box_us / qt_us, box_us / small);
        else
            std::printf("%-22s %14.1f %14s %10s %12.2f\n", row.name, box_us, "-", "-", box_us / small);
        std::fflush(stdout);
    }
    return 0;
}
