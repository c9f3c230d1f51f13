// SPDX-License-Identifier: MIT
// What an edit of the line store costs inside one long line, without a box around it: each kind of
// edit at the start, the middle and the end of a line of 1 MiB and of 1 GiB, with its undo and its
// redo (the edit taken back and made again, as the box's undo does it: by replace), and a short line
// joined onto a 200 MB line from either side. The 1 MiB line is the peer of the 1 GiB one: each row
// says whether the 1 GiB median stays within twice the 1 MiB one plus 1 ms.
//
//     bench_linestore [--no-1g] [--reps N] [--raw] [--before BINARY]
//
// --before runs BINARY (this benchmark built against an older store) first with --raw, then the
// rows here, and prints both side by side with the ratio before / after. --raw prints one
// tab-separated row per measurement, for that.
#include "linestore.h"
#include "procmemory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using benchmemory::availableBytes;
using rq54::LineStore;
using rq54::TextPos;

// A short line, one line of `bytes` bytes, a short line; each ended by CR LF.
QByteArray oneLongLine(qint64 bytes)
{
    static const char head[] = "a short first line\r\n";
    static const char tail[] = "\r\na short last line\r\n";
    static const char pattern[] = "0123456789 abcdefghijklmnopqrstuvwxyz, ";
    const qint64 headSize = sizeof head - 1, tailSize = sizeof tail - 1;
    QByteArray text(headSize + bytes + tailSize, Qt::Uninitialized);
    char *p = text.data();
    std::memcpy(p, head, headSize);
    for (qint64 i = 0; i < bytes; i += sizeof pattern - 1)
        std::memcpy(p + headSize + i, pattern, std::size_t(std::min<qint64>(sizeof pattern - 1, bytes - i)));
    std::memcpy(p + headSize + bytes, tail, tailSize);
    return text;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F> double msOf(F &&f)
{
    QElapsedTimer t;
    t.start();
    f();
    return double(t.nsecsElapsed()) / 1e6;
}

// One kind of edit on line 1 at byte `at`: the edit, what takes it back, what makes it again.
// Each returns nothing; the store is back as it was after undo.
struct Kind
{
    const char *name;
    std::function<void(LineStore &, qint64 at)> edit, undo;
    int reps; // at most; the pastes of 1 MB take fewer
};

const QByteArray kPaste1K(1000, 'p');
const QByteArray kPaste1M(1'000'000, 'P');
const QByteArray kPasteLines = QByteArray("pasted line of text\r\n").repeated(47) + "end";

std::vector<Kind> kinds()
{
    // The bytes an edit takes away, so that its undo can put them back.
    static QByteArray taken;
    auto remove = [](qint64 from, qint64 to) {
        return [=](LineStore &s, qint64 at) {
            const qint64 a = std::max<qint64>(0, at + from), b = std::min<qint64>(s.lineLength(1), at + to);
            taken = s.textBetween({1, a}, {1, b});
            s.replace({1, a}, {1, b}, {});
        };
    };
    auto putBack = [](qint64 from) {
        return [=](LineStore &s, qint64 at) {
            const qint64 a = std::max<qint64>(0, at + from);
            s.replace({1, a}, {1, a}, taken);
        };
    };
    auto insert = [](const QByteArray &text) {
        return [&text](LineStore &s, qint64 at) { s.replace({1, at}, {1, at}, text); };
    };
    auto unInsert = [](const QByteArray &text) {
        return [&text](LineStore &s, qint64 at) { s.replace({1, at}, {1, at + text.size()}, {}); };
    };
    static const QByteArray key("k"), enter("\r\n");
    return {
        {"type", insert(key), unInsert(key), 15},
        {"Backspace", remove(-1, 0), putBack(-1), 15},
        {"Delete", remove(0, 1), putBack(0), 15},
        {"paste 1 KB", insert(kPaste1K), unInsert(kPaste1K), 15},
        {"paste 1 MB", insert(kPaste1M), unInsert(kPaste1M), 7},
        {"cut 1 KB", remove(-500, 500), putBack(-500), 15},
        {"Enter", insert(enter), [](LineStore &s, qint64 at) { s.replace({1, at}, {2, 0}, {}); }, 9},
        {"paste 1 KB of lines", insert(kPasteLines),
         [](LineStore &s, qint64 at) { s.replace({1, at}, {1 + 47, 3}, {}); }, 9},
    };
}

struct Row
{
    std::string name;
    double edit, undo, redo;
};

// Each kind at each place: reps rounds of edit, undo, redo, and an untimed undo; the first round
// (the store's first edit of the line, which makes the line a buffer of its own) is left out.
void measureLine(const char *lineName, qint64 bytes, int maxReps, std::vector<Row> &rows)
{
    LineStore store;
    store.adopt(oneLongLine(bytes));
    for (const Kind &k : kinds()) {
        for (const char *place : {"start", "middle", "end"}) {
            const qint64 length = store.lineLength(1);
            // Near the start and the end, as a caret a few characters in; a cut takes the 1 KB around it.
            const qint64 at = std::strcmp(place, "start") == 0 ? 20 : std::strcmp(place, "middle") == 0 ? length / 2 : length - 20;
            std::vector<double> e, u, r;
            const int reps = std::min(k.reps, maxReps);
            for (int i = 0; i <= reps; ++i) {
                const double te = msOf([&] { k.edit(store, at); });
                const double tu = msOf([&] { k.undo(store, at); });
                const double tr = msOf([&] { k.edit(store, at); });
                k.undo(store, at);
                if (i > 0)
                    e.push_back(te), u.push_back(tu), r.push_back(tr);
            }
            rows.push_back({std::string(lineName) + "\t" + k.name + "\t" + place, median(e), median(u), median(r)});
            std::fflush(stdout);
        }
    }
}

// A short line joined onto a long line's end (Backspace at the start of the line after it, or
// Delete at its end) and onto its start (Backspace at its start), each undone by Enter.
void measureJoins(const char *lineName, qint64 bytes, int reps, std::vector<Row> &rows)
{
    LineStore store;
    store.adopt(oneLongLine(bytes));
    struct Join
    {
        const char *name;
        std::function<TextPos(const LineStore &)> at; // where the break is
    };
    const Join joins[] = {
        {"join the line after onto its end", [](const LineStore &s) { return TextPos{1, s.lineLength(1)}; }},
        {"join the line before onto its start", [](const LineStore &s) { return TextPos{0, s.lineLength(0)}; }},
    };
    for (const Join &j : joins) {
        std::vector<double> e, u, r;
        for (int i = 0; i <= reps; ++i) {
            const TextPos at = j.at(store);
            const TextPos next{at.line + 1, 0};
            const double te = msOf([&] { store.replace(at, next, {}); });
            const double tu = msOf([&] { store.replace(at, at, "\r\n"); });
            const double tr = msOf([&] { store.replace(at, next, {}); });
            store.replace(at, at, "\r\n");
            if (i > 0)
                e.push_back(te), u.push_back(tu), r.push_back(tr);
        }
        rows.push_back({std::string(lineName) + "\t" + j.name + "\t-", median(e), median(u), median(r)});
    }
}

std::vector<Row> measureAll(bool big, int reps)
{
    std::vector<Row> rows;
    measureLine("1MiB", qint64(1) << 20, reps, rows);
    if (big)
        measureLine("1GiB", qint64(1) << 30, reps, rows);
    measureJoins("1MiB", qint64(1) << 20, reps, rows);
    if (big)
        measureJoins("200MB", 200'000'000, reps, rows);
    return rows;
}

using Table = std::map<std::string, Row>; // by "kind\tplace", one line size's rows

std::map<std::string, Table> bySize(const std::vector<Row> &rows)
{
    std::map<std::string, Table> out;
    for (const Row &r : rows) {
        const auto tab = r.name.find('\t');
        out[r.name.substr(0, tab)][r.name.substr(tab + 1)] = r;
    }
    return out;
}

std::vector<Row> parseRaw(const QByteArray &text)
{
    std::vector<Row> rows;
    for (const QByteArray &line : text.split('\n')) {
        const QByteArrayList f = line.split('\t');
        if (f.size() != 7 || f[0] != "ROW")
            continue;
        rows.push_back({(f[1] + "\t" + f[2] + "\t" + f[3]).toStdString(), f[4].toDouble(), f[5].toDouble(), f[6].toDouble()});
    }
    return rows;
}

bool withinPeer(double big, double peer)
{
    return big <= 2 * peer + 1.0;
}

void printTable(const std::vector<Row> &after, const std::vector<Row> *before)
{
    auto a = bySize(after);
    std::map<std::string, Table> b;
    if (before)
        b = bySize(*before);
    std::printf("median ms of edit / undo / redo; a large line's row says 'ok' when each figure is at most twice the\n"
                "1 MiB line's plus 1 ms\n");
    for (const char *size : {"1MiB", "1GiB", "200MB"}) {
        if (!a.count(size))
            continue;
        const bool peer = std::strcmp(size, "1MiB") == 0;
        std::printf("\n%-6s %-36s %26s", size, "edit (place)", "after: edit undo redo");
        if (before)
            std::printf(" %26s %24s", "before: edit undo redo", "before / after");
        std::printf("%s\n", peer ? "" : "  vs 1 MiB");
        for (const auto &[key, row] : a[size]) {
            std::string name = key;
            std::replace(name.begin(), name.end(), '\t', ' ');
            std::printf("%-6s %-36s %8.4f %8.4f %8.4f", size, name.c_str(), row.edit, row.undo, row.redo);
            if (before && b[size].count(key)) {
                const Row &o = b[size][key];
                auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
                std::printf(" %8.4f %8.4f %8.4f %7.1fx %7.1fx %7.1fx", o.edit, o.undo, o.redo, ratio(o.edit, row.edit),
                            ratio(o.undo, row.undo), ratio(o.redo, row.redo));
            }
            if (!peer && a["1MiB"].count(key)) {
                const Row &p = a["1MiB"][key];
                const bool ok = withinPeer(row.edit, p.edit) && withinPeer(row.undo, p.undo) && withinPeer(row.redo, p.redo);
                std::printf("  %s", ok ? "ok" : "SLOW");
            }
            std::printf("\n");
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool big = !args.contains(QStringLiteral("--no-1g"));
    const bool raw = args.contains(QStringLiteral("--raw"));
    int reps = 15;
    if (const qsizetype i = args.indexOf(QStringLiteral("--reps")); i >= 0 && i + 1 < args.size())
        reps = std::max(1, args[i + 1].toInt());
    QString beforeBinary;
    if (const qsizetype i = args.indexOf(QStringLiteral("--before")); i >= 0 && i + 1 < args.size())
        beforeBinary = args[i + 1];
    if (big && availableBytes() < (qint64(5) << 30)) {
        std::printf("skipping the 1 GiB line and the 200 MB joins: less than 5 GiB available\n");
        big = false;
    }

    std::vector<Row> before;
    if (!beforeBinary.isEmpty()) {
        QProcess peer;
        QStringList peerArgs{QStringLiteral("--raw"), QStringLiteral("--reps"), QString::number(reps)};
        if (!big)
            peerArgs << QStringLiteral("--no-1g");
        peer.start(beforeBinary, peerArgs);
        if (!peer.waitForFinished(-1) || peer.exitCode() != 0) {
            std::fprintf(stderr, "the before binary failed: %s\n", qPrintable(peer.errorString()));
            return 1;
        }
        before = parseRaw(peer.readAllStandardOutput());
    }
    const std::vector<Row> after = measureAll(big, reps);
    if (raw) {
        for (const Row &r : after)
            std::printf("ROW\t%s\t%.4f\t%.4f\t%.4f\n", r.name.c_str(), r.edit, r.undo, r.redo);
        return 0;
    }
    printTable(after, beforeBinary.isEmpty() ? nullptr : &before);
    return 0;
}
