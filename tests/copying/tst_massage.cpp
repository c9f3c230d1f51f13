// SPDX-License-Identifier: MIT
// The massaging pass and the byte kernels it runs on.

#include "allocfail.h"
#include "copyerror.h"
#include "copying.h"
#include "kernels.h"
#include "storefiles.h"
#include "testsupport.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <new>

using rq54::LineStore;
using rq54::LineText;
using rq54::kernels::Isa;
using testsupport::linesOf;

namespace {

// Each entry goes in through its own Add, so a test can place empty lines or a lone CR or LF
// exactly where it wants them, without the parsing that setFileBytes does.
LineStore storeOfLines(const QByteArrayList &lines)
{
    LineStore store;
    for (const QByteArray &line : lines)
        store.Add(line);
    return store;
}

// The pass as the window's CopyBetweenMemos describes it: byte by byte, line by line.
QByteArray massagedLine(const QByteArray &sTmp)
{
    // For each byte at most one branch adds output: n gives X and then fails the last test, a is
    // skipped by the continue, and the rest is copied. "banana" becomes b, X, X.
    QByteArray sTmp2;
    for (const char c : sTmp) {
        if (c == 'n')
            sTmp2 += 'X';
        if (c == 'a')
            continue;
        if (c != 'n')
            sTmp2 += c;
    }
    return sTmp2;
}

// The plain model that the fast pass is checked against. The working texts come back through the
// references holding the last line and its massaged form, and keep their old values when the
// source has no lines.
void referencePass(const LineStore &meSource, LineStore &meDest, QByteArray &sTmp, QByteArray &sTmp2)
{
    meDest.Clear();
    // Counted after the Clear, so a store passed as both source and destination has no lines left
    // by now and the loop does not run.
    const qint64 count = meSource.Count();
    for (qint64 wWhatLine = 0; wWhatLine < count; ++wWhatLine) {
        sTmp = meSource[wWhatLine].toByteArray();
        sTmp2 = massagedLine(sTmp);
        // The text goes in whole even when dropping an a has brought a CR and an LF together, so
        // the destination can end with more lines than the count taken above.
        meDest.Add(sTmp2);
    }
}

QByteArray randomBytes(QRandomGenerator &rng, qsizetype n, int flavour)
{
    // Left uninitialized because the loop below writes each byte before the array is returned.
    QByteArray s(n, Qt::Uninitialized);
    for (char &c : s) {
        switch (flavour) {
        case 0: // every byte value alike
            c = char(rng.bounded(256));
            break;
        case 1: // mostly a and n
            // The literal has ten bytes, three of them a and two n, plus a CR, an LF and a byte
            // that is not ASCII. The bound of 10 must follow its length, so that the terminating
            // NUL is not drawn.
            c = "aanaxnA\r\n\x80"[rng.bounded(10)];
            break;
        case 2: // all a
            c = 'a';
            break;
        default: // no a at all
            // Drawn like flavour 0, with an a turned into b, so no byte is dropped and the output
            // is exactly as long as the input.
            c = char(rng.bounded(256));
            if (c == 'a')
                c = 'b';
            break;
        }
    }
    return s;
}

} // namespace

// Qt Test runs the private slots as tests in the order declared here. A slot whose name ends in
// _data is not a test itself: it fills the rows for the slot of the same name, which then runs
// once per row and reads them with QFETCH by column name.
class TestMassage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void massaging_data();
    void massaging();
    void noLinesLeavesTheWorkingTexts();
    void destinationIsEmptiedFirst();
    void secondPassGivesTheSameLines();
    void passesIntoTheSameBoxKeepWhatOthersHold();
    void manyLines();
    void longLine();
    void sameStoreAsBoth();
    void passAgreesWithTheLineByLinePass();
    void hugeLastLineIsSharedNotCopied();
    void textWithNothingToMassageIsShared();
    void passCompletesOrLeavesTheDestinationEmpty_data();
    void passCompletesOrLeavesTheDestinationEmpty();
    void failedLoadLeavesBothBoxes_data();
    void failedLoadLeavesBothBoxes();
    void reloadIsComparedAsItIsRead_data();
    void reloadIsComparedAsItIsRead();
    void readErrorMidwayLeavesTheStore();
    void allocationFailureMidwayLeavesTheStore_data();
    void allocationFailureMidwayLeavesTheStore();
    void secondPressOfTheSameSource_data();
    void secondPressOfTheSameSource();
    void secondPressAfterTheDestinationWasEdited();
    void kernelsAgree_data();
    void kernelsAgree();
    void lineBreakKernelsAgree();
};

