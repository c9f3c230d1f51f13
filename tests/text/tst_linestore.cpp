// SPDX-License-Identifier: MIT
// The line store: how a file's bytes become lines and lines become bytes again, appending,
// emptying, the change notice, and the range replace the destination box edits with.

#include "addressspace.h"
#include "allocfail.h"
#include "kernels.h"
#include "linestore.h"
#include "testsupport.h"
#include "utf8window.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTest>

#include <exception>
#include <functional>
#include <memory>
#include <new>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using rq54::LineStore;
using rq54::LineText;
using rq54::TextPos;
using testsupport::linesOf;

Q_DECLARE_METATYPE(TextPos)

// An operation on a store, for the tables that run each under allocation failures.
using StoreOperation = std::function<void(LineStore &)>;
Q_DECLARE_METATYPE(StoreOperation)

namespace {

class CountingObserver final : public rq54::LineStoreObserver
{
public:
    void linesChanged() noexcept override { ++calls; }
    int calls = 0;
};

LineStore storeOf(const QByteArray &fileBytes, LineStore::Layout layout = {})
{
    LineStore store(layout);
    store.setFileBytes(fileBytes);
    return store;
}

// The massage of store's text, made as the pass makes it (its blocks waiting to be read), with
// what it handed on as it went.
LineStore massagedOf(const LineStore &source, LineStore::Layout layout, QByteArray *handedOn = nullptr)
{
    LineStore store(layout);
    store.adoptMassageOf(source, QByteArray(source.byteSize() + qsizetype(rq54::kernels::kMassageSlack), Qt::Uninitialized),
                         [&](QByteArrayView piece) {
                             if (handedOn)
                                 handedOn->append(piece);
                         });
    return store;
}

// The same made as the press makes it from a file being read: the source's blocks cut from its
// bytes, and each line longer than a piece given first as its start, then ever more of it in
// uneven steps (some within a character), then its block.
LineStore massagedAsRead(const LineStore &source, LineStore::Layout layout, QByteArray *handedOn)
{
    const QByteArray text = source.bytes().toByteArray();
    std::vector<rq54::TextBlock> blocks;
    rq54::cutIntoBlocks(text, 0, text.size(), layout.blockBytes, blocks);
    const qsizetype room = text.size() + qsizetype(rq54::kernels::kMassageSlack);
    LineStore::MassageBuilder builder(layout, QByteArray(room, Qt::Uninitialized),
                                      [&](QByteArrayView piece) { handedOn->append(piece); });
    for (const rq54::TextBlock &block : blocks) {
        if (block.lines == 1 && block.size > LineStore::passPiece(room)) {
            builder.beginLongLine(block.base());
            for (qint64 known : {qint64(1), block.size / 3 + 1, block.size / 3 + 2, block.size / 2, block.size - 2})
                builder.growLongLine(known);
        }
        builder.add(block);
    }
    LineStore store(layout);
    builder.finishInto(store);
    store.markMassageOf(source);
    return store;
}

QByteArray massagedBytes(QByteArray bytes)
{
    bytes.replace('n', 'X');
    bytes.replace("a", "");
    return bytes;
}

// Layouts that put block and group boundaries within reach of texts of a few lines: blocks of
// one line each, of a few bytes, and groups of one, two and three blocks.
struct NamedLayout
{
    const char *name;
    LineStore::Layout layout;
};
const NamedLayout kLayouts[] = {
    {"default", {}},
    {"one line a block, one block a group", {0, 1}},
    {"one line a block, two blocks a group", {1, 2}},
    {"blocks of 2 bytes, three a group", {2, 3}},
    {"blocks of 6 bytes, two a group", {6, 2}},
    {"blocks of 20 bytes, three a group", {20, 3}},
    {"blocks of 64 bytes, one a group", {64, 1}},
};

// The lines of a text in the store's own format (every line followed by CR LF), split the slow
// and obvious way: at each CR LF, from the left.
QByteArrayList referenceSplit(const QByteArray &text)
{
    QByteArrayList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '\r' && text[i + 1] == '\n') {
            lines.append(text.mid(start, i - start));
            start = i + 2;
            ++i;
        }
    }
    return lines;
}

QByteArray joined(const QByteArrayList &lines)
{
    QByteArray text;
    for (const QByteArray &line : lines)
        text += line + "\r\n";
    return text;
}

// The UTF-16 offsets of the whole text (the store's, or what it should be) against the box's own
// decoding of it, done the slow way: one window of everything, CR LF read as one line break, no
// break after the last line.
QByteArray utf16Fault(const LineStore &store, QByteArray bytes)
{
    bytes.chop(2);
    const rq54::Utf8Window shown = rq54::Utf8Window::decode(bytes, rq54::Utf8Window::Mode::Accessible);
    const qint64 size = shown.text.size();
    if (store.utf16Size() != size)
        return "UTF-16 size " + QByteArray::number(store.utf16Size()) + ", expected " + QByteArray::number(size);
    // Every offset of a short text; a sample of a long one, whose naive answers each cost a scan.
    const qint64 step = bytes.size() > 20000 ? bytes.size() / 200 + 1 : 1;
    for (qint64 b = -1; b <= bytes.size() + 2; b += (b >= 0 && b + step < bytes.size()) ? step : 1) {
        // The character holding b, its first unit where it has two.
        qint64 unit = size;
        if (std::max<qint64>(0, b) < bytes.size()) {
            const auto after = std::upper_bound(shown.byteAt.begin(), shown.byteAt.end() - 1, std::max<qint64>(0, b));
            unit = qint64(after - shown.byteAt.begin()) - 1;
            while (unit > 0 && shown.byteAt[size_t(unit - 1)] == shown.byteAt[size_t(unit)])
                --unit;
        }
        if (store.utf16OffsetOfByte(b) != unit)
            return "UTF-16 offset of byte " + QByteArray::number(b) + ": " +
                   QByteArray::number(store.utf16OffsetOfByte(b)) + ", expected " + QByteArray::number(unit);
    }
    for (qint64 u = -1; u <= size + 1; u += (u >= 0 && u + step < size) ? step : 1) {
        const qint64 expected = shown.byteAt[size_t(std::clamp<qint64>(u, 0, size))];
        if (store.byteOffsetOfUtf16(u) != expected)
            return "byte offset of unit " + QByteArray::number(u) + ": " +
                   QByteArray::number(store.byteOffsetOfUtf16(u)) + ", expected " + QByteArray::number(expected);
    }
    return {};
}

// Everything the table answers, against the bytes split the obvious way: each line, its length,
// its offset, the position of every offset, the longest line. Empty when all agree, else what
// did not.
QByteArray tableFault(const LineStore &store)
{
    const QByteArray bytes = store.bytes().toByteArray();
    const QByteArrayList lines = referenceSplit(bytes);
    if (store.Count() != lines.size())
        return "count " + QByteArray::number(store.Count()) + ", expected " + QByteArray::number(lines.size());
    qint64 offset = 0;
    qint64 longest = 0;
    for (qint64 i = 0; i < store.Count(); ++i) {
        const QByteArray &line = lines[int(i)];
        if (store[i].toByteArray() != line || store.lineLength(i) != line.size())
            return "line " + QByteArray::number(i);
        if (store.byteOffset({i, 0}) != offset)
            return "offset of line " + QByteArray::number(i);
        for (qint64 k = 0; k < line.size() + 2; ++k) {
            const TextPos p = store.positionOf(offset + k);
            if (p.line != i || p.byte != k)
                return "position of offset " + QByteArray::number(offset + k);
        }
        if (line.size() > lines[int(longest)].size())
            longest = i;
        offset += line.size() + 2;
    }
    if (store.byteOffset({store.Count(), 0}) != bytes.size())
        return "offset of the end";
    if (const QByteArray fault = utf16Fault(store, bytes); !fault.isEmpty())
        return fault;
    if (store.longestLine() != longest)
        return "longest line " + QByteArray::number(store.longestLine()) + ", expected " + QByteArray::number(longest);
    return {};
}

// The text as forEachPiece hands it out, which leaves a long line's gap where it is (bytes() and
// line() close it).
QByteArray piecesOf(const LineStore &store)
{
    QByteArray text;
    store.forEachPiece([&](QByteArrayView piece) { text.append(piece); });
    return text;
}

// The store against the text it should hold, through every reader that must leave a gap where it
// is: pieces, slices, lengths, offsets and positions, UTF-16 offsets, the longest line, stretches
// of each line. Empty when all agree.
QByteArray gapFault(const LineStore &store, const QByteArray &model)
{
    if (piecesOf(store) != model)
        return "pieces differ from the model";
    const QByteArrayList lines = referenceSplit(model);
    if (store.Count() != lines.size() || store.byteSize() != model.size())
        return "count or size";
    for (qint64 from : {qint64(0), model.size() / 3, model.size() / 2})
        for (qint64 to : {model.size() / 2 + 7, model.size() - 1})
            if (store.slice(from, to) != model.mid(from, std::max<qint64>(0, to - from)))
                return "slice " + QByteArray::number(from) + ", " + QByteArray::number(to);
    qint64 offset = 0, longest = 0;
    for (qint64 i = 0; i < store.Count(); ++i) {
        const QByteArray &line = lines[int(i)];
        if (store.lineLength(i) != line.size() || store.byteOffset({i, 0}) != offset)
            return "length or offset of line " + QByteArray::number(i);
        const TextPos p = store.positionOf(offset + line.size() / 2);
        if (p.line != i || p.byte != line.size() / 2)
            return "position in line " + QByteArray::number(i);
        if (line.size() > lines[int(longest)].size())
            longest = i;
        offset += line.size() + 2;
    }
    if (store.longestLine() != longest)
        return "longest line";
    if (QByteArray fault = utf16Fault(store, model); !fault.isEmpty())
        return fault;
    if (piecesOf(store) != model)
        return "pieces differ after the offsets";
    // Stretches on both sides of every point, the gap's among them: each moves it at most out of
    // its way.
    for (qint64 i = 0; i < store.Count(); ++i) {
        const QByteArray &line = lines[int(i)];
        const qint64 step = std::max<qint64>(1, line.size() / 40);
        for (qint64 at = 0; at <= line.size(); at += step)
            for (qint64 width : {1, 9, 300})
                if (store.span(i, at - width / 2, at + width) != line.mid(std::max<qint64>(0, at - width / 2),
                                                                      at + width - std::max<qint64>(0, at - width / 2)))
                    return "span of line " + QByteArray::number(i) + " at " + QByteArray::number(at);
    }
    if (piecesOf(store) != model)
        return "pieces differ after the spans";
    return {};
}

