// SPDX-License-Identifier: MIT
// What assistive technology's questions cost, in one process on the offscreen platform:
//  1. the text items at, before and after the caret (characters, words, sentences, lines) asked of
//     the box's accessible interface, on texts from a kilobyte to 100 MB in one line, against Qt's
//     own plain text editor on the same texts where it can hold them;
//  2. a line read as a screen reader reads it on entering a box (the count, the caret, the line,
//     then the attribute runs joined over the line), a line of 20,000 characters, against Qt's
//     editor;
//  3. every kind of question, at the start, the middle and the end of a 1 GB text, against the
//     same questions on a 1 KB text: the slowest of each.
// Prints microseconds and the ratios; takes a few minutes and about 4 GB.
#include "textbox.h"
#include "textboxaccessible.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>

#include <algorithm>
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

// A line read as a screen reader reads it on entering a box: microseconds for the whole reading.
double readLine(QAccessibleTextInterface *text, int rounds)
{
    qint64 sink = 0;
    QElapsedTimer t;
    t.start();
    for (int r = 0; r < rounds; ++r) {
        sink += text->characterCount();
        const int caret = text->cursorPosition();
        int start = 0;
        int end = 0;
        sink += text->textAtOffset(caret, QAccessible::LineBoundary, &start, &end).size();
        const int lineEnd = end;
        for (int at = start; at < lineEnd;) {
            int runStart = 0;
            int runEnd = 0;
            sink += text->attributes(at, &runStart, &runEnd).size();
            at = std::max(runEnd, at + 1);
        }
    }
    if (sink < 0)
        std::puts("");
    return double(t.nsecsElapsed()) / 1e3 / rounds;
}

// The slowest of every kind of question, in microseconds, at a few places of the text.
double slowestQuestion(QAccessibleInterface *iface, int rounds)
{
    QAccessibleTextInterface *text = iface->textInterface();
    const int size = text->characterCount();
    double slowest = 0;
    qint64 sink = 0;
    const auto time = [&](auto &&question) {
        for (int r = 0; r < rounds; ++r) {
            QElapsedTimer t;
            t.start();
            sink += question();
            slowest = std::max(slowest, double(t.nsecsElapsed()) / 1e3);
        }
    };
    for (const int at : {0, size / 3, size / 2, std::max(0, size - 50), size}) {
        int s = 0;
        int e = 0;
        time([&] { return text->characterCount(); });
        time([&] { return text->cursorPosition(); });
        time([&] { return qint64(text->text(at, std::min(size, at + 100)).size()); });
        time([&] { return qint64(text->attributes(at, &s, &e).size()); });
        time([&] { return qint64(text->characterRect(at).width()); });
        time([&] { text->setCursorPosition(at); return qint64(text->cursorPosition()); });
        time([&] { text->setSelection(0, std::max(0, at - 10), at); return qint64(text->selectionCount()); });
        for (QAccessible::TextBoundaryType kind : Kinds) {
            time([&] { return qint64(text->textAtOffset(at, kind, &s, &e).size()); });
            time([&] { return qint64(text->textBeforeOffset(at, kind, &s, &e).size()); });
            time([&] { return qint64(text->textAfterOffset(at, kind, &s, &e).size()); });
        }
    }
    if (sink < 0)
        std::puts("");
    return slowest;
}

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
    // bench_accessible [bytes of the large text [parts: a subset of "123"]]
    const QByteArray parts = argc > 2 ? QByteArray(argv[2]) : QByteArray("123");
    double small = 0;
    if (parts.contains('1'))
        std::printf("%-22s %14s %14s %10s %12s\n", "text", "box us/query", "Qt's us/query", "box/Qt's", "box/1 KB");
    for (const Row &row : rows) {
        if (!parts.contains('1'))
            break;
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

    if (parts.contains('2')) {
        QByteArray line = "first line\r\n";
        while (line.size() < 20000 + 12)
            line += "word ";
        line.truncate(20000 + 12);
        line += "\r\nlast line";
        TextBox box;
        box.resize(600, 400);
        box.show();
        box.Lines().setFileBytes(line);
        box.setCursorPosition({1, 0});
        QPlainTextEdit peer;
        peer.resize(600, 400);
        peer.show();
        peer.setPlainText(QString::fromUtf8(QByteArray(line).replace("\r\n", "\n")));
        QTextCursor c = peer.textCursor();
        c.setPosition(11);
        peer.setTextCursor(c);
        QAccessibleTextInterface *ours = QAccessible::queryAccessibleInterface(&box)->textInterface();
        QAccessibleTextInterface *qts = QAccessible::queryAccessibleInterface(&peer)->textInterface();
        readLine(ours, 3);
        readLine(qts, 3);
        const double box_us = readLine(ours, qEnvironmentVariableIntValue("RQ54_BENCH_ROUNDS") > 0 ? qEnvironmentVariableIntValue("RQ54_BENCH_ROUNDS") : 50);
        const double qt_us = readLine(qts, 50);
        std::printf("\n%-34s %12s %12s %10s\n", "reading a line as a screen reader", "box us", "Qt's us", "box/Qt's");
        std::printf("%-34s %12.1f %12.1f %10.2f\n", "a line of 20,000 characters", box_us, qt_us, box_us / qt_us);
        std::fflush(stdout);
    }

    if (parts.contains('3')) {
        std::printf("\n%-22s %18s %12s\n", "every question", "slowest us", "/1 KB");
        double kilobyte = 0;
        // The size of the large text may be given (in bytes) to try the part alone on less.
        const qint64 large = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1'000'000'000;
        const QByteArray largeName = QByteArray::number(double(large) / 1e9, 'g', 3) + " GB in lines";
        for (const Row &row : {Row{"1 KB in lines", 1000, true, false}, Row{largeName.constData(), large, true, false}}) {
            TextBox box;
            box.resize(600, 400);
            box.show();
            box.Lines().setFileBytes(sentences(row.bytes, row.lines));
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&box);
            iface->textInterface()->characterCount(); // the box catches up with its store first
            QCoreApplication::processEvents();
            slowestQuestion(iface, 1);
            const double slowest = slowestQuestion(iface, 5);
            if (kilobyte == 0)
                kilobyte = slowest;
            std::printf("%-22s %18.1f %12.2f\n", row.name, slowest, slowest / kilobyte);
            std::fflush(stdout);
        }
    }
    return 0;
}