// The dest column gives the lines as the store splits them and destBytes its raw text, where the
// last line is closed by CR LF as well. Both are needed: a stray CR or LF inside a line shows its
// exact place only in the bytes.
void TestMassage::massaging_data()
{
    QTest::addColumn<QByteArrayList>("source");
    QTest::addColumn<QByteArrayList>("dest");
    QTest::addColumn<QByteArray>("destBytes");

    QTest::newRow("banana") << QByteArrayList{"banana"} << QByteArrayList{"bXX"} << QByteArray("bXX\r\n");
    QTest::newRow("Anna") << QByteArrayList{"Anna"} << QByteArrayList{"AXX"} << QByteArray("AXX\r\n");
    QTest::newRow("NaN") << QByteArrayList{"NaN"} << QByteArrayList{"NN"} << QByteArray("NN\r\n");
    // A line that loses all its bytes still counts as a line, so its closing CR LF stays in the
    // text.
    QTest::newRow("aaa gives an empty line") << QByteArrayList{"aaa"} << QByteArrayList{""} << QByteArray("\r\n");
    QTest::newRow("n alone") << QByteArrayList{"n", "nnn", "an", "na"} << QByteArrayList{"X", "XXX", "X", "X"}
                             << QByteArray("X\r\nXXX\r\nX\r\nX\r\n");
    QTest::newRow("empty lines stay in place") << QByteArrayList{"", "banana", "", ""} << QByteArrayList{"", "bXX", "", ""}
                                               << QByteArray("\r\nbXX\r\n\r\n\r\n");
    QTest::newRow("everything else unchanged") << QByteArrayList{"\t 0123456789 ,.;:!?-_ AZN XYZ bcdz"}
                                               << QByteArrayList{"\t 0123456789 ,.;:!?-_ AZN XYZ bcdz"}
                                               << QByteArray("\t 0123456789 ,.;:!?-_ AZN XYZ bcdz\r\n");
    // The bytes of a multi-byte UTF-8 character are all 0x80 or above, so none can be taken for a
    // or n. The a after \xB1 is written \x61 because a plain a would be read as one more hex digit
    // of that escape.
    QTest::newRow("multi-byte characters unchanged")
        << QByteArrayList{"\xC3\xB1\xC3\xA1\xE2\x82\xAC\xF0\x9F\x98\x80 ma\xC3\xB1\x61na"}
        << QByteArrayList{"\xC3\xB1\xC3\xA1\xE2\x82\xAC\xF0\x9F\x98\x80 m\xC3\xB1X"}
        << QByteArray("\xC3\xB1\xC3\xA1\xE2\x82\xAC\xF0\x9F\x98\x80 m\xC3\xB1X\r\n");
    QTest::newRow("lone CR and LF copied") << QByteArrayList{"a\rb\nn"} << QByteArrayList{"\rb\nX"} << QByteArray("\rb\nX\r\n");
    // The text ends CR CR LF. Only the second CR belongs to the break, so the line keeps the first
    // one.
    QTest::newRow("CR at a line's end") << QByteArrayList{"x\ra"} << QByteArrayList{"x\r"} << QByteArray("x\r\r\n");
    QTest::newRow("LF at a line's start") << QByteArrayList{"a\nb"} << QByteArrayList{"\nb"} << QByteArray("\nb\r\n");
    // A line holding CR a LF massages to a text holding CR LF: the box splits it there.
    QTest::newRow("CR a LF becomes a break") << QByteArrayList{"x\ra\ny", "z"} << QByteArrayList{"x", "y", "z"}
                                             << QByteArray("x\r\ny\r\nz\r\n");
    // With both a's gone, the line's own text is one CR LF and its closing break is a second,
    // which makes two empty lines out of one.
    QTest::newRow("CR aa LF alone") << QByteArrayList{"\raa\n"} << QByteArrayList{"", ""} << QByteArray("\r\n\r\n");
}

void TestMassage::massaging()
{
    QFETCH(QByteArrayList, source);
    QFETCH(QByteArrayList, dest);
    QFETCH(QByteArray, destBytes);

    const LineStore meSource = storeOfLines(source);
    // Makes sure the setup kept one line per entry; otherwise source.last() below would not be the
    // store's last line.
    QCOMPARE(meSource.Count(), qint64(source.size()));
    LineStore meDest;
    // Both working texts start with content, so the checks at the end show that the pass replaced
    // it.
    LineText sTmp = QByteArray("old");
    LineText sTmp2 = QByteArray("old too");
    rq54::massageLines(meSource, meDest, sTmp, sTmp2);
    QCOMPARE(linesOf(meDest), dest);
    QCOMPARE(meDest.bytes().toByteArray(), destBytes);
    QCOMPARE(sTmp.toByteArray(), source.last());
    // The second working text is the massaged line before the box splits it: for the row "CR aa LF
    // alone" it is CR LF, although the destination then holds two empty lines.
    QCOMPARE(sTmp2.toByteArray(), massagedLine(source.last()));
}

// An empty source still empties the destination, but with no last line to record the working texts
// keep what an earlier pass put there.
void TestMassage::noLinesLeavesTheWorkingTexts()
{
    LineStore meSource;
    LineStore meDest = storeOfLines({"typed by the user"});
    rq54::LineText sTmp = QByteArray("last line of an earlier pass");
    rq54::LineText sTmp2 = QByteArray("its massaged form");
    rq54::massageLines(meSource, meDest, sTmp, sTmp2);
    QCOMPARE(meDest.Count(), qint64(0));
    QVERIFY(meDest.bytes().isEmpty());
    QCOMPARE(sTmp.toByteArray(), QByteArray("last line of an earlier pass"));
    QCOMPARE(sTmp2.toByteArray(), QByteArray("its massaged form"));
}

void TestMassage::destinationIsEmptiedFirst()
{
    const LineStore meSource = storeOfLines({"banana"});
    // Three lines against a result of one, so lines left over from before, or a result added after
    // them, would show in the comparison.
    LineStore meDest = storeOfLines({"typed", "by", "the user"});
    rq54::LineText sTmp, sTmp2;
    rq54::massageLines(meSource, meDest, sTmp, sTmp2);
    QCOMPARE(linesOf(meDest), QByteArrayList{"bXX"});
}

void TestMassage::secondPassGivesTheSameLines()
{
    const LineStore meSource = storeOfLines({"banana", "Anna", "", "NaN"});
    LineStore meDest;
    rq54::LineText sTmp, sTmp2;
    rq54::massageLines(meSource, meDest, sTmp, sTmp2);
    const QByteArrayList first = linesOf(meDest);
    rq54::massageLines(meSource, meDest, sTmp, sTmp2);
    QCOMPARE(linesOf(meDest), first);
    // Four lines and not eight: the second pass replaces the first one's result. The empty line in
    // the middle is counted too.
    QCOMPARE(meDest.Count(), qint64(4));
    QCOMPARE(sTmp.toByteArray(), QByteArray("NaN"));
    QCOMPARE(sTmp2.toByteArray(), QByteArray("NN"));
}