// One replace, for the tables that run a series of them.
struct Edit
{
    TextPos from, to;
    QByteArray text;
    // What editsAtALongLine does to the store after the edit: takes a copy of it, or holds a
    // LineText of the edited line, each then checked to stay as it was while the store changes;
    // or cuts it again in another layout.
    enum class Then { Nothing, Copy, HoldLineText, Relayout } then = Then::Nothing;
};
using Edits = QList<Edit>;

// The model's offset of a position, clamped as the store clamps it.
qint64 modelOffset(const QByteArrayList &lines, TextPos p)
{
    qint64 offset = 0;
    for (qint64 i = 0; i < p.line && i < lines.size(); ++i)
        offset += lines[int(i)].size() + 2;
    return offset + std::min<qint64>(p.byte, lines.value(int(p.line)).size());
}

} // namespace

Q_DECLARE_METATYPE(Edits)

class TestLineStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void splitting_data();
    void splitting();
    void sameTextLeavesStoreUntouched();
    void add_data();
    void add();
    void addOwnLine();
    void addManyLines();
    void clear();
    void observerIsToldOnceUntilAcknowledged();
    void adopt();
    void replace_data();
    void replace();
    void replaceWithOwnText();
    void replaceAgainstModel();
    void textBetween_data();
    void textBetween();
    void failedEditLeavesTheStoreAsItWas();
    void utf16Offsets_data();
    void utf16Offsets();
    void largeTexts_data();
    void largeTexts();
    void copiesDoNotCarryTheObserver();
    void lineTextOutlivesChanges();
    void everyOperationCompletesOrChangesNothing_data();
    void everyOperationCompletesOrChangesNothing();
    void editsAtALongLine_data();
    void editsAtALongLine();
    void gappedStoreSharedAndWhole();
    void keyInAGappedLineCopiesNothing();
    void gapEditsCompleteOrChangeNothing_data();
    void gapEditsCompleteOrChangeNothing();
    void splitSidesCompleteOrChangeNothing_data();
    void splitSidesCompleteOrChangeNothing();
    void massagedStoreAgainstModel_data();
    void massagedStoreAgainstModel();

private:
    void everyAllocationFailing(const QByteArray &file, const StoreOperation &setup, const StoreOperation &operation,
                                LineStore::Layout layout);
};

void TestLineStore::splitting_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QByteArray>("stored");

    QTest::newRow("empty file: no lines") << QByteArray() << QByteArrayList{} << QByteArray();
    QTest::newRow("one line without a break") << QByteArray("x") << QByteArrayList{"x"} << QByteArray("x\r\n");
    QTest::newRow("final CR LF starts no further line") << QByteArray("x\r\n") << QByteArrayList{"x"} << QByteArray("x\r\n");
    QTest::newRow("x CR LF CR LF: two lines") << QByteArray("x\r\n\r\n") << QByteArrayList{"x", ""}
                                              << QByteArray("x\r\n\r\n");
    QTest::newRow("CR LF alone: one empty line") << QByteArray("\r\n") << QByteArrayList{""} << QByteArray("\r\n");
    QTest::newRow("three empty lines") << QByteArray("\r\n\r\n\r\n") << QByteArrayList{"", "", ""}
                                       << QByteArray("\r\n\r\n\r\n");
    QTest::newRow("last line without a break") << QByteArray("a\r\nb") << QByteArrayList{"a", "b"}
                                               << QByteArray("a\r\nb\r\n");
    QTest::newRow("lone LF is a character") << QByteArray("a\nb\r\n") << QByteArrayList{"a\nb"} << QByteArray("a\nb\r\n");
    QTest::newRow("lone CR is a character") << QByteArray("a\rb") << QByteArrayList{"a\rb"} << QByteArray("a\rb\r\n");
    QTest::newRow("LF-only file is one line") << QByteArray("a\nb\nc\n") << QByteArrayList{"a\nb\nc\n"}
                                              << QByteArray("a\nb\nc\n\r\n");
    QTest::newRow("CR before CR LF stays in its line") << QByteArray("x\r\r\n") << QByteArrayList{"x\r"}
                                                       << QByteArray("x\r\r\n");
    QTest::newRow("text ending in CR") << QByteArray("x\r") << QByteArrayList{"x\r"} << QByteArray("x\r\r\n");
    QTest::newRow("LF CR is no break") << QByteArray("\n\r") << QByteArrayList{"\n\r"} << QByteArray("\n\r\r\n");
    QTest::newRow("LF after a break") << QByteArray("a\r\n\nb") << QByteArrayList{"a", "\nb"} << QByteArray("a\r\n\nb\r\n");
    QTest::newRow("CR CR LF LF") << QByteArray("\r\r\n\n") << QByteArrayList{"\r", "\n"} << QByteArray("\r\r\n\n\r\n");
    QTest::newRow("byte-order mark stays in the first line")
        << QByteArray("\xEF\xBB\xBFx\r\ny") << QByteArrayList{"\xEF\xBB\xBFx", "y"} << QByteArray("\xEF\xBB\xBFx\r\ny\r\n");
    QTest::newRow("NUL ends the text") << RQ54_BYTES("a\0b\r\n") << QByteArrayList{"a"} << QByteArray("a\r\n");
    QTest::newRow("NUL first: no lines") << RQ54_BYTES("\0abc\r\n") << QByteArrayList{} << QByteArray();
    QTest::newRow("NUL after a break") << RQ54_BYTES("a\r\n\0b") << QByteArrayList{"a"} << QByteArray("a\r\n");
    QTest::newRow("NUL between CR and LF") << RQ54_BYTES("a\r\0\nb") << QByteArrayList{"a\r"} << QByteArray("a\r\r\n");
    QTest::newRow("malformed byte becomes ?") << QByteArray("caf\xE9 ok\r\n") << QByteArrayList{"caf? ok"}
                                              << QByteArray("caf? ok\r\n");
}

void TestLineStore::splitting()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArrayList, lines);
    QFETCH(QByteArray, stored);

    for (const NamedLayout &l : kLayouts) {
        LineStore store(l.layout);
        QCOMPARE(store.setFileBytes(file), !lines.isEmpty());
        QCOMPARE(store.Count(), qint64(lines.size()));
        QCOMPARE(linesOf(store), lines);
        for (qint64 i = 0; i < store.Count(); ++i)
            QCOMPARE(store.lineLength(i), qint64(lines[int(i)].size()));
        // Joining: the store's bytes are the destination format, every line followed by CR LF.
        QCOMPARE(store.bytes().toByteArray(), stored);
        QCOMPARE(store.bytes().toByteArray(), joined(lines));
        // And they split back into the same lines.
        QCOMPARE(linesOf(storeOf(store.bytes().toByteArray(), l.layout)), lines);
        QVERIFY2(tableFault(store).isEmpty(), l.name);
    }
}

void TestLineStore::sameTextLeavesStoreUntouched()
{
    LineStore store;
    QVERIFY(store.setFileBytes("a\r\nb"));
    CountingObserver observer;
    store.setObserver(&observer);
    const quint64 revision = store.revision();
    // "a" CR LF "b" and "a" CR LF "b" CR LF are the same text once loaded.
    QVERIFY(!store.setFileBytes("a\r\nb\r\n"));
    QVERIFY(!store.setFileBytes("a\r\nb"));
    QCOMPARE(store.revision(), revision);
    QCOMPARE(observer.calls, 0);
    QVERIFY(store.setFileBytes("a\r\nc"));
    QCOMPARE(observer.calls, 1);
    QCOMPARE(linesOf(store), (QByteArrayList{"a", "c"}));
}

void TestLineStore::add_data()
{
    QTest::addColumn<QByteArrayList>("added");
    QTest::addColumn<QByteArrayList>("lines");

    QTest::newRow("one line") << QByteArrayList{"x"} << QByteArrayList{"x"};
    QTest::newRow("empty line") << QByteArrayList{""} << QByteArrayList{""};
    QTest::newRow("several") << QByteArrayList{"a", "", "c"} << QByteArrayList{"a", "", "c"};
    QTest::newRow("CR LF inside starts a further line") << QByteArrayList{"a\r\nb"} << QByteArrayList{"a", "b"};
    QTest::newRow("CR LF at the end adds an empty line") << QByteArrayList{"a\r\n"} << QByteArrayList{"a", ""};
    QTest::newRow("CR at the end stays") << QByteArrayList{"x\r", "y"} << QByteArrayList{"x\r", "y"};
    QTest::newRow("LF at the start stays") << QByteArrayList{"x", "\ny"} << QByteArrayList{"x", "\ny"};
    QTest::newRow("lone CR and LF") << QByteArrayList{"\r", "\n", "\n\r"} << QByteArrayList{"\r", "\n", "\n\r"};
    QTest::newRow("CR LF alone") << QByteArrayList{"\r\n"} << QByteArrayList{"", ""};
}

