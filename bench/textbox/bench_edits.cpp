// SPDX-License-Identifier: MIT
// What an edit of a text box costs on texts of 1 MB, 100 MB and 1 GB of 41-byte lines and inside
// one line of 1 MiB and of 1 GiB, at the start, the middle and the end of the text: each kind of
// edit, its undo and its redo, as keys through the box with a repaint after each. The 1 MB text
// and the 1 MiB line are the peers: each row gives the ratio of the larger texts to them and
// whether that stays within twice the small figure plus 1 ms.
//
//     bench_edits [--no-1g] [--only COLUMN]...     COLUMN: 1MB 100MB 1GB 1MiB-line 1GiB-line
//
// The 1 MB and 1 MiB columns always run, being the peers. A 1 GB column needs several GB and is
// skipped, saying so, when the system has less available than three times the text.
#include "procmemory.h"
#include "textbox.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using benchmemory::availableBytes;
using benchmemory::peakResidentBytes;
using rq54::TextPos;

constexpr int kKeys = 15; // the first key of each row is left out of its median
constexpr qint64 kLineBytes = 41; // 39 characters and CR LF

// `count` lines of 39 characters, each numbered so that no two are alike, each ended by CR LF.
QByteArray shortLines(qint64 count)
{
    static const char pattern[] = "0000000000 the quick brown fox jumps ov\r\n";
    static_assert(sizeof pattern - 1 == kLineBytes);
    QByteArray text(count * kLineBytes, Qt::Uninitialized);
    char *p = text.data();
    for (qint64 i = 0; i < count; ++i, p += kLineBytes) {
        std::memcpy(p, pattern, kLineBytes);
        for (qint64 n = i, d = 9; n > 0 && d >= 0; n /= 10, --d)
            p[d] = char('0' + n % 10);
    }
    return text;
}

// A short line, one line of `bytes` bytes, a short line; each ended by CR LF.
QByteArray oneLongLine(qint64 bytes)
{
    static const char head[] = "a short first line\r\n";
    static const char tail[] = "\r\na short last line\r\n";
    static const char pattern[] = "0123456789 abcdefghijklmnopqrstuvwxyz, ";
    const qint64 headSize = sizeof head - 1;
    const qint64 tailSize = sizeof tail - 1;
    QByteArray text(headSize + bytes + tailSize, Qt::Uninitialized);
    char *p = text.data();
    std::memcpy(p, head, headSize);
    for (qint64 i = 0; i < bytes; i += sizeof pattern - 1)
        std::memcpy(p + headSize + i, pattern, std::min<qint64>(sizeof pattern - 1, bytes - i));
    std::memcpy(p + headSize + bytes, tail, tailSize);
    return text;
}

// About `bytes` bytes of 39-character lines joined by CR LF, not ending in one: a paste of
// several lines.
QString pasteText(qint64 bytes)
{
    QByteArray text = shortLines(bytes / kLineBytes + 1);
    text.truncate(bytes);
    while (text.endsWith('\r') || text.endsWith('\n'))
        text.chop(1);
    return QString::fromLatin1(text);
}

// The line and the in-line byte of each place, and the lines around it.
struct Column
{
    const char *name;
    bool longLine;
    qint64 size; // lines of 41 bytes: the text's bytes; one long line: that line's bytes
    const char *peer; // the column this one is held to
};