// A pass writes into the destination's old buffer where nothing else holds it: texts larger,
// smaller and much smaller than the last come out right, and what others still hold of the old
// text (a copy of the store, a huge line kept beside it) stays as it was.
void TestMassage::passesIntoTheSameBoxKeepWhatOthersHold()
{
    // 21000 bytes, which massage to 12000, since each "banana " becomes "bXX ".
    const QByteArray huge = QByteArray("banana ").repeated(3000);
    LineStore meDest;
    rq54::LineText sTmp, sTmp2;
    // The huge line's massaged form goes from 12000 bytes to 12001, then 11999. After that the
    // whole box shrinks to a single x, and at last it grows back, so the old buffer is in turn a
    // little too small, large enough and far too large.
    for (const QByteArrayList &lines : {QByteArrayList{"plan", huge}, QByteArrayList{"plan", huge + "n"},
                                        QByteArrayList{"Anna", huge.left(huge.size() - 1)}, QByteArrayList{"x"},
                                        QByteArrayList{"nan", huge}}) {
        const LineStore meSource = storeOfLines(lines);
        // Both the copy and the kept line are taken before the pass, so they hold the old text
        // while the pass runs. Their expected contents are saved as separate byte arrays to
        // compare with afterwards.
        const LineStore copy = meDest;
        const QByteArrayList copied = linesOf(copy);
        const rq54::LineText kept = meDest.Count() > 1 ? meDest.lineText(1) : rq54::LineText();
        const QByteArray keptBytes = kept.toByteArray();
        rq54::massageLines(meSource, meDest, sTmp, sTmp2);
        QByteArrayList expected;
        for (const QByteArray &line : lines)
            expected << massagedLine(line);
        QCOMPARE(linesOf(meDest), expected);
        QCOMPARE(sTmp2.toByteArray(), expected.constLast());
        QCOMPARE(linesOf(copy), copied);
        QCOMPARE(kept.toByteArray(), keptBytes);
        // Nothing else holding it now, the next pass may take this one's buffer.
    }
    // No copy of the store and no kept line is alive in these rounds, unlike above; only the
    // working texts remain from the pass before. The second round repeats the same source, so its
    // result has the same size as the one it replaces.
    for (int round = 0; round < 2; ++round) {
        const LineStore meSource = storeOfLines({"banana", huge});
        rq54::massageLines(meSource, meDest, sTmp, sTmp2);
        QCOMPARE(linesOf(meDest), (QByteArrayList{"bXX", massagedLine(huge)}));
    }
}

void TestMassage::manyLines()
{
    LineStore meSource;
    for (int i = 0; i < 70000; ++i)
        meSource.Add(i % 3 == 0 ? QByteArray() : "banana " + QByteArray::number(i));
    LineStore meDest;
    rq54::LineText sTmp, sTmp2;
    rq54::massageLines(meSource, meDest, sTmp, sTmp2);
    QCOMPARE(meDest.Count(), qint64(70000));
    QCOMPARE(meDest[0].toByteArray(), QByteArray());
    QCOMPARE(meDest[1].toByteArray(), QByteArray("bXX 1"));
    QCOMPARE(meDest[69998].toByteArray(), QByteArray("bXX 69998"));
    QCOMPARE(meDest[69999].toByteArray(), QByteArray());
    QCOMPARE(sTmp.toByteArray(), QByteArray());
    QCOMPARE(sTmp2.toByteArray(), QByteArray());
}

void TestMassage::longLine()
{
    // 23333 times "ban" is 69999 bytes, and the extra n makes 70000. Each "ban" gives "bX" and the
    // last n one more X, so the result has 46667 bytes and ends in "bXX".
    const QByteArray line = QByteArray("ban").repeated(70000 / 3) + "n";
    QCOMPARE(line.size(), qsizetype(70000));
    const LineStore meSource = storeOfLines({line});
    LineStore meDest;
    rq54::LineText sTmp, sTmp2;
    rq54::massageLines(meSource, meDest, sTmp, sTmp2);
    QCOMPARE(meDest.Count(), qint64(1));
    const QByteArray expected = QByteArray("bX").repeated(70000 / 3) + "X";
    QCOMPARE(meDest[0].size(), expected.size());
    QCOMPARE(meDest[0].toByteArray(), expected);
    QVERIFY(meDest[0].toByteArray().endsWith("bXX"));
    QCOMPARE(sTmp.toByteArray(), line);
    QCOMPARE(sTmp2.toByteArray(), expected);
}

void TestMassage::sameStoreAsBoth()
{
    // Emptying the destination empties the source too, as in the line-by-line pass: nothing is left.
    LineStore store = storeOfLines({"banana"});
    // With the store emptied there is no last line, so the text set here must survive the pass.
    LineText sTmp = QByteArray("s"), sTmp2 = QByteArray("s2");
    rq54::massageLines(store, store, sTmp, sTmp2);
    QCOMPARE(store.Count(), qint64(0));
    QCOMPARE(sTmp.toByteArray(), QByteArray("s"));
}