void TestLineStore::add()
{
    QFETCH(QByteArrayList, added);
    QFETCH(QByteArrayList, lines);

    for (const NamedLayout &l : kLayouts) {
        LineStore store(l.layout);
        for (const QByteArray &s : added)
            store.Add(s);
        QCOMPARE(linesOf(store), lines);
        QCOMPARE(store.bytes().toByteArray(), joined(lines));
        QCOMPARE(linesOf(storeOf(store.bytes().toByteArray())), lines);
        QVERIFY2(tableFault(store).isEmpty(), l.name);
    }
}

void TestLineStore::addOwnLine()
{
    // The view of a line points into the store's own buffer, which Add may reallocate.
    LineStore store;
    store.Add("first line");
    for (int i = 0; i < 12; ++i)
        store.Add(store[store.Count() - 1]);
    QCOMPARE(store.Count(), qint64(13));
    for (qint64 i = 0; i < store.Count(); ++i)
        QCOMPARE(store[i].toByteArray(), QByteArray("first line"));
}

void TestLineStore::addManyLines()
{
    for (const NamedLayout &l : kLayouts) {
        LineStore store(l.layout);
        for (int i = 0; i < 70000; ++i)
            store.Add(i % 1000 == 999 ? QByteArray(i % 3000, 'x') : QByteArray::number(i));
        QCOMPARE(store.Count(), qint64(70000));
        QCOMPARE(store[0].toByteArray(), QByteArray("0"));
        QCOMPARE(store[69998].toByteArray(), QByteArray("69998"));
        QCOMPARE(store[12345].toByteArray(), QByteArray("12345"));
        QVERIFY2(tableFault(store).isEmpty(), l.name);
    }
}

void TestLineStore::clear()
{
    LineStore store;
    CountingObserver observer;
    store.setObserver(&observer);
    store.Clear();
    QCOMPARE(observer.calls, 0); // nothing to empty
    store.Add("a");
    store.acknowledgeChanges();
    store.Clear();
    QCOMPARE(observer.calls, 2);
    QCOMPARE(store.Count(), qint64(0));
    QVERIFY(store.bytes().isEmpty());
    store.Add("b");
    QCOMPARE(linesOf(store), QByteArrayList{"b"});
}

void TestLineStore::observerIsToldOnceUntilAcknowledged()
{
    LineStore store;
    CountingObserver observer;
    store.setObserver(&observer);
    const quint64 before = store.revision();
    for (int i = 0; i < 1000; ++i)
        store.Add("line");
    QCOMPARE(observer.calls, 1);
    QVERIFY(store.revision() >= before + 1000);
    store.acknowledgeChanges();
    store.replace({0, 0}, {0, 0}, "x");
    QCOMPARE(observer.calls, 2);
    store.setObserver(nullptr);
    store.Add("quiet");
    QCOMPARE(observer.calls, 2);
}

void TestLineStore::adopt()
{
    LineStore store;
    CountingObserver observer;
    store.setObserver(&observer);
    store.adopt(QByteArray("ab\r\n\r\nc\r\n"));
    QCOMPARE(linesOf(store), (QByteArrayList{"ab", "", "c"}));
    QCOMPARE(observer.calls, 1);
}

void TestLineStore::replace_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<TextPos>("from");
    QTest::addColumn<TextPos>("to");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<TextPos>("end");

    QTest::newRow("insert in a line") << QByteArray("hello") << TextPos{0, 2} << TextPos{0, 2} << QByteArray("XY")
                                      << QByteArrayList{"heXYllo"} << TextPos{0, 4};
    QTest::newRow("delete in a line") << QByteArray("hello") << TextPos{0, 1} << TextPos{0, 4} << QByteArray()
                                      << QByteArrayList{"ho"} << TextPos{0, 1};
    QTest::newRow("insert at start") << QByteArray("a\r\nb") << TextPos{0, 0} << TextPos{0, 0} << QByteArray(">")
                                     << QByteArrayList{">a", "b"} << TextPos{0, 1};
    QTest::newRow("append to last line") << QByteArray("a\r\nb") << TextPos{1, 1} << TextPos{1, 1} << QByteArray("c")
                                         << QByteArrayList{"a", "bc"} << TextPos{1, 2};
    QTest::newRow("CR LF splits a line") << QByteArray("hello") << TextPos{0, 2} << TextPos{0, 2} << QByteArray("\r\n")
                                         << QByteArrayList{"he", "llo"} << TextPos{1, 0};
    QTest::newRow("deleting a break joins lines") << QByteArray("ab\r\ncd") << TextPos{0, 2} << TextPos{1, 0} << QByteArray()
                                                  << QByteArrayList{"abcd"} << TextPos{0, 2};
    QTest::newRow("across three lines") << QByteArray("one\r\ntwo\r\nthree") << TextPos{0, 1} << TextPos{2, 2}
                                        << QByteArray("X") << QByteArrayList{"oXree"} << TextPos{0, 2};
    QTest::newRow("text of several lines") << QByteArray("ab") << TextPos{0, 1} << TextPos{0, 1} << QByteArray("1\r\n2\r\n3")
                                           << QByteArrayList{"a1", "2", "3b"} << TextPos{2, 1};
    QTest::newRow("lines after the edit shift") << QByteArray("a\r\nb\r\nc\r\nd") << TextPos{1, 0} << TextPos{1, 1}
                                                << QByteArray("BBB") << QByteArrayList{"a", "BBB", "c", "d"} << TextPos{1, 3};
    QTest::newRow("delete everything") << QByteArray("a\r\nb") << TextPos{0, 0} << TextPos{1, 1} << QByteArray()
                                       << QByteArrayList{""} << TextPos{0, 0};
    // Line breaks formed or split where the edit meets the old text.
    QTest::newRow("CR before a lone LF forms a break") << QByteArray("a\nb") << TextPos{0, 1} << TextPos{0, 1}
                                                       << QByteArray("\r") << QByteArrayList{"a", "b"} << TextPos{0, 1};
    QTest::newRow("LF after a lone CR forms a break") << QByteArray("a\rb") << TextPos{0, 2} << TextPos{0, 2}
                                                      << QByteArray("\n") << QByteArrayList{"a", "b"} << TextPos{1, 0};
    QTest::newRow("deleting between CR and LF forms a break")
        << QByteArray("\rX\n") << TextPos{0, 1} << TextPos{0, 2} << QByteArray() << QByteArrayList{"", ""} << TextPos{0, 0};
    QTest::newRow("deleting the CR of a formed break") << QByteArray("x\r\ny") << TextPos{0, 1} << TextPos{1, 0}
                                                       << QByteArray("\n") << QByteArrayList{"x\ny"} << TextPos{0, 2};
    QTest::newRow("CR at a line's end stays in the line") << QByteArray("x") << TextPos{0, 1} << TextPos{0, 1}
                                                          << QByteArray("\r") << QByteArrayList{"x\r"} << TextPos{0, 2};
    QTest::newRow("LF after a line's final CR") << QByteArray("x\r") << TextPos{0, 2} << TextPos{0, 2} << QByteArray("\n")
                                                << QByteArrayList{"x", ""} << TextPos{1, 0};
    QTest::newRow("LF at a line's start is no break") << QByteArray("a\r\nb") << TextPos{1, 0} << TextPos{1, 0}
                                                      << QByteArray("\n") << QByteArrayList{"a", "\nb"} << TextPos{1, 1};
    QTest::newRow("text ending in CR before lone LF") << QByteArray("a\nb") << TextPos{0, 1} << TextPos{0, 1}
                                                      << QByteArray("1\r\n2\r") << QByteArrayList{"a1", "2", "b"}
                                                      << TextPos{1, 1};
    // The empty store.
    QTest::newRow("insert into an empty store") << QByteArray() << TextPos{0, 0} << TextPos{0, 0} << QByteArray("abc")
                                                << QByteArrayList{"abc"} << TextPos{0, 3};
    QTest::newRow("insert nothing into an empty store") << QByteArray() << TextPos{0, 0} << TextPos{0, 0} << QByteArray()
                                                        << QByteArrayList{} << TextPos{0, 0};
    QTest::newRow("insert CR LF into an empty store") << QByteArray() << TextPos{0, 0} << TextPos{0, 0}
                                                      << QByteArray("\r\n") << QByteArrayList{"", ""} << TextPos{1, 0};
    QTest::newRow("insert lines into an empty store") << QByteArray() << TextPos{0, 0} << TextPos{0, 0}
                                                      << QByteArray("a\r\nb") << QByteArrayList{"a", "b"} << TextPos{1, 1};
    QTest::newRow("positions past the end are the end") << QByteArray("ab") << TextPos{0, 5} << TextPos{0, 9}
                                                        << QByteArray("c") << QByteArrayList{"abc"} << TextPos{0, 3};
    QTest::newRow("one empty line") << QByteArray("\r\n") << TextPos{0, 0} << TextPos{0, 0} << QByteArray("z")
                                    << QByteArrayList{"z"} << TextPos{0, 1};
}