const Column kColumns[] = {
    {"1MB", false, 1'000'000, nullptr},
    {"100MB", false, 100'000'000, "1MB"},
    {"1GB", false, 1'000'000'000, "1MB"},
    {"1MiB-line", true, qint64(1) << 20, nullptr},
    {"1GiB-line", true, qint64(1) << 30, "1MiB-line"},
};

enum class Place { Start, Middle, End };
const char *const kPlaceNames[] = {"start", "middle", "end"};

// Where an edit happens: in a text of short lines its first, middle or last line; in the long
// line near its start, at its middle or near its end.
struct Where
{
    qint64 line;
    qint64 byte;
};

Where where(const Column &c, const TextBox &box, Place place)
{
    if (c.longLine) {
        const qint64 length = box.Lines().lineLength(1);
        const qint64 bytes[] = {20, length / 2, length - 20};
        return {1, bytes[int(place)]};
    }
    const qint64 count = box.Lines().Count();
    const qint64 lines[] = {0, count / 2, count - 1};
    return {lines[int(place)], 20};
}

// One kind of edit: how the caret or selection is put before the key (not timed) and the key.
struct Edit
{
    const char *name;
    // Sets the box up for the edit at the place; false where the edit has no such place.
    std::function<bool(const Column &, TextBox &, Place)> setUp;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const QString *clipboard = nullptr; // set before each key (not timed)
};

struct Signature
{
    qint64 count;
    qint64 length;
    friend bool operator==(const Signature &, const Signature &) = default;
};

// Paints now, as a screen update would, then lets the box finish whatever it left for the event
// loop, so that work put off is paid for in the same key.
void settle(TextBox &box)
{
    box.viewport()->repaint();
    QCoreApplication::sendPostedEvents();
}

double key(TextBox &box, Qt::Key k, Qt::KeyboardModifiers modifiers)
{
    QElapsedTimer timer;
    timer.start();
    QTest::keyClick(&box, k, modifiers);
    settle(box);
    return double(timer.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures
{
    double edit = NAN;
    double undo = NAN;
    double redo = NAN;
};

// Each key is followed by its undo and redo, then one more undo (not timed), so every key meets
// the same text.
std::optional<Figures> measure(const Column &c, TextBox &box, const Edit &e, Place place, bool &wrong)
{
    std::vector<double> edits, undos, redos;
    for (int i = 0; i < kKeys; ++i) {
        if (!e.setUp(c, box, place))
            return std::nullopt;
        if (e.clipboard)
            QGuiApplication::clipboard()->setText(*e.clipboard);
        settle(box);
        const qint64 line = where(c, box, place).line;
        const auto signature = [&] {
            const qint64 count = box.Lines().Count();
            return Signature{count, line < count ? box.Lines().lineLength(line) : -1};
        };
        const Signature before = signature();
        const double edit = key(box, e.key, e.modifiers);
        const Signature edited = signature();
        const double undo = key(box, Qt::Key_Z, Qt::ControlModifier);
        const Signature undone = signature();
        const double redo = key(box, Qt::Key_Y, Qt::ControlModifier);
        const Signature redone = signature();
        key(box, Qt::Key_Z, Qt::ControlModifier);
        if (edited == before || undone != before || redone != edited || signature() != before)
            wrong = true;
        if (i > 0) {
            edits.push_back(edit);
            undos.push_back(undo);
            redos.push_back(redo);
        }
    }
    return Figures{median(edits), median(undos), median(redos)};
}

std::vector<Edit> edits(const QString &paste1k, const QString &paste1m)
{
    const auto caret = [](const Column &c, TextBox &box, Place p) {
        const Where w = where(c, box, p);
        box.setCursorPosition({w.line, w.byte});
        return true;
    };
    // The line break before the place's line (in the long line's text: before the long line at
    // the start, after it at the end).
    const auto lineStart = [](const Column &c, TextBox &box, Place p) {
        if (c.longLine && p == Place::Middle)
            return false;
        const qint64 count = box.Lines().Count();
        const qint64 lines[] = {1, count / 2, count - 1};
        box.setCursorPosition({c.longLine && p == Place::End ? 2 : lines[int(p)], 0});
        return true;
    };
    const auto lineEnd = [](const Column &c, TextBox &box, Place p) {
        if (c.longLine && p == Place::Middle)
            return false;
        const qint64 count = box.Lines().Count();
        const qint64 lines[] = {0, count / 2 - 1, count - 2};
        const qint64 line = c.longLine && p == Place::End ? 1 : lines[int(p)];
        box.setCursorPosition({line, box.Lines().lineLength(line)});
        return true;
    };
    // About 1 KB from the place onwards, or backwards at the end.
    const auto select = [](const Column &c, TextBox &box, Place p) {
        const Where w = where(c, box, p);
        const bool back = p == Place::End;
        if (c.longLine)
            box.setSelection({w.line, w.byte}, {w.line, w.byte + (back ? -1000 : 1000)});
        else
            box.setSelection({w.line, w.byte}, {w.line + (back ? -25 : 25), w.byte});
        return true;
    };
    return {
        {"type a letter", caret, Qt::Key_X, Qt::NoModifier},
        {"Backspace", caret, Qt::Key_Backspace, Qt::NoModifier},
        {"Delete", caret, Qt::Key_Delete, Qt::NoModifier},
        {"Backspace joining lines", lineStart, Qt::Key_Backspace, Qt::NoModifier},
        {"Delete joining lines", lineEnd, Qt::Key_Delete, Qt::NoModifier},
        {"paste 1 KB", caret, Qt::Key_V, Qt::ControlModifier, &paste1k},
        {"paste 1 MB", caret, Qt::Key_V, Qt::ControlModifier, &paste1m},
        {"cut 1 KB", select, Qt::Key_X, Qt::ControlModifier},
    };
}

struct Row
{
    std::string label;
    std::map<std::string, double> ms; // by column
};

void printTable(const std::vector<Row> &rows, const std::vector<const Column *> &ran)
{
    std::printf("\nmedian ms of keys 2 to %d, each key with its repaint; after a figure: its ratio to the peer column "
                "and whether it is within 2x the peer + 1 ms\n\n",
                kKeys);
    std::printf("%-38s", "edit, place");
    for (const Column *c : ran)
        std::printf(" %*s", c->peer ? 22 : 10, c->name);
    std::printf("\n");
    for (const Row &r : rows) {
        std::printf("%-38s", r.label.c_str());
        for (const Column *c : ran) {
            const auto it = r.ms.find(c->name);
            const double v = it == r.ms.end() ? NAN : it->second;
            char cell[64];
            if (std::isnan(v)) {
                std::snprintf(cell, sizeof cell, "-");
            } else if (!c->peer) {
                std::snprintf(cell, sizeof cell, "%.3f", v);
            } else {
                const auto p = r.ms.find(c->peer);
                const double peer = p == r.ms.end() ? NAN : p->second;
                if (std::isnan(peer))
                    std::snprintf(cell, sizeof cell, "%.3f", v);
                else
                    std::snprintf(cell, sizeof cell, "%.3f %6.1fx %s", v, v / peer, v <= 2 * peer + 1 ? "ok" : "NO");
            }
            std::printf(" %*s", c->peer ? 22 : 10, cell);
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(13);
    QApplication::setFont(font);

    bool no1g = false;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-1g") {
            no1g = true;
        } else if (a == "--only" && i + 1 < argc) {
            only.push_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_edits [--no-1g] [--only 1MB|100MB|1GB|1MiB-line|1GiB-line]...\n");
            return 2;
        }
    }

    const QString paste1k = pasteText(1000);
    const QString paste1m = pasteText(1'000'000);
    const std::vector<Edit> kinds = edits(paste1k, paste1m);
    std::vector<Row> rows;
    for (const Edit &e : kinds)
        for (const char *suffix : {"", ", undo", ", redo"})
            for (const char *place : kPlaceNames)
                rows.push_back({std::string(e.name) + suffix + ", " + place, {}});

    std::vector<const Column *> ran;
    for (const Column &c : kColumns) {
        const bool big = c.size >= (qint64(1) << 29);
        const bool wanted = !c.peer || only.empty() || std::find(only.begin(), only.end(), c.name) != only.end();
        if (!wanted || (big && no1g))
            continue;
        const qint64 textBytes = c.longLine ? c.size : c.size / kLineBytes * kLineBytes;
        if (big && availableBytes() < 3 * textBytes) {
            std::printf("%s: skipped, %lld MB available, %lld MB wanted\n", c.name, qlonglong(availableBytes() / 1000000),
                        qlonglong(3 * textBytes / 1000000));
            continue;
        }
        QElapsedTimer made;
        made.start();
        TextBox box;
        box.resize(1200, 800);
        box.show();
        box.Lines().adopt(c.longLine ? oneLongLine(c.size) : shortLines(c.size / kLineBytes));
        QCoreApplication::processEvents();
        settle(box);
        std::printf("%s: %lld lines, %lld bytes, made and shown in %.1f s\n", c.name, qlonglong(box.Lines().Count()),
                    qlonglong(textBytes), double(made.elapsed()) / 1000);
        std::fflush(stdout);
        bool wrong = false;
        size_t row = 0;
        for (const Edit &e : kinds) {
            std::optional<Figures> f[3];
            for (Place p : {Place::Start, Place::Middle, Place::End})
                f[int(p)] = measure(c, box, e, p, wrong);
            for (int part = 0; part < 3; ++part)
                for (int p = 0; p < 3; ++p, ++row)
                    if (f[p])
                        rows[row].ms[c.name] = part == 0 ? f[p]->edit : part == 1 ? f[p]->undo : f[p]->redo;
        }
        if (wrong)
            std::printf("%s: WRONG: some edit, undo or redo did not change the text as it should\n", c.name);
        std::printf("%s: done in %.1f s; peak resident so far %lld MB\n", c.name, double(made.elapsed()) / 1000,
                    qlonglong(peakResidentBytes() / 1000000));
        std::fflush(stdout);
        ran.push_back(&c);
    }
    printTable(rows, ran);
    return 0;
}