void TestMassage::passAgreesWithTheLineByLinePass()
{
    // Random texts of the bytes that matter, checked against the line-by-line loop: loaded (so
    // well-formed) and, every other round, typed in as they are, pieces of characters included,
    // which the massage can join into whole ones ("\xC3a\xA9") and so change their units.
    QRandomGenerator rng(11);
    for (int round = 0; round < 500; ++round) {
        QByteArray file;
        // The first 450 rounds stay below 60 bytes, where breaks and dropped letters crowd
        // together; the last 50 go up to 4999 bytes.
        const int len = int(rng.bounded(round < 450 ? 60 : 5000));
        static const char bytes[] = "aannx\r\n\r\nA\xC3\xA9\xF0\x9F\x98\x80";
        // One less than sizeof keeps the literal's terminating NUL out of the draw.
        for (int i = 0; i < len; ++i)
            file += bytes[rng.bounded(int(sizeof bytes) - 1)];
        LineStore meSource;
        if (round % 2)
            meSource.replace({0, 0}, {0, 0}, file);
        else
            meSource.setFileBytes(file);
        LineStore fast, slow;
        LineText sTmp, sTmp2;
        QByteArray refTmp, refTmp2;
        rq54::massageLines(meSource, fast, sTmp, sTmp2);
        referencePass(meSource, slow, refTmp, refTmp2);
        QCOMPARE(linesOf(fast), linesOf(slow));
        QCOMPARE(fast.bytes().toByteArray(), slow.bytes().toByteArray());
        // Checked apart from the bytes because it would not show there: a size carried over from
        // the source, and not worked out for the joined characters, would pass the two comparisons
        // above.
        QCOMPARE(fast.utf16Size(), slow.utf16Size());
        QCOMPARE(sTmp.toByteArray(), refTmp);
        QCOMPARE(sTmp2.toByteArray(), refTmp2);
    }
}

void TestMassage::hugeLastLineIsSharedNotCopied()
{
    // The working texts of a huge last line share the stores' buffers, and stay what the pass
    // left whatever happens to the stores after it.
    const QByteArray line = QByteArray("banana ").repeated(40000);
    LineStore meSource = storeOfLines({"first", line});
    LineStore meDest;
    LineText sTmp, sTmp2;
    rq54::massageLines(meSource, meDest, sTmp, sTmp2);
    QVERIFY(sTmp.isShared());
    QVERIFY(sTmp2.isShared());
    const QByteArray massaged = massagedLine(line);
    QCOMPARE(sTmp.toByteArray(), line);
    QCOMPARE(sTmp2.toByteArray(), massaged);
    meDest.replace({1, 0}, {1, 3}, "typed");
    meSource.setFileBytes("reloaded");
    QCOMPARE(sTmp.toByteArray(), line);
    QCOMPARE(sTmp2.toByteArray(), massaged);
    meDest.Clear();
    meSource.Clear();
    QCOMPARE(sTmp.toByteArray(), line);
    QCOMPARE(sTmp2.toByteArray(), massaged);
    // A short last line is a copy of its own.
    rq54::massageLines(storeOfLines({line, "banana"}), meDest, sTmp, sTmp2);
    // The huge line is still in the source here, but it is not the last one: only the last line's
    // length matters.
    QVERIFY(!sTmp.isShared());
    QVERIFY(!sTmp2.isShared());
    QCOMPARE(sTmp2.toByteArray(), QByteArray("bXX"));
}

void TestMassage::textWithNothingToMassageIsShared()
{
    LineStore meSource = storeOfLines({"", "", "xyz", ""});
    LineStore meDest = storeOfLines({"typed"});
    LineText sTmp, sTmp2;
    rq54::massageLines(meSource, meDest, sTmp, sTmp2);
    QCOMPARE(linesOf(meDest), linesOf(meSource));
    // Equal pointers prove that the two stores use one buffer; equal lines alone would also pass
    // with a copy.
    QCOMPARE(meDest.bytes().data(), meSource.bytes().data());
    QVERIFY(meDest.isMassageOf(meSource));
    // An edit of either box is its own.
    meDest.replace({2, 0}, {2, 1}, "X");
    QCOMPARE(linesOf(meSource), (QByteArrayList{"", "", "xyz", ""}));
    QCOMPARE(linesOf(meDest), (QByteArrayList{"", "", "Xyz", ""}));
    // The edit ends the relation, although the source itself did not change.
    QVERIFY(!meDest.isMassageOf(meSource));
}

void TestMassage::passCompletesOrLeavesTheDestinationEmpty_data()
{
    // Each row takes the pass through another kind of result: an ordinary text, one that gains a
    // line by a joined break, one shared with the source, and one whose last line the working
    // texts share.
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("short lines") << QByteArray("banana\r\nAnna\r\n\r\nNaN\r\n").repeated(50);
    QTest::newRow("CR a LF splits") << QByteArray("x\ra\ny\r\nz");
    QTest::newRow("nothing to massage") << QByteArray("xyz\r\n\r\n").repeated(30);
    QTest::newRow("huge last line") << "first\r\n" + QByteArray("banana ").repeated(20000);
}

// The pass under a failure of each of its allocations in turn: either it completes, or the
// destination is empty, the source untouched and the working texts empty (never half made).
void TestMassage::passCompletesOrLeavesTheDestinationEmpty()
{
    QFETCH(QByteArray, file);
    LineStore meSource;
    meSource.setFileBytes(file);
    const QByteArray sourceBytes = meSource.bytes().toByteArray();
    // The expected result is made once, before the failures are armed, so the reference pass runs
    // undisturbed.
    LineStore expected;
    QByteArray refTmp, refTmp2;
    referencePass(meSource, expected, refTmp, refTmp2);

    allocfail::EachAllocation each;
    while (each.next()) {
        // A fresh destination and fresh working texts for each run, since a failed pass empties
        // them. They start with content, so finding them empty shows that the pass did it.
        LineStore meDest;
        meDest.setFileBytes("typed by the user");
        LineText sTmp = QByteArray("earlier");
        LineText sTmp2 = QByteArray("earlier too");
        bool failed = false;
        try {
            // Declared inside the try block so that it ends with the block. When the pass throws,
            // it is destroyed before the handler runs, and the checks there and below can allocate
            // normally.
            const allocfail::Failing failing = each.failing();
            rq54::massageLines(meSource, meDest, sTmp, sTmp2);
        } catch (const rq54::CopyError &e) {
            failed = true;
            QCOMPARE(e.message(), QStringLiteral("Out of memory"));
        }
        QCOMPARE(meSource.bytes().toByteArray(), sourceBytes);
        if (failed) {
            QCOMPARE(meDest.Count(), qint64(0));
            QVERIFY(meDest.bytes().isEmpty());
            QVERIFY(sTmp.isEmpty());
            QVERIFY(sTmp2.isEmpty());
        } else {
            QCOMPARE(linesOf(meDest), linesOf(expected));
            QCOMPARE(sTmp.toByteArray(), refTmp);
            QCOMPARE(sTmp2.toByteArray(), refTmp2);
        }
    }
    // Guards the test itself: a loop that ended after one run could not have shown both a failed
    // pass and a completed one.
    QVERIFY(each.runs() > 1);
}