void TestLineStore::replace()
{
    QFETCH(QByteArray, file);
    QFETCH(TextPos, from);
    QFETCH(TextPos, to);
    QFETCH(QByteArray, text);
    QFETCH(QByteArrayList, lines);
    QFETCH(TextPos, end);

    for (const NamedLayout &l : kLayouts) {
        LineStore store = storeOf(file, l.layout);
        const TextPos got = store.replace(from, to, text);
        QCOMPARE(linesOf(store), lines);
        QCOMPARE(store.bytes().toByteArray(), joined(lines));
        QCOMPARE(got.line, end.line);
        QCOMPARE(got.byte, end.byte);
        // The table matches one made afresh from the bytes.
        QCOMPARE(linesOf(storeOf(store.bytes().toByteArray())), lines);
        const QByteArray fault = tableFault(store);
        QVERIFY2(fault.isEmpty(), (QByteArray(l.name) + ": " + fault).constData());
    }
}

void TestLineStore::replaceWithOwnText()
{
    LineStore store = storeOf("abc\r\ndef\r\nghi");
    // The inserted text is a view into the store's own buffer, which the replace moves.
    store.replace({0, 0}, {0, 0}, store[2]);
    QCOMPARE(linesOf(store), (QByteArrayList{"ghiabc", "def", "ghi"}));
    const auto all = store.bytes();
    store.replace({1, 1}, {1, 2}, all);
    QCOMPARE(linesOf(store), (QByteArrayList{"ghiabc", "dghiabc", "def", "ghi", "f", "ghi"}));
}

void TestLineStore::replaceAgainstModel()
{
    // Random edits on texts made of the characters that matter (CR, LF, letters, the bytes of a
    // two-byte character, which edits may part), checked against the plain model: the edit done on
    // the joined bytes, then split afresh. At the small layouts most lines are long lines of their
    // own, edited through their gaps.
    QRandomGenerator rng(54);
    const char alphabet[] = {'a', 'b', '\r', '\n', '\xC3', '\xA9'};
    auto randomText = [&](int maxLen) {
        QByteArray s;
        const int len = int(rng.bounded(maxLen + 1));
        for (int i = 0; i < len; ++i)
            s += rng.bounded(5) == 0 ? QByteArray("\r\n") : QByteArray(1, alphabet[rng.bounded(int(std::size(alphabet)))]);
        return s;
    };
    for (int round = 0; round < 600; ++round) {
        // Longer texts now and then, so that edits cross many blocks of the small layouts.
        const NamedLayout &l = kLayouts[round % std::size(kLayouts)];
        LineStore store = storeOf(randomText(round % 5 == 0 ? 300 : 30), l.layout);
        for (int edit = 0; edit < 20; ++edit) {
            const QByteArray before = store.bytes().toByteArray();
            const qint64 count = store.Count();
            TextPos a{}, b{};
            if (count > 0) {
                a.line = qint64(rng.bounded(int(count)));
                a.byte = qint64(rng.bounded(int(store.lineLength(a.line)) + 1));
                b.line = qint64(rng.bounded(int(count)));
                b.byte = qint64(rng.bounded(int(store.lineLength(b.line)) + 1));
                if (b < a)
                    std::swap(a, b);
            }
            const QByteArray text = randomText(8);
            const qint64 beginOffset = count > 0 ? store.byteOffset(a) : 0;
            QByteArray model;
            if (count == 0)
                model = text.isEmpty() ? QByteArray() : text + "\r\n";
            else
                model = before.left(store.byteOffset(a)) + text + before.mid(store.byteOffset(b));
            const quint64 revision = store.revision();
            const TextPos end = store.replace(a, b, text);
            const QByteArrayList expected = referenceSplit(model);
            // First the readers that leave a gap where it is, then those that close it.
            const QByteArray gapped = gapFault(store, model);
            QVERIFY2(gapped.isEmpty(), (QByteArray(l.name) + ": " + gapped).constData());
            QCOMPARE(linesOf(store), expected);
            QCOMPARE(store.bytes().toByteArray(), model);
            QVERIFY(store.revision() != revision || (count == 0 && text.isEmpty()));
            const QByteArray fault = tableFault(store);
            QVERIFY2(fault.isEmpty(), (QByteArray(l.name) + ": " + fault).constData());
            if (store.Count() > 0) {
                QVERIFY(end.line >= 0 && end.line < store.Count());
                QVERIFY(end.byte >= 0 && end.byte <= store.lineLength(end.line));
                // The returned position is just after the inserted text, or at the end of the
                // line before a break the inserted text's last CR took part in.
                const qint64 offset = store.byteOffset(end);
                const qint64 expectedOffset = beginOffset + text.size();
                QVERIFY2(offset == expectedOffset || offset + 1 == expectedOffset,
                         qPrintable(QStringLiteral("offset %1, expected %2").arg(offset).arg(expectedOffset)));
            }
        }
    }
}

void TestLineStore::textBetween_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<TextPos>("from");
    QTest::addColumn<TextPos>("to");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("within a line") << QByteArray("abcd") << TextPos{0, 1} << TextPos{0, 3} << QByteArray("bc");
    QTest::newRow("across a break") << QByteArray("ab\r\ncd") << TextPos{0, 1} << TextPos{1, 1} << QByteArray("b\r\nc");
    QTest::newRow("whole lines") << QByteArray("ab\r\ncd") << TextPos{0, 0} << TextPos{1, 2} << QByteArray("ab\r\ncd");
    QTest::newRow("nothing") << QByteArray("ab") << TextPos{0, 1} << TextPos{0, 1} << QByteArray();
    QTest::newRow("empty store") << QByteArray() << TextPos{0, 0} << TextPos{0, 0} << QByteArray();
}

void TestLineStore::textBetween()
{
    QFETCH(QByteArray, file);
    QFETCH(TextPos, from);
    QFETCH(TextPos, to);
    QFETCH(QByteArray, text);
    QCOMPARE(storeOf(file).textBetween(from, to), text);
}