void TestMassage::failedLoadLeavesBothBoxes_data()
{
    // The typed column says whether the destination box is edited between the two loads, so that
    // it no longer matches the source's massage.
    QTest::addColumn<bool>("typed");
    QTest::addColumn<QByteArray>("file");
    // Untouched since the pass, the destination box is let go during the read and made again.
    QTest::newRow("destination as the pass left it") << false << QByteArray("banana\r\nAnna");
    QTest::newRow("nothing to massage, shared") << false << QByteArray("xyz\r\n\r\n");
    QTest::newRow("huge last line") << false << QByteArray("banana ").repeated(20000);
    QTest::newRow("typed into the destination") << true << QByteArray("banana\r\nAnna");
}

void TestMassage::failedLoadLeavesBothBoxes()
{
    QFETCH(bool, typed);
    QFETCH(QByteArray, file);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("source.txt"));
    const QString dest = dir.filePath(QStringLiteral("dest.txt"));
    QVERIFY(testsupport::writeFile(source, file));

    LineStore meSource, meDest;
    LineText sTmp, sTmp2;
    rq54::loadMassageSave(meSource, meDest, rq54::FilePath::fromString(source), rq54::FilePath::fromString(dest), sTmp, sTmp2);
    if (typed)
        meDest.replace({0, 0}, {0, 0}, "typed ");
    const QByteArrayList sourceLines = linesOf(meSource);
    const QByteArrayList destLines = linesOf(meDest);
    const QByteArray tmp = sTmp.toByteArray(), tmp2 = sTmp2.toByteArray();
    // The file holds what the first load wrote. Text typed after that is only in the box, so the
    // box and the file are saved and compared separately.
    const QByteArray written = testsupport::readFile(dest);

    // With the source gone the second call fails when it opens the file. If it did not throw,
    // message would stay empty and the first check below would fail.
    QVERIFY(QFile::remove(source));
    QString message;
    try {
        rq54::loadMassageSave(meSource, meDest, rq54::FilePath::fromString(source), rq54::FilePath::fromString(dest), sTmp, sTmp2);
    } catch (const rq54::CopyError &e) {
        message = e.message();
    }
    QCOMPARE(message, QStringLiteral("Unable to open file \"%1\"").arg(source));
    QCOMPARE(linesOf(meSource), sourceLines);
    QCOMPARE(linesOf(meDest), destLines);
    QCOMPARE(sTmp.toByteArray(), tmp);
    QCOMPARE(sTmp2.toByteArray(), tmp2);
    QCOMPARE(testsupport::readFile(dest), written);
    // Restoring the lines is not enough: a box that matched the source before the failed load must
    // still be known as its massage, and an edited one must not become so.
    QCOMPARE(meDest.isMassageOf(meSource), !typed);
}

namespace {

// A source held in memory, read in reads of at most `most` bytes (a file gives less than asked
// now and then too); throws "Stream read error" once `failAt` bytes have been given, if set.
struct MemorySource
{
    QByteArray bytes;
    // The default is far above the sizes used in these tests, so reads are limited only by the
    // capacity asked for.
    qsizetype most = 1 << 30;
    // Negative means that no read fails. Zero is a real value: the very first read throws.
    qsizetype failAt = -1;
    // How many bytes have been given so far, which is both the read position and the measure for
    // failAt.
    qsizetype at = 0;
    qsizetype operator()(char *to, qsizetype capacity)
    {
        // Tested before reading, so the bytes up to failAt are delivered first. With failAt at 99
        // and reads of 64, the calls give 64, then 35, and the third throws.
        if (failAt >= 0 && at >= failAt)
            throw rq54::CopyError::streamRead(EIO);
        // Once all the bytes are given this is 0, which tells the reader that the text has ended.
        qsizetype n = std::min({capacity, most, bytes.size() - at});
        if (failAt >= 0)
            n = std::min(n, failAt - at);
        std::memcpy(to, bytes.constData() + at, std::size_t(n));
        at += n;
        return n;
    }
};

QByteArray storeBytes(const LineStore &store)
{
    return store.bytes().toByteArray();
}

} // namespace

void TestMassage::reloadIsComparedAsItIsRead_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    const QByteArray text = "banana\r\nAnna\r\nplan a canal\r\n";
    QTest::newRow("unchanged") << text << text;
    // The store closes its last line with a break the file does not have, so a comparison of the
    // plain bytes would find a difference that is not there.
    QTest::newRow("unchanged, the store's closing break") << QByteArray("x\r\ny") << QByteArray("x\r\ny");
    QTest::newRow("unchanged, a lone CR at the end") << QByteArray("nx\r") << QByteArray("nx\r");
    QTest::newRow("unchanged, characters across pieces") << QByteArray("\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80 n")
                                                        << QByteArray("\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80 n");
    QTest::newRow("unchanged, malformed bytes") << QByteArray("caf\xE9 \xF0\x9F\x98 ok") << QByteArray("caf\xE9 \xF0\x9F\x98 ok");
    // Only the text before the NUL counts, so both sides are "abc", whatever the length and
    // content of the rest.
    QTest::newRow("unchanged, what follows a NUL differs") << RQ54_BYTES("abc\0zzz") << RQ54_BYTES("abc\0yyyy");
    QTest::newRow("unchanged in text, not in bytes") << QByteArray("caf\xE9") << QByteArray("caf\xFF");
    QTest::newRow("changed at the start") << text << "B" + text.mid(1);
    QTest::newRow("changed in the middle") << text << QByteArray(text).replace("Anna", "Anne");
    // Cuts the last letter and its break, then puts X and the break back, so the length is the
    // same and the only difference is three bytes before the end.
    QTest::newRow("changed at the end") << text << text.left(text.size() - 3) + "X\r\n";
    QTest::newRow("longer") << text << text + "more";
    QTest::newRow("shorter") << text << text.left(text.size() - 5);
    QTest::newRow("shorter by a break") << QByteArray("x\r\n\r\n") << QByteArray("x\r\n");
    QTest::newRow("a character completed") << QByteArray("caf\xC3") << QByteArray("caf\xC3\xA9");
    // The NUL takes the place of the second letter of "Anna", so the text that remains is "banana"
    // and a line with just A.
    QTest::newRow("cut by a NUL") << text << text.left(9) + '\0' + text.mid(10);
    QTest::newRow("emptied") << text << QByteArray();
    QTest::newRow("from empty") << QByteArray() << text;
    // Both texts have 21000 bytes and differ only in the last one, so the whole line compares
    // equal up to there.
    QTest::newRow("long line, changed near its end") << QByteArray("banana ").repeated(3000)
                                                    << QByteArray("banana ").repeated(2999) + "bananas";
}

// Whatever the pieces, the store ends as a whole load leaves it; the same text leaves it as it
// was (its revision and its buffer), and only a difference lets the caller free memory first.
void TestMassage::reloadIsComparedAsItIsRead()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    LineStore expected;
    expected.setFileBytes(after);
    // The small sizes cut line breaks and multi-byte characters across pieces; the largest takes
    // each row's text in one piece.
    for (const qsizetype pieceSize : {1, 2, 3, 4, 7, 64, 1 << 20}) {
        // A size of -1 stands for a source whose length is not known beforehand.
        for (const bool hinted : {true, false}) {
            LineStore store;
            store.setFileBytes(before);
            // Worked out from two whole loads, not taken from the row's name, so malformed bytes,
            // NULs and the closing break are judged as the store keeps them.
            const bool same = storeBytes(store) == storeBytes(expected);
            const quint64 revision = store.revision();
            const char *const buffer = store.bytes().data();
            // For odd piece sizes the source also gives at most 5 bytes a read, so a piece of 7
            // cannot be filled by one read; for even sizes it gives as much as is asked.
            MemorySource source{after, pieceSize % 2 ? 5 : 1 << 30};
            int toldOfChange = 0;
            const bool changed = rq54::loadFromReader(store, std::ref(source), hinted ? after.size() : -1, pieceSize,
                                                      [&] { ++toldOfChange; });
            QCOMPARE(storeBytes(store), storeBytes(expected));
            QCOMPARE(changed, !same);
            if (same) {
                QCOMPARE(store.revision(), revision);
                // The same address as before means that the text was not built again and swapped
                // in.
                QCOMPARE(store.bytes().data(), buffer);
                QCOMPARE(toldOfChange, 0);
            } else {
                // Told once, however many pieces follow the first difference.
                QCOMPARE(toldOfChange, before.isEmpty() && after.isEmpty() ? 0 : 1);
            }
            QCOMPARE(store.longestLine(), expected.longestLine());
            QCOMPARE(store.utf16Size(), expected.utf16Size());
        }
    }
}

// A read that fails, before or after the text turned out to differ, leaves the store as it was.
void TestMassage::readErrorMidwayLeavesTheStore()
{
    QByteArray text;
    for (int i = 0; i < 300; ++i)
        text += "line " + QByteArray::number(i) + " of banana\r\n";
    // Only byte 100 differs. Failing at 99 or earlier stops before the difference is read, and
    // failing at 101 stops right after it.
    const QByteArray changedAt100 = text.left(100) + 'X' + text.mid(101);
    for (const QByteArray &after : {text, changedAt100, text + "more"}) {
        // The text has 5890 bytes, so 2000 fails well inside it. The last two values fail one byte
        // before its end and exactly at it; for the longer text the latter comes before "more" is
        // read.
        for (const qsizetype failAt : {0, 1, 99, 101, 2000, int(text.size()) - 1, int(text.size())}) {
            LineStore store;
            store.setFileBytes(text);
            const quint64 revision = store.revision();
            MemorySource source{after, 1 << 30, failAt};
            QString message;
            try {
                rq54::loadFromReader(store, std::ref(source), after.size(), 64);
            } catch (const rq54::CopyError &e) {
                message = e.message();
            }
            // Failing at the end too: the read that would have told the end is what fails.
            QCOMPARE(message, QStringLiteral("Stream read error"));
            QCOMPARE(storeBytes(store), text);
            QCOMPARE(store.revision(), revision);
        }
    }
}