void TestLineStore::failedEditLeavesTheStoreAsItWas()
{
    if (testsupport::kAddressSanitizer)
        QSKIP("the address sanitizer cannot run under an address-space limit");
    // In a forked copy of this test, with the address space limited to what it has plus a little,
    // an edit or an addition too large for memory fails and leaves the store's text and lines as
    // they were, and the store still works afterwards.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        LineStore store;
        for (int i = 0; i < 100000; ++i)
            store.Add("line " + QByteArray::number(i));
        const QByteArray before = store.bytes().toByteArray();
        const QByteArrayList linesBefore = linesOf(store);
        // The large text is made before the limit; during each attempt what is left holds half
        // of it, so that the store's copy of it fails part-way, after the blocks around the edit
        // were looked at. It is larger than the 64 MiB a thread's malloc arena keeps in reserve,
        // which an allocation refused by the limit falls back on. The store is compared without
        // the limit.
        const QByteArray large = QByteArray("x\r\n").repeated(24 << 20);
        int failures = 0;
        // Anything thrown where no failure is expected ends the child with its own code, never
        // back in the test runner.
        std::set_terminate([] { ::_exit(50); });
        for (int attempt = 0; attempt < 3; ++attempt) {
            const bool limited = testsupport::withAddressSpaceHeadroom(rlim_t(large.size()) / 2, [&] {
                try {
                    if (attempt == 0)
                        store.replace({5, 2}, {70000, 3}, large);
                    else if (attempt == 1)
                        store.Add(large);
                    else
                        store.replace({99999, 3}, {99999, 3}, large);
                } catch (const std::bad_alloc &) {
                    ++failures;
                }
            });
            if (!limited)
                ::_exit(10);
            [&]() noexcept {
                if (store.bytes().toByteArray() != before || linesOf(store) != linesBefore)
                    ::_exit(20 + attempt);
            }();
        }
        if (failures != 3)
            ::_exit(30 + failures);
        store.replace({1, 0}, {1, 4}, "LINE");
        if (store[1].toByteArray() != "LINE 1" || store.Count() != 100000)
            ::_exit(40);
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

void TestLineStore::utf16Offsets_data()
{
    QTest::addColumn<QByteArrayList>("lines");

    const QByteArray euro("\xE2\x82\xAC");   // three bytes, one unit
    const QByteArray clef("\xF0\x9D\x84\x9E"); // four bytes, a surrogate pair
    QTest::newRow("empty") << QByteArrayList{};
    QTest::newRow("one empty line") << QByteArrayList{""};
    QTest::newRow("empty lines") << QByteArrayList{"", "", "", ""};
    QTest::newRow("ASCII lines longer than a word") << QByteArrayList{"abcdefghijklm", "nopqrstuvwxyz0123", "4"};
    QTest::newRow("breaks at every word position") << QByteArrayList{"", "a", "bc", "def", "ghij", "klmno", "pqrstu", "vwxyzAB"};
    QTest::newRow("multi-byte characters") << QByteArrayList{"\xC3\xA9" "t\xC3\xA9", euro + "1" + euro, clef, clef + clef + "x"};
    QTest::newRow("surrogate pair after eight ASCII bytes") << QByteArrayList{"abcdefgh" + clef + "abcdefgh"};
    QTest::newRow("stray continuation bytes") << QByteArrayList{"\x80\x80\xBF", "a\x80" "b"};
    QTest::newRow("sequence cut short by the line's end") << QByteArrayList{"ab\xE2\x82", "\xF0\x9D\x84", "\xC3"};
    QTest::newRow("sequence cut short by ASCII") << QByteArrayList{"\xE2\x82" "x\xF0" "y"};
    QTest::newRow("overlong, surrogate and out-of-range forms")
        << QByteArrayList{"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\xFF"};
    QTest::newRow("lone CR and lone LF inside lines") << QByteArrayList{"a\rb", "\n", "\r", "x\n\ny", "\n\r"};
    QTest::newRow("line ending in CR before its break") << QByteArrayList{"abcdefg\r", "\r", "abcdefghijklmno\r"};
    QTest::newRow("line starting with LF after a break") << QByteArrayList{"abcdefg", "\nabcdefg", "\n"};
    QByteArrayList many;
    for (int i = 0; i < 70; ++i)
        many.append(QByteArray(i % 5, 'a') + (i % 3 ? euro : clef) + (i % 7 ? "" : "\r"));
    QTest::newRow("breaks on both sides of every block boundary") << many;
}

void TestLineStore::utf16Offsets()
{
    QFETCH(QByteArrayList, lines);

    for (const NamedLayout &l : kLayouts) {
        LineStore store(l.layout);
        for (const QByteArray &line : lines)
            store.Add(line);
        const QByteArray fault = utf16Fault(store, store.bytes().toByteArray());
        QVERIFY2(fault.isEmpty(), (QByteArray(l.name) + ": " + fault).constData());
    }
}

void TestLineStore::largeTexts_data()
{
    // The table is made from the text in windows of 64 KiB: breaks on and around a window's edge.
    QTest::addColumn<QByteArray>("file");
    constexpr qsizetype edge = 64 * 1024;
    auto around = [](qsizetype crAt, const char *pair) {
        QByteArray text = QByteArray("ab\r\n").repeated(edge / 4 + 10);
        text[crAt] = pair[0];
        text[crAt + 1] = pair[1];
        return text;
    };
    QTest::newRow("CR LF across the edge") << around(edge - 1, "\r\n");
    QTest::newRow("CR LF just before the edge") << around(edge - 2, "\r\n");
    QTest::newRow("CR LF just after the edge") << around(edge, "\r\n");
    QTest::newRow("LF on the edge without CR") << around(edge - 1, "x\n");
    QByteArray mixed;
    QRandomGenerator rng(7);
    while (mixed.size() < 3 * edge)
        mixed += QByteArray(int(rng.bounded(rng.bounded(8) == 0 ? 3000 : 40)), 'q') + "\r\n";
    QTest::newRow("short and long lines") << mixed;
    QTest::newRow("empty lines") << QByteArray("\r\n").repeated(100000);
}

void TestLineStore::largeTexts()
{
    QFETCH(QByteArray, file);
    const QByteArrayList lines = referenceSplit(file);
    for (const NamedLayout &l : kLayouts) {
        const LineStore store = storeOf(file, l.layout);
        QCOMPARE(linesOf(store), lines);
        const QByteArray fault = tableFault(store);
        QVERIFY2(fault.isEmpty(), (QByteArray(l.name) + ": " + fault).constData());
    }
}

void TestLineStore::copiesDoNotCarryTheObserver()
{
    CountingObserver boxObserver;
    auto box = std::make_unique<LineStore>();
    box->setObserver(&boxObserver);
    box->setFileBytes("one\r\ntwo");
    box->acknowledgeChanges();
    boxObserver.calls = 0;

    // A copy, and a store moved from a copy, change on their own without telling the box.
    LineStore copy(*box);
    LineStore moved(std::move(copy));
    LineStore assigned;
    assigned = *box;
    copy.Add("more");
    moved.Add("more");
    assigned.replace({0, 0}, {0, 3}, "ONE");
    QCOMPARE(boxObserver.calls, 0);
    QCOMPARE(linesOf(*box), (QByteArrayList{"one", "two"}));
    QCOMPARE(linesOf(moved), (QByteArrayList{"one", "two", "more"}));
    QCOMPARE(linesOf(assigned), (QByteArrayList{"ONE", "two"}));
    // Once the box's store is gone, its copies still work (a copied observer would be dangling).
    box.reset();
    moved.Clear();
    assigned.Add("after");

    // Assigning into an observed store keeps its observer, and tells it.
    CountingObserver other;
    LineStore watched;
    watched.setObserver(&other);
    watched = assigned;
    QCOMPARE(other.calls, 1);
    QCOMPARE(linesOf(watched), (QByteArrayList{"ONE", "two", "after"}));
    watched.acknowledgeChanges();
    assigned.Add("not told");
    QCOMPARE(other.calls, 1);
}

void TestLineStore::lineTextOutlivesChanges()
{
    // A huge line is kept as a share of the buffer, which the store leaves to the text when it
    // changes; a short one is copied so that it keeps no buffer alive.
    const QByteArray huge(200 * 1024, 'h');
    LineStore store = storeOf("short\r\n" + huge);
    const rq54::LineText kept = store.lineText(1);
    const rq54::LineText small = store.lineText(0);
    QVERIFY(kept.isShared());
    QVERIFY(!small.isShared());
    QCOMPARE(kept.view(), QByteArrayView(huge));
    store.replace({1, 0}, {1, 5}, "EDIT");
    QCOMPARE(kept.view(), QByteArrayView(huge));
    QCOMPARE(store[1].first(5), QByteArrayView("EDITh"));
    store.setFileBytes("other text");
    store.Clear();
    QCOMPARE(kept.view(), QByteArrayView(huge));
    QCOMPARE(small.view(), QByteArrayView("short"));
}

void TestLineStore::everyOperationCompletesOrChangesNothing_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<StoreOperation>("operation");

    const QByteArray lines = QByteArray("one\r\ntwo\r\nthree\r\n").repeated(40);
    const QByteArray longLine(5000, 'x');
    auto replace = [](TextPos from, TextPos to, QByteArray text) {
        return StoreOperation([=](LineStore &s) { s.replace(from, to, text); });
    };
    // The fault seen: one byte replaced by two, where the buffer has to grow.
    QTest::newRow("replace a byte by two") << QByteArray("abc") << replace({0, 0}, {0, 1}, "XY");
    QTest::newRow("replace a byte by two in a long line") << longLine << replace({0, 0}, {0, 1}, "XY");
    QTest::newRow("insert in a line") << lines << replace({7, 1}, {7, 1}, "inserted");
    QTest::newRow("delete in a line") << lines << replace({7, 1}, {7, 3}, {});
    QTest::newRow("same length") << lines << replace({7, 1}, {7, 3}, "AB");
    QTest::newRow("join lines") << lines << replace({3, 1}, {90, 2}, {});
    QTest::newRow("split a line") << lines << replace({3, 1}, {3, 1}, "\r\n");
    QTest::newRow("insert many lines") << lines << replace({3, 1}, {5, 0}, QByteArray("new\r\n").repeated(300));
    QTest::newRow("form a break with the old text") << QByteArray("a\nb\r\nc") << replace({0, 1}, {0, 1}, "\r");
    QTest::newRow("insert into an empty store") << QByteArray() << replace({0, 0}, {0, 0}, "a\r\nb");
    QTest::newRow("insert own text") << lines << StoreOperation([](LineStore &s) { s.replace({1, 0}, {1, 0}, s.bytes()); });
    QTest::newRow("add a line") << lines << StoreOperation([](LineStore &s) { s.Add("added"); });
    QTest::newRow("add lines") << lines << StoreOperation([](LineStore &s) { s.Add(QByteArray("a\r\n").repeated(500)); });
    QTest::newRow("add own line") << lines << StoreOperation([](LineStore &s) { s.Add(s[2]); });
    QTest::newRow("add to an empty store") << QByteArray() << StoreOperation([](LineStore &s) { s.Add("first"); });
    QTest::newRow("clear") << lines << StoreOperation([](LineStore &s) { s.Clear(); });
    QTest::newRow("file bytes") << lines << StoreOperation([](LineStore &s) { s.setFileBytes("new\r\ntext"); });
    QTest::newRow("file bytes, malformed")
        << lines << StoreOperation([](LineStore &s) { s.setFileBytes(QByteArray("caf\xE9\r\n").repeated(100)); });
    QTest::newRow("file bytes, same text")
        << lines << StoreOperation([lines](LineStore &s) { s.setFileBytes(lines); });
    QTest::newRow("adopt") << lines << StoreOperation([](LineStore &s) { s.adopt(QByteArray("x\r\n").repeated(300)); });
    QTest::newRow("share another's text") << lines << StoreOperation([](LineStore &s) {
        LineStore other;
        other.setFileBytes(QByteArray("y\r\n").repeated(200));
        s.shareTextOf(other);
    });
    QTest::newRow("edit a shared text") << lines << StoreOperation([](LineStore &s) {
        const LineStore keeper = s;
        s.replace({1, 1}, {1, 1}, "!");
    });
    QTest::newRow("assign") << lines << StoreOperation([](LineStore &s) {
        LineStore other;
        other.setFileBytes("z\r\nz");
        s = other;
    });
    QTest::newRow("adopt a massage") << lines << StoreOperation([](LineStore &s) {
        const LineStore source = storeOf(QByteArray("banana\r\nx\ra\ny\r\n").repeated(40), s.layout());
        s.adoptMassageOf(source, QByteArray(source.byteSize() + 64, Qt::Uninitialized));
    });
    QTest::newRow("text between") << lines << StoreOperation([](LineStore &s) {
        const QByteArray t = s.textBetween({1, 1}, {100, 2});
        if (t.size() < 100)
            throw std::logic_error("text between too short");
    });
}