void TestMassage::allocationFailureMidwayLeavesTheStore_data()
{
    QTest::addColumn<QByteArray>("after");
    QByteArray text;
    // Must build the same text as the test below, or the row "unchanged" would no longer be
    // unchanged.
    for (int i = 0; i < 300; ++i)
        text += "line " + QByteArray::number(i) + " of banana\r\n";
    QTest::newRow("unchanged") << text;
    // The first 4000 of 5890 bytes compare equal, so the store has to be left or restored with
    // most of the text already read.
    QTest::newRow("changed in the middle") << text.left(4000) + "Anna" + text.mid(4000);
}

// Each allocation of a compared reload failing in turn: it completes, or the store is as it was.
void TestMassage::allocationFailureMidwayLeavesTheStore()
{
    QFETCH(QByteArray, after);
    QByteArray text;
    for (int i = 0; i < 300; ++i)
        text += "line " + QByteArray::number(i) + " of banana\r\n";
    LineStore expected;
    expected.setFileBytes(after);
    allocfail::EachAllocation each;
    while (each.next()) {
        LineStore store;
        store.setFileBytes(text);
        const quint64 revision = store.revision();
        MemorySource source{after, 700};
        bool failed = false;
        try {
            const allocfail::Failing failing = each.failing();
            rq54::loadFromReader(store, std::ref(source), after.size(), 256);
        } catch (const rq54::CopyError &e) {
            failed = true;
            QCOMPARE(e.message(), QStringLiteral("Out of memory"));
        }
        // Unlike a failed pass, which empties its destination, a failed reload must keep the old
        // text and its revision.
        if (failed) {
            QCOMPARE(storeBytes(store), text);
            QCOMPARE(store.revision(), revision);
        } else {
            QCOMPARE(storeBytes(store), storeBytes(expected));
        }
    }
    QVERIFY(each.runs() > 1);
}

void TestMassage::secondPressOfTheSameSource_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("something to massage") << QByteArray("banana\r\nAnna");
    QTest::newRow("nothing to massage, shared") << QByteArray("xyz\r\n\r\n");
}

// Pressed again on the same file, "Do it" keeps both boxes as they are, the working texts too,
// and still writes the destination file; a source that cannot be read keeps them as well.
void TestMassage::secondPressOfTheSameSource()
{
    QFETCH(QByteArray, file);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("source.txt"));
    const QString dest = dir.filePath(QStringLiteral("dest.txt"));
    QVERIFY(testsupport::writeFile(source, file));
    LineStore meSource, meDest;
    LineText sTmp, sTmp2;
    // The source path is a parameter so that the same boxes can later be pressed with a file that
    // fails to read.
    auto press = [&](const QString &from) {
        rq54::loadMassageSave(meSource, meDest, rq54::FilePath::fromString(from), rq54::FilePath::fromString(dest), sTmp, sTmp2);
    };
    press(source);
    const QByteArray written = testsupport::readFile(dest);
    const quint64 sourceRevision = meSource.revision(), destRevision = meDest.revision();
    const QByteArray tmp = sTmp.toByteArray(), tmp2 = sTmp2.toByteArray();

    // Removed so that the second press can only pass by writing the file again, although neither
    // box changes.
    QVERIFY(QFile::remove(dest));
    press(source);
    QCOMPARE(testsupport::readFile(dest), written);
    QCOMPARE(meSource.revision(), sourceRevision);
    QCOMPARE(meDest.revision(), destRevision);
    QCOMPARE(sTmp.toByteArray(), tmp);
    QCOMPARE(sTmp2.toByteArray(), tmp2);

    // The file opens but its first read fails: nothing differed yet, nothing was let go.
    QString message;
    try {
        // On Linux this file can be opened, but reading from its start fails because nothing is
        // mapped at address 0. That reaches the read error, where a missing file would fail on
        // opening.
        press(QStringLiteral("/proc/self/mem"));
    } catch (const rq54::CopyError &e) {
        message = e.message();
    }
    QCOMPARE(message, QStringLiteral("Stream read error"));
    QCOMPARE(meDest.revision(), destRevision);
    QVERIFY(meDest.isMassageOf(meSource));
    // The destination box's text was written while the file was compared: undone, the
    // destination as it was and nothing left beside it.
    QCOMPARE(testsupport::readFile(dest), written);
    // The hidden and system filters are there to catch a temporary file left beside the
    // destination. The list is sorted by name, so the order given here matters.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), (QStringList{QStringLiteral("dest.txt"), QStringLiteral("source.txt")}));

    // A changed file: the destination box is made again from it.
    QVERIFY(testsupport::writeFile(source, "nan\r\n" + file));
    press(source);
    QCOMPARE(linesOf(meDest).constFirst(), QByteArray("XX"));
    // "nan" becomes "XX" and the rest of the file is the old one, so the old output follows
    // unchanged. The last line is the same too, which is why the second working text matches the
    // earlier one.
    QCOMPARE(testsupport::readFile(dest), "XX\r\n" + written);
    QVERIFY(meDest.isMassageOf(meSource));
    QCOMPARE(sTmp2.toByteArray(), tmp2);
}

// The unchanged source is not made again, but an edited destination box is: the press shows and
// writes the source's massage, not the edit.
void TestMassage::secondPressAfterTheDestinationWasEdited()
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("source.txt"));
    const QString dest = dir.filePath(QStringLiteral("dest.txt"));
    QVERIFY(testsupport::writeFile(source, "banana\r\nline two\r\n"));
    LineStore meSource, meDest;
    LineText sTmp, sTmp2;
    auto press = [&] {
        rq54::loadMassageSave(meSource, meDest, rq54::FilePath::fromString(source), rq54::FilePath::fromString(dest), sTmp, sTmp2);
    };
    press();
    const quint64 sourceRevision = meSource.revision();
    // Only the destination changes, so the source keeps its revision while the boxes no longer
    // belong together. The next press has to notice that without any change in the file.
    meDest.replace({0, 0}, {0, 0}, "edited ");
    QVERIFY(!meDest.isMassageOf(meSource));
    press();
    QCOMPARE(meSource.revision(), sourceRevision);
    QCOMPARE(linesOf(meDest), (QByteArrayList{"bXX", "liXe two"}));
    QCOMPARE(testsupport::readFile(dest), QByteArray("bXX\r\nliXe two\r\n"));
    QVERIFY(meDest.isMassageOf(meSource));
}

void TestMassage::kernelsAgree_data()
{
    // The numbers are the flavours of randomBytes, and they also give each row its own seed.
    QTest::addColumn<int>("flavour");
    QTest::newRow("every byte value") << 0;
    QTest::newRow("mostly a and n") << 1;
    QTest::newRow("all a") << 2;
    QTest::newRow("no a") << 3;
}

void TestMassage::kernelsAgree()
{
    QFETCH(int, flavour);
    QRandomGenerator rng(quint32(flavour) + 100);
    // The room a kernel may use beyond the input's length. Each output buffer here is n plus this
    // many bytes, even though the result itself is not longer than n.
    const std::size_t slack = rq54::kernels::kMassageSlack;
    const QByteArray sentinel(64, '\x5A');
    // Every length up to a few vector blocks, at every alignment of input and output.
    for (qsizetype n = 0; n <= 200; ++n) {
        // The 64 extra bytes leave n readable bytes after even the largest offset, 63.
        const QByteArray input = randomBytes(rng, n + 64, flavour);
        // Up to 69 bytes all 64 offsets are tried; above that only every seventh, ten in all, to
        // keep the run short.
        for (int inOffset = 0; inOffset < 64; inOffset += (n < 70 ? 1 : 7)) {
            const char *in = input.constData() + inOffset;
            QByteArray expected(n + qsizetype(slack), '\0');
            const std::size_t m = rq54::kernels::detail::massageScalar(in, std::size_t(n), expected.data());
            // The scalar kernel is first checked against the plain loop, and only then serves as
            // the reference for the others.
            QCOMPARE(QByteArray(expected.constData(), qsizetype(m)), massagedLine(QByteArray(in, n)));
            for (Isa isa : rq54::kernels::availableIsas()) {
                // Mixes input and output offsets so that they do not move together: an input
                // offset of 5 gives 35 % 32, so 3. As 7 and 32 share no factor, going through all
                // input offsets reaches all 32 output offsets.
                const int outOffset = (inOffset * 7) % 32;
                QByteArray out(outOffset + n + qsizetype(slack), '\0');
                // The marker starts exactly where the allowed room ends, so one byte written too
                // far changes it.
                out += sentinel;
                const std::size_t got = rq54::kernels::massage(in, std::size_t(n), out.data() + outOffset, isa);
                QCOMPARE(got, m);
                QCOMPARE(QByteArray(out.constData() + outOffset, qsizetype(got)), QByteArray(expected.constData(), qsizetype(m)));
                QCOMPARE(out.right(sentinel.size()), sentinel); // nothing written past the room it was given
            }
        }
    }
    // And a large buffer.
    const QByteArray big = randomBytes(rng, 1 << 20, flavour);
    QByteArray reference(big.size() + qsizetype(slack), Qt::Uninitialized);
    // The kernel fills the array and returns the length of the result, and the resize then cuts
    // the unused, uninitialized rest so that whole arrays can be compared.
    reference.resize(qsizetype(rq54::kernels::detail::massageScalar(big.constData(), size_t(big.size()), reference.data())));
    for (Isa isa : rq54::kernels::availableIsas()) {
        QByteArray out(big.size() + qsizetype(slack), Qt::Uninitialized);
        out.resize(qsizetype(rq54::kernels::massage(big.constData(), size_t(big.size()), out.data(), isa)));
        QCOMPARE(out, reference);
    }
}

void TestMassage::lineBreakKernelsAgree()
{
    QRandomGenerator rng(5);
    for (int round = 0; round < 3000; ++round) {
        const qsizetype n = qsizetype(rng.bounded(round < 2500 ? 150 : 5000));
        QByteArray text(n, Qt::Uninitialized);
        for (char &c : text)
            c = "\r\n\r\nx\r"[rng.bounded(6)];
        // Both ends can fall anywhere, between a CR and its LF as well, and the range can be
        // empty.
        const size_t from = n ? size_t(rng.bounded(int(n) + 1)) : 0;
        const size_t to = from + size_t(rng.bounded(int(n - qsizetype(from)) + 1));
        std::vector<qint64> expected;
        // A break belongs to the range that holds its LF, even if the CR lies just before it. In
        // "x\r\ny" the range from 2 to 3 counts one break, with the next line starting at 3.
        // Starting at 1 or later keeps the look at the byte before inside the text.
        for (size_t i = std::max<size_t>(from, 1); i < to; ++i)
            if (text[qsizetype(i)] == '\n' && text[qsizetype(i) - 1] == '\r')
                expected.push_back(qint64(i) + 1);
        for (Isa isa : rq54::kernels::availableIsas()) {
            QCOMPARE(rq54::kernels::countLineBreaks(text.constData(), from, to, isa), expected.size());
            // The -1 stands for starts already in the list: the kernel must add after them. It is
            // taken off again before the comparison, so a kernel that cleared the list would lose
            // a real start here and fail.
            std::vector<qint64> got{-1};
            got.reserve(expected.size() + 1);
            rq54::kernels::appendLineStarts(text.constData(), from, to, got, isa);
            got.erase(got.begin());
            QCOMPARE(got, expected);
        }
    }
}

// Runs the tests with a core application only, so no display is needed. The moc file has to be
// included after the class because the class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestMassage)
#include "tst_massage.moc"