// Each operation either completes or leaves the store exactly as it was, whichever of its
// allocations fails: each is run with its first, second, third... allocation failing in turn,
// then once through whole.
void TestLineStore::everyOperationCompletesOrChangesNothing()
{
    QFETCH(QByteArray, file);
    QFETCH(StoreOperation, operation);
    QVERIFY(allocfail::available());
    for (const LineStore::Layout layout : {LineStore::Layout{}, LineStore::Layout{2, 6}})
        everyAllocationFailing(file, {}, operation, layout);
}

void TestLineStore::everyAllocationFailing(const QByteArray &file, const StoreOperation &setup,
                                           const StoreOperation &operation, LineStore::Layout layout)
{
    LineStore expected = storeOf(file, layout);
    if (setup)
        setup(expected);
    operation(expected);
    const QByteArray expectedBytes = expected.bytes().toByteArray();
    const QByteArrayList expectedLines = linesOf(expected);

    allocfail::EachAllocation each;
    while (each.next()) {
        LineStore store = storeOf(file, layout);
        if (setup)
            setup(store);
        // Read without closing a gap the setup left, so that the operation meets it.
        const QByteArray before = piecesOf(store);
        const QByteArrayList linesBefore = referenceSplit(before);
        const qint64 countBefore = store.Count();
        const quint64 revisionBefore = store.revision();
        CountingObserver observer;
        store.setObserver(&observer);
        bool threw = false;
        try {
            const allocfail::Failing failing = each.failing();
            operation(store);
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        const QByteArray where = "allocation " + QByteArray::number(each.index());
        if (threw) {
            QVERIFY2(each.failed(), where.constData());
            QCOMPARE(store.Count(), countBefore);
            QCOMPARE(store.revision(), revisionBefore);
            QCOMPARE(observer.calls, 0);
            QCOMPARE(store.bytes().toByteArray(), before);
            QCOMPARE(linesOf(store), linesBefore);
        } else {
            QCOMPARE(store.bytes().toByteArray(), expectedBytes);
            QCOMPARE(linesOf(store), expectedLines);
        }
        // Whatever happened, the store still works and its table matches its bytes.
        QVERIFY2(tableFault(store).isEmpty(), where.constData());
        store.setObserver(nullptr);
        store.Add("after");
        QCOMPARE(store[store.Count() - 1].toByteArray(), QByteArray("after"));
    }
    QVERIFY(!each.exhausted());
}

namespace {

// A long line between short ones, with what the gap must handle in it: characters of two, three
// and four bytes, and a lone CR and a lone LF in every 15 bytes (CR at 2, LF at 7; no CR LF).
QByteArray longLineFile()
{
    return "one\r\ntwo\r\n" + QByteArray("ab\rc\xE2\x82\xAC\n\xF0\x9D\x84\x9Ez\xC3\xA9").repeated(334) + "\r\nthree\r\nfour";
}

const NamedLayout kGapLayouts[] = {
    {"default", {}},
    {"blocks of 64 bytes, two a group", {64, 2}},
    {"blocks of 2 bytes, three a group", {2, 3}},
};

// The store with its long line in a buffer of its own, as after any first edit of it.
LineStore gapStoreOf(LineStore::Layout layout)
{
    LineStore store = storeOf(longLineFile(), layout);
    store.replace({2, 0}, {2, 0}, "<");
    return store;
}

} // namespace

void TestLineStore::editsAtALongLine_data()
{
    // Line 2 is the long line: "<" and then 15-byte units, its lone CRs at 15k + 3, its lone LFs
    // at 15k + 8. Each row is a series of edits; the gap stays where the last one left it.
    QTest::addColumn<Edits>("edits");
    const qint64 end = 99999; // past the line's end: its end
    auto cr = [](int k) { return qint64(15 * k + 3); };
    auto lf = [](int k) { return qint64(15 * k + 8); };
    QTest::newRow("keys at the start") << Edits{{{2, 0}, {2, 0}, "k"}, {{2, 1}, {2, 1}, "k"}, {{2, 2}, {2, 2}, "k"}};
    QTest::newRow("keys at the middle and the end")
        << Edits{{{2, 2500}, {2, 2500}, "m"}, {{2, 2501}, {2, 2501}, "m"}, {{2, end}, {2, end}, "e"}, {{2, end}, {2, end}, "e"}};
    QTest::newRow("the gap moved both ways")
        << Edits{{{2, 4000}, {2, 4000}, "a"}, {{2, 100}, {2, 100}, "b"}, {{2, 4500}, {2, 4500}, "c"}, {{2, 10}, {2, 20}, {}}};
    QTest::newRow("backspace and delete")
        << Edits{{{2, 2499}, {2, 2500}, {}}, {{2, 2498}, {2, 2499}, {}}, {{2, 2498}, {2, 2499}, {}}, {{2, 0}, {2, 1}, {}}};
    QTest::newRow("pastes of 1 KB and of more than the gap holds")
        << Edits{{{2, 2500}, {2, 2500}, QByteArray(1000, 'p')}, {{2, 100}, {2, 100}, QByteArray(40000, 'q')},
                 {{2, 45000}, {2, 45000}, "r"}, {{2, 50}, {2, 44000}, {}}};
    QTest::newRow("a cut across the gap") << Edits{{{2, 2000}, {2, 2000}, "xyz"}, {{2, 1990}, {2, 2010}, {}}};
    QTest::newRow("characters made and cut across edits")
        << Edits{{{2, 1000}, {2, 1000}, "\xE2\x82"}, {{2, 1002}, {2, 1002}, "\xAC"}, {{2, 1001}, {2, 1002}, {}},
                 {{2, 1500}, {2, 1500}, "\xF0\x9D"}, {{2, 1502}, {2, 1502}, "\x84\x9E"}, {{2, 756}, {2, 757}, {}}};
    QTest::newRow("a lone CR in a paste") << Edits{{{2, 2500}, {2, 2500}, "a\rb"}, {{2, 2502}, {2, 2502}, "\r"}};
    QTest::newRow("CR before a lone LF splits the line")
        << Edits{{{2, lf(300)}, {2, lf(300)}, "\r"}, {{2, lf(5)}, {2, lf(5)}, "\r"}};
    QTest::newRow("LF after a lone CR splits the line")
        << Edits{{{2, cr(300) + 1}, {2, cr(300) + 1}, "\n"}, {{2, cr(5) + 1}, {2, cr(5) + 1}, "\n"}};
    QTest::newRow("deleting between a lone CR and a lone LF splits the line")
        << Edits{{{2, cr(200) + 1}, {2, lf(200)}, {}}, {{2, cr(3) + 1}, {2, lf(3)}, {}}};
    QTest::newRow("text ending in CR before a lone LF") << Edits{{{2, lf(150)}, {2, lf(150)}, "1\r\n2\r"}};
    QTest::newRow("Enter near the start, the end and the middle")
        << Edits{{{2, 10}, {2, 10}, "\r\n"}, {{3, 4900}, {3, 4900}, "\r\n"}, {{3, 2000}, {3, 2000}, "\r\n"}};
    QTest::newRow("Enter and its undo") << Edits{{{2, 2500}, {2, 2500}, "\r\n"}, {{2, end}, {3, 0}, {}}};
    QTest::newRow("a paste with breaks and its undo")
        << Edits{{{2, 2500}, {2, 2500}, "x\r\ny\r\nz"}, {{2, 2500}, {4, 1}, {}}, {{2, 4000}, {2, 4100}, "u\r\nv"}};
    QTest::newRow("Delete at the long line's end, twice") << Edits{{{2, end}, {3, 0}, {}}, {{2, end}, {3, 0}, {}}};
    QTest::newRow("from the long line's middle into the next line")
        << Edits{{{2, 3000}, {2, 3000}, "g"}, {{2, 3000}, {3, 2}, "Q"}, {{2, 10}, {3, 1}, {}}};
    QTest::newRow("Backspace at the long line's start, twice") << Edits{{{1, end}, {2, 0}, {}}, {{0, end}, {1, 0}, {}}};
    QTest::newRow("from two lines before into the long line") << Edits{{{0, 1}, {2, 5}, "zz"}};
    QTest::newRow("a join onto the end forms a CR LF")
        << Edits{{{2, end}, {2, end}, "\r"}, {{3, 0}, {3, 0}, "\n"}, {{2, end}, {3, 0}, {}}};
    QTest::newRow("a join onto the start forms a CR LF")
        << Edits{{{1, end}, {1, end}, "\r"}, {{2, 0}, {2, 0}, "\n"}, {{1, end}, {2, 0}, {}}};
    QTest::newRow("two long lines joined, each way")
        << Edits{{{3, 0}, {3, 0}, QByteArray(6000, 'w') + "\r\n"}, {{2, end}, {3, 0}, {}}, {{2, 3000}, {2, 3000}, "\r\n"},
                 {{3, 7000}, {3, 7000}, "\r\n"}, {{2, end}, {3, 0}, {}}, {{2, 10}, {3, 20}, "t"}};
    // A split in the middle keeps both sides in the line's buffer (where the layout makes both
    // long), each with a room of its own: edits near the seam on both sides, a paste larger than
    // a room, the join again (the split's undo, with text, and one that forms a CR LF).
    using Then = Edit::Then;
    QTest::newRow("a split, then edits on both sides of the seam")
        << Edits{{{2, 2500}, {2, 2500}, "\r\n"}, {{2, 2499}, {2, 2500}, {}}, {{2, end}, {2, end}, "h"}, {{3, 0}, {3, 0}, "t"},
                 {{3, 1}, {3, 3}, {}}, {{2, 2400}, {2, 2400}, QByteArray(9000, 'H')}, {{3, 5}, {3, 5}, QByteArray(9000, 'T')},
                 {{2, end}, {3, 0}, {}}};
    QTest::newRow("a split undone, with text and across pasted lines")
        << Edits{{{2, 2500}, {2, 2500}, "x\r\ny\r\nz"}, {{2, 2000}, {4, 100}, "\xE2\x82"}, {{2, 2002}, {2, 2002}, "\xAC"},
                 {{2, 1500}, {2, 1500}, "\r\n"}, {{2, 1490}, {3, 10}, {}}};
    QTest::newRow("a split whose join forms a CR LF")
        << Edits{{{2, 2500}, {2, 2500}, "\r\n"}, {{2, end}, {2, end}, "\r"}, {{3, 0}, {3, 0}, "\n"}, {{2, end}, {3, 0}, {}},
                 {{2, end}, {3, 0}, {}}};
    QTest::newRow("splits past the middle, of a line of characters and of one of bytes")
        << Edits{{{2, 3800}, {2, 3800}, "\r\n"}, {{2, end}, {3, 0}, {}}, {{2, 0}, {2, end}, QByteArray(6000, 'a')},
                 {{2, 2500}, {2, 2500}, "\r\n"}, {{3, 0}, {3, 0}, "\xC3"}, {{2, end}, {3, 0}, {}}, {{2, 4000}, {2, 4000}, "\r\n"}};
    QTest::newRow("a split twice, then joined back")
        << Edits{{{2, 2500}, {2, 2500}, "\r\n"}, {{2, 1200}, {2, 1200}, "\r\n"}, {{4, 1200}, {4, 1200}, "\r\n"},
                 {{2, end}, {3, 0}, {}}, {{3, 5}, {3, 5}, "k"}, {{2, end}, {3, 0}, {}}, {{3, end}, {4, 0}, {}}, {{2, end}, {3, 0}, {}}};
    QTest::newRow("a copy taken between a split and edits of its sides")
        << Edits{{{2, 2500}, {2, 2500}, "\r\n", Then::Copy}, {{3, 0}, {3, 0}, "t"}, {{2, end}, {2, end}, "h"},
                 {{2, end}, {3, 0}, {}}, {{2, 10}, {2, 10}, "\r\n", Then::Copy}, {{3, 2}, {3, 2}, "u"}};
    QTest::newRow("a shared LineText of the head held across edits of the tail")
        << Edits{{{2, 100}, {2, 100}, QByteArray(200000, 'L')}, {{2, 150000}, {2, 150000}, "\r\n", Then::HoldLineText},
                 {{3, 0}, {3, 10}, "t"}, {{3, 20}, {3, 20}, "\r\n"}, {{2, end}, {3, 0}, {}}};
    QTest::newRow("a split cut again in another layout")
        << Edits{{{2, 2500}, {2, 2500}, "\r\n", Then::Relayout}, {{3, 0}, {3, 0}, "t"}, {{2, end}, {3, 0}, {}}};
    QTest::newRow("a join whose text holds a break") << Edits{{{2, 4000}, {3, 1}, "1\r\n2"}, {{1, 1}, {2, 1}, "3\r\n4"}};
}

void TestLineStore::editsAtALongLine()
{
    QFETCH(Edits, edits);
    for (const NamedLayout &l : kGapLayouts) {
        LineStore store = gapStoreOf(l.layout);
        QByteArray model = piecesOf(store);
        std::vector<std::pair<LineStore, QByteArray>> copies;
        std::vector<std::pair<rq54::LineText, QByteArray>> held;
        for (const Edit &e : edits) {
            const QByteArrayList lines = referenceSplit(model);
            const qint64 a = modelOffset(lines, e.from), b = modelOffset(lines, e.to);
            const TextPos end = store.replace(e.from, e.to, e.text);
            model = model.left(a) + e.text + model.mid(b);
            const QByteArray where = QByteArray(l.name) + ", after " + QByteArray::number(e.from.line) + ":" +
                                     QByteArray::number(e.from.byte) + ": ";
            const QByteArray fault = gapFault(store, model);
            QVERIFY2(fault.isEmpty(), (where + fault).constData());
            const qint64 offset = store.byteOffset(end);
            QVERIFY2(offset == a + e.text.size() || offset + 1 == a + e.text.size(), (where + "returned position").constData());
            for (const auto &[copy, copyModel] : copies)
                QVERIFY2(gapFault(copy, copyModel).isEmpty(), (where + "a copy changed").constData());
            for (const auto &[text, expected] : held)
                QVERIFY2(text.view() == QByteArrayView(expected), (where + "a held line changed").constData());
            if (e.then == Edit::Then::Copy)
                copies.emplace_back(store, model);
            if (e.then == Edit::Then::HoldLineText)
                held.emplace_back(store.lineText(e.from.line), referenceSplit(model)[int(e.from.line)]);
            if (e.then == Edit::Then::Relayout) {
                store.setLayout({l.layout.blockBytes / 2 + 1, 1});
                QVERIFY2(gapFault(store, model).isEmpty(), (where + "relaid").constData());
            }
        }
        // A copy of a gapped store holds its text, and each changes on its own.
        LineStore copy(store);
        QCOMPARE(piecesOf(copy), model);
        copy.replace({2, 1}, {2, 1}, "c");
        store.replace({2, 3}, {2, 3}, "s");
        const QByteArray storeModel = model.left(store.byteOffset({2, 3})) + "s" + model.mid(store.byteOffset({2, 3}));
        const QByteArray copyModel = model.left(copy.byteOffset({2, 1})) + "c" + model.mid(copy.byteOffset({2, 1}));
        QVERIFY2(gapFault(store, storeModel).isEmpty(), l.name);
        QVERIFY2(gapFault(copy, copyModel).isEmpty(), l.name);
        // line() closes the gap; the whole table then agrees too.
        QVERIFY2(tableFault(store).isEmpty(), l.name);
        QCOMPARE(store.bytes().toByteArray(), storeModel);
    }
}

void TestLineStore::gappedStoreSharedAndWhole()
{
    LineStore store = gapStoreOf({});
    store.replace({2, 2000}, {2, 2000}, "gap");
    const QByteArray model = piecesOf(store);
    const QByteArray longLine = referenceSplit(model)[2];

    // Readers that only move the gap leave the revision, and so a massage mark, as they were.
    LineStore massaged;
    massaged.markMassageOf(store);
    const quint64 revision = store.revision();
    QCOMPARE(store.span(2, 1990, 2010).toByteArray(), longLine.mid(1990, 20));
    // line() closes the gap for good: a view of it outlives later reads.
    const QByteArrayView whole = store.line(2);
    QCOMPARE(store.span(2, 10, 4000).toByteArray(), longLine.mid(10, 3990));
    (void)store.utf16OffsetOfByte(store.byteOffset({2, 3000}));
    QCOMPARE(whole.toByteArray(), longLine);
    store.replace({2, 100}, {2, 100}, "G");
    QByteArray expected = model;
    expected.insert(store.byteOffset({2, 100}), 'G');
    const quint64 edited = store.revision();
    QVERIFY(edited != revision);
    massaged.markMassageOf(store);
    (void)store.span(2, 0, 50);
    (void)store.bytes();
    QCOMPARE(store.revision(), edited);
    QVERIFY(massaged.isMassageOf(store));

    // Every way of sharing a gapped store's text, and its whole bytes.
    store.replace({2, 3000}, {2, 3000}, "H");
    expected.insert(store.byteOffset({2, 3000}), 'H');
    LineStore copied(store);
    LineStore assigned, shared, relaid(store);
    assigned = store;
    shared.shareTextOf(store);
    relaid.setLayout({64, 1});
    const rq54::LineText kept = store.lineText(2);
    for (const LineStore *s : {&store, &copied, &assigned, &shared, &relaid}) {
        QCOMPARE(piecesOf(*s), expected);
        QCOMPARE(s->bytes().toByteArray(), expected);
    }
    // An edit of the store after the sharing changes none of the others.
    store.replace({2, 10}, {2, 4000}, "cut");
    QCOMPARE(kept.view(), QByteArrayView(referenceSplit(expected)[2]));
    for (const LineStore *s : {&copied, &assigned, &shared, &relaid})
        QVERIFY(gapFault(*s, expected).isEmpty());
}

void TestLineStore::keyInAGappedLineCopiesNothing()
{
    // Once its gap has room, a key, a Backspace and reading a stretch of a long line allocate
    // nothing for the line: the cost of the edit, whatever the line's length.
    LineStore store = storeOf("a\r\n" + QByteArray(1 << 20, 'x') + "\r\nb");
    store.replace({1, 500000}, {1, 500000}, "k");
    store.replace({1, 500001}, {1, 500001}, "k");
    allocfail::Counting counting;
    store.replace({1, 500002}, {1, 500002}, "k");
    store.replace({1, 500002}, {1, 500003}, {});
    QVERIFY2(counting.count() <= 2, qPrintable(QString::number(counting.count())));
    const std::uint64_t afterEdits = counting.count();
    QCOMPARE(store.span(1, 499990, 500010).size(), 20);
    QCOMPARE(store.lineLength(1), qint64((1 << 20) + 2));
    (void)store.utf16OffsetOfByte(600000);
    QCOMPARE(counting.count(), afterEdits);
}

void TestLineStore::gapEditsCompleteOrChangeNothing_data()
{
    QTest::addColumn<StoreOperation>("operation");
    auto replace = [](TextPos from, TextPos to, QByteArray text) {
        return StoreOperation([=](LineStore &s) { s.replace(from, to, text); });
    };
    QTest::newRow("key") << replace({2, 2600}, {2, 2600}, "k");
    QTest::newRow("backspace") << replace({2, 2501}, {2, 2502}, {});
    QTest::newRow("paste larger than the gap") << replace({2, 10}, {2, 10}, QByteArray(20000, 'p'));
    QTest::newRow("Enter near the start") << replace({2, 100}, {2, 100}, "\r\n");
    QTest::newRow("Enter near the end") << replace({2, 4900}, {2, 4900}, "\r\n");
    QTest::newRow("paste with breaks") << replace({2, 2502}, {2, 2502}, "1\r\n2\r\n3");
    QTest::newRow("Delete at the end") << replace({2, 99999}, {3, 0}, {});
    QTest::newRow("Backspace at the start") << replace({1, 99999}, {2, 0}, {});
    QTest::newRow("CR before a lone LF") << replace({2, 15 * 100 + 8}, {2, 15 * 100 + 8}, "\r");
    QTest::newRow("copy of the gapped store") << StoreOperation([](LineStore &s) {
        LineStore other(s);
        other.replace({2, 0}, {2, 0}, "o");
    });
}

void TestLineStore::gapEditsCompleteOrChangeNothing()
{
    QFETCH(StoreOperation, operation);
    QVERIFY(allocfail::available());
    // The setup leaves the long line in a buffer of its own with a gap in its middle.
    const StoreOperation setup = [](LineStore &s) {
        s.replace({2, 2500}, {2, 2500}, "g");
        s.replace({2, 2501}, {2, 2501}, "h");
    };
    for (const LineStore::Layout layout : {LineStore::Layout{}, LineStore::Layout{2, 6}})
        everyAllocationFailing(longLineFile(), setup, operation, layout);
}

void TestLineStore::splitSidesCompleteOrChangeNothing_data()
{
    QTest::addColumn<StoreOperation>("operation");
    auto replace = [](TextPos from, TextPos to, QByteArray text) {
        return StoreOperation([=](LineStore &s) { s.replace(from, to, text); });
    };
    QTest::newRow("the split undone") << replace({2, 99999}, {3, 0}, {});
    QTest::newRow("a join of the sides with text") << replace({2, 2000}, {3, 7}, "j");
    QTest::newRow("a key in the tail at the seam") << replace({3, 0}, {3, 0}, "k");
    QTest::newRow("a paste larger than the head's room") << replace({2, 2490}, {2, 2490}, QByteArray(9000, 'p'));
    QTest::newRow("the head split again") << replace({2, 1200}, {2, 1200}, "a\r\nb\r\nc");
    QTest::newRow("the tail split again") << replace({3, 1200}, {3, 1200}, "\r\n");
}

void TestLineStore::splitSidesCompleteOrChangeNothing()
{
    QFETCH(StoreOperation, operation);
    QVERIFY(allocfail::available());
    // The setup leaves the long line split in its middle, both sides in its buffer where the
    // layout makes both long.
    const StoreOperation setup = [](LineStore &s) {
        s.replace({2, 2500}, {2, 2500}, "g");
        s.replace({2, 2501}, {2, 2501}, "\r\n");
    };
    for (const LineStore::Layout layout : {LineStore::Layout{}, LineStore::Layout{2, 6}, LineStore::Layout{64, 1}})
        everyAllocationFailing(longLineFile(), setup, operation, layout);
}

QTEST_GUILESS_MAIN(TestLineStore)
void TestLineStore::massagedStoreAgainstModel_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("short lines") << QByteArray("banana\r\nAnna\r\n\r\nnan\r\naaa\r\n").repeated(60);
    QTest::newRow("CR a LF makes breaks") << QByteArray("x\ra\ny\r\n\raa\n\r\nna\ran\r\n").repeated(30);
    QTest::newRow("two-byte characters and 'a' between") << QByteArray("\xC3" "a\xA9n\r\ncaf\xC3\xA9 na\r\n").repeated(40);
    QTest::newRow("malformed") << QByteArray("\xE2" "a\x82\xAC" "n\xFF\r\n").repeated(40);
    QTest::newRow("nothing to massage between") << QByteArray("xyz\r\n").repeated(50) + "nan";
    // Longer than the pass's piece, so massaged where it goes; one with breaks the massage makes.
    QTest::newRow("a line longer than a piece") << "first\r\n" + QByteArray("banana ").repeated(160000) + "\r\nlast";
    QTest::newRow("a long line the massage cuts") << QByteArray("ban\ra\nna ").repeated(120000);
    QTest::newRow("a long line of two-byte characters") << "x\r\n" + QByteArray("b\xC3\xA9na \xF0\x9F\x98\x80").repeated(120000) + "\r\ny";
    QTest::newRow("a long malformed line") << QByteArray("bana\xFF").repeated(250000);
}

// The pass's store, whose blocks wait to be read, against the massage of the source's bytes
// through each reader on its own, first on a fresh store (so that the reader meets the waiting
// blocks), then an edit on one; and what it handed on is the same text.
void TestLineStore::massagedStoreAgainstModel()
{
    QFETCH(QByteArray, file);
    const bool large = file.size() > 100000;
    for (const NamedLayout &l : kLayouts) {
        if (large && l.layout.blockBytes < 64)
            continue; // a block a line of a million bytes: the small layouts meet the long line as well with the short rows
        const LineStore source = storeOf(file, l.layout);
        const QByteArray model = massagedBytes(source.bytes().toByteArray());
        QByteArray handedOn;
        const LineStore fresh = massagedOf(source, l.layout, &handedOn);
        QCOMPARE(handedOn, model);
        QByteArray written;
        fresh.forEachPieceLeavingPending([&](QByteArrayView piece, bool) { written.append(piece); });
        QCOMPARE(written, model);
        {
            QByteArray asRead;
            const LineStore grown = massagedAsRead(source, l.layout, &asRead);
            QCOMPARE(asRead, model);
            QCOMPARE(grown.Count(), fresh.Count());
            const QByteArray fault = utf16Fault(grown, model);
            QVERIFY2(fault.isEmpty(), (QByteArray(l.name) + ", as read: " + fault).constData());
            QCOMPARE(grown.bytes().toByteArray(), model);
        }
        {
            const QByteArray fault = utf16Fault(massagedOf(source, l.layout), model);
            QVERIFY2(fault.isEmpty(), (QByteArray(l.name) + ": " + fault).constData());
        }
        {
            // Stretches of each line, and each line as a text of its own, before anything else
            // was read.
            const LineStore store = massagedOf(source, l.layout);
            const QByteArrayList lines = referenceSplit(model);
            QCOMPARE(store.Count(), lines.size());
            for (qint64 i = 0; i < store.Count(); i += large ? 1 : 7) {
                const QByteArray &line = lines[int(i)];
                for (qint64 at : {qint64(0), line.size() / 3, line.size() - 9})
                    QCOMPARE(store.span(i, at, at + 20000).toByteArray(), line.mid(std::max<qint64>(at, 0), 20000));
            }
            const LineText last = store.lineText(store.Count() - 1);
            QCOMPARE(last.toByteArray(), lines.constLast());
        }
        if (!large) {
            const QByteArray gaps = gapFault(massagedOf(source, l.layout), model);
            QVERIFY2(gaps.isEmpty(), (QByteArray(l.name) + ": " + gaps).constData());
        }
        {
            const LineStore store = massagedOf(source, l.layout);
            QCOMPARE(store.slice(model.size() / 3, model.size() / 2), model.mid(model.size() / 3, model.size() / 2 - model.size() / 3));
            const qint64 last = store.Count() - 1;
            QCOMPARE(store.span(last, 1, 5).toByteArray(), referenceSplit(model).constLast().mid(1, 4));
        }
        if (!large) {
            // (A long line written whole answers offsets by counting from its start: too slow
            // for every offset of a million-byte line.)
            const QByteArray table = tableFault(massagedOf(source, l.layout));
            QVERIFY2(table.isEmpty(), (QByteArray(l.name) + ": " + table).constData());
        }
        LineStore edited = massagedOf(source, l.layout);
        const LineStore copy = edited;
        const qint64 middle = edited.Count() / 2;
        const TextPos to = middle + 1 < edited.Count() ? TextPos{middle + 1, 0} : TextPos{middle, edited.lineLength(middle)};
        edited.replace({middle, 1}, to, "typed\r\n");
        QByteArray expected = model;
        const qint64 at = copy.byteOffset({middle, 1});
        expected.replace(at, copy.byteOffset(to) - at, "typed\r\n");
        QCOMPARE(edited.bytes().toByteArray(), expected);
        QCOMPARE(copy.bytes().toByteArray(), model);
        if (!large)
            QVERIFY2(tableFault(edited).isEmpty(), l.name);
    }
    if (large)
        return;
    // An edit that meets waiting blocks completes or changes nothing, whichever allocation fails.
    const StoreOperation massage = [](LineStore &s) { s = massagedOf(storeOf(s.bytes().toByteArray(), s.layout()), s.layout()); };
    for (const LineStore::Layout layout : {LineStore::Layout{}, LineStore::Layout{2, 6}}) {
        everyAllocationFailing(file, massage, [](LineStore &s) { s.replace({5, 1}, {9, 2}, "joined\r\nsplit"); }, layout);
        everyAllocationFailing(file, massage, [](LineStore &s) { s.replace({7, 0}, {7, 1}, {}); }, layout);
    }
}

#include "tst_linestore.moc"
