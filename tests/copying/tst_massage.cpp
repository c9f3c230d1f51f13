// SPDX-License-Identifier: MIT
// The massaging pass and the byte kernels it runs on.

#include "allocfail.h"
#include "copyerror.h"
#include "copying.h"
#include "kernels.h"
#include "testsupport.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <new>

using rq54::LineStore;
using rq54::LineText;
using rq54::kernels::Isa;
using testsupport::linesOf;

namespace {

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

void referencePass(const LineStore &meSource, LineStore &meDest, QByteArray &sTmp, QByteArray &sTmp2)
{
    meDest.Clear();
    const qint64 count = meSource.Count();
    for (qint64 wWhatLine = 0; wWhatLine < count; ++wWhatLine) {
        sTmp = meSource[wWhatLine].toByteArray();
        sTmp2 = massagedLine(sTmp);
        meDest.Add(sTmp2);
    }
}

QByteArray randomBytes(QRandomGenerator &rng, qsizetype n, int flavour)
{
    QByteArray s(n, Qt::Uninitialized);
    for (char &c : s) {
        switch (flavour) {
        case 0: // every byte value alike
            c = char(rng.bounded(256));
            break;
        case 1: // mostly a and n
            c = "aanaxnA\r\n\x80"[rng.bounded(10)];
            break;
        case 2: // all a
            c = 'a';
            break;
        default: // no a at all
            c = char(rng.bounded(256));
            if (c == 'a')
                c = 'b';
            break;
        }
    }
    return s;
}

} // namespace

class TestMassage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void massaging_data();
    void massaging();
    void noLinesLeavesTheWorkingTexts();
    void destinationIsEmptiedFirst();
    void secondPassGivesTheSameLines();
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
    void kernelsAgree_data();
    void kernelsAgree();
    void lineBreakKernelsAgree();
};

void TestMassage::massaging_data()
{
    QTest::addColumn<QByteArrayList>("source");
    QTest::addColumn<QByteArrayList>("dest");
    QTest::addColumn<QByteArray>("destBytes");

    QTest::newRow("banana") << QByteArrayList{"banana"} << QByteArrayList{"bXX"} << QByteArray("bXX\r\n");
    QTest::newRow("Anna") << QByteArrayList{"Anna"} << QByteArrayList{"AXX"} << QByteArray("AXX\r\n");
    QTest::newRow("NaN") << QByteArrayList{"NaN"} << QByteArrayList{"NN"} << QByteArray("NN\r\n");
    QTest::newRow("aaa gives an empty line") << QByteArrayList{"aaa"} << QByteArrayList{""} << QByteArray("\r\n");
    QTest::newRow("n alone") << QByteArrayList{"n", "nnn", "an", "na"} << QByteArrayList{"X", "XXX", "X", "X"}
                             << QByteArray("X\r\nXXX\r\nX\r\nX\r\n");
    QTest::newRow("empty lines stay in place") << QByteArrayList{"", "banana", "", ""} << QByteArrayList{"", "bXX", "", ""}
                                               << QByteArray("\r\nbXX\r\n\r\n\r\n");
    QTest::newRow("everything else unchanged") << QByteArrayList{"\t 0123456789 ,.;:!?-_ AZN XYZ bcdz"}
                                               << QByteArrayList{"\t 0123456789 ,.;:!?-_ AZN XYZ bcdz"}
                                               << QByteArray("\t 0123456789 ,.;:!?-_ AZN XYZ bcdz\r\n");
    QTest::newRow("multi-byte characters unchanged")
        << QByteArrayList{"\xC3\xB1\xC3\xA1\xE2\x82\xAC\xF0\x9F\x98\x80 ma\xC3\xB1\x61na"}
        << QByteArrayList{"\xC3\xB1\xC3\xA1\xE2\x82\xAC\xF0\x9F\x98\x80 m\xC3\xB1X"}
        << QByteArray("\xC3\xB1\xC3\xA1\xE2\x82\xAC\xF0\x9F\x98\x80 m\xC3\xB1X\r\n");
    QTest::newRow("lone CR and LF copied") << QByteArrayList{"a\rb\nn"} << QByteArrayList{"\rb\nX"} << QByteArray("\rb\nX\r\n");
    QTest::newRow("CR at a line's end") << QByteArrayList{"x\ra"} << QByteArrayList{"x\r"} << QByteArray("x\r\r\n");
    QTest::newRow("LF at a line's start") << QByteArrayList{"a\nb"} << QByteArrayList{"\nb"} << QByteArray("\nb\r\n");
    // A line holding CR a LF massages to a text holding CR LF: the box splits it there.
    QTest::newRow("CR a LF becomes a break") << QByteArrayList{"x\ra\ny", "z"} << QByteArrayList{"x", "y", "z"}
                                             << QByteArray("x\r\ny\r\nz\r\n");
    QTest::newRow("CR aa LF alone") << QByteArrayList{"\raa\n"} << QByteArrayList{"", ""} << QByteArray("\r\n\r\n");
}

void TestMassage::massaging()
{
    QFETCH(QByteArrayList, source);
    QFETCH(QByteArrayList, dest);
    QFETCH(QByteArray, destBytes);

    const LineStore meSource = storeOfLines(source);
    QCOMPARE(meSource.Count(), qint64(source.size()));
    LineStore meDest;
    LineText sTmp = QByteArray("old");
    LineText sTmp2 = QByteArray("old too");
    rq54::massageLines(meSource, meDest, sTmp, sTmp2);
    QCOMPARE(linesOf(meDest), dest);
    QCOMPARE(meDest.bytes().toByteArray(), destBytes);
    QCOMPARE(sTmp.toByteArray(), source.last());
    QCOMPARE(sTmp2.toByteArray(), massagedLine(source.last()));
}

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
    QCOMPARE(meDest.Count(), qint64(4));
    QCOMPARE(sTmp.toByteArray(), QByteArray("NaN"));
    QCOMPARE(sTmp2.toByteArray(), QByteArray("NN"));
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
    LineText sTmp = QByteArray("s"), sTmp2 = QByteArray("s2");
    rq54::massageLines(store, store, sTmp, sTmp2);
    QCOMPARE(store.Count(), qint64(0));
    QCOMPARE(sTmp.toByteArray(), QByteArray("s"));
}

void TestMassage::passAgreesWithTheLineByLinePass()
{
    // Random texts of the bytes that matter, checked against the line-by-line loop.
    QRandomGenerator rng(11);
    for (int round = 0; round < 500; ++round) {
        QByteArray file;
        const int len = int(rng.bounded(round < 450 ? 60 : 5000));
        for (int i = 0; i < len; ++i)
            file += "aannx\r\n\r\nA"[rng.bounded(10)];
        LineStore meSource;
        meSource.setFileBytes(file);
        LineStore fast, slow;
        LineText sTmp, sTmp2;
        QByteArray refTmp, refTmp2;
        rq54::massageLines(meSource, fast, sTmp, sTmp2);
        referencePass(meSource, slow, refTmp, refTmp2);
        QCOMPARE(linesOf(fast), linesOf(slow));
        QCOMPARE(fast.bytes().toByteArray(), slow.bytes().toByteArray());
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
    QCOMPARE(meDest.bytes().data(), meSource.bytes().data());
    QVERIFY(meDest.isMassageOf(meSource));
    // An edit of either box is its own.
    meDest.replace({2, 0}, {2, 1}, "X");
    QCOMPARE(linesOf(meSource), (QByteArrayList{"", "", "xyz", ""}));
    QCOMPARE(linesOf(meDest), (QByteArrayList{"", "", "Xyz", ""}));
    QVERIFY(!meDest.isMassageOf(meSource));
}

void TestMassage::passCompletesOrLeavesTheDestinationEmpty_data()
{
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
    LineStore expected;
    QByteArray refTmp, refTmp2;
    referencePass(meSource, expected, refTmp, refTmp2);

    allocfail::EachAllocation each;
    while (each.next()) {
        LineStore meDest;
        meDest.setFileBytes("typed by the user");
        LineText sTmp = QByteArray("earlier");
        LineText sTmp2 = QByteArray("earlier too");
        bool failed = false;
        try {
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
    QVERIFY(each.runs() > 1);
}

void TestMassage::failedLoadLeavesBothBoxes_data()
{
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
    const QByteArray written = testsupport::readFile(dest);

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
    QCOMPARE(meDest.isMassageOf(meSource), !typed);
}

void TestMassage::kernelsAgree_data()
{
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
    const std::size_t slack = rq54::kernels::kMassageSlack;
    const QByteArray sentinel(64, '\x5A');
    // Every length up to a few vector blocks, at every alignment of input and output.
    for (qsizetype n = 0; n <= 200; ++n) {
        const QByteArray input = randomBytes(rng, n + 64, flavour);
        for (int inOffset = 0; inOffset < 64; inOffset += (n < 70 ? 1 : 7)) {
            const char *in = input.constData() + inOffset;
            QByteArray expected(n + qsizetype(slack), '\0');
            const std::size_t m = rq54::kernels::detail::massageScalar(in, std::size_t(n), expected.data());
            QCOMPARE(QByteArray(expected.constData(), qsizetype(m)), massagedLine(QByteArray(in, n)));
            for (Isa isa : rq54::kernels::availableIsas()) {
                const int outOffset = (inOffset * 7) % 32;
                QByteArray out(outOffset + n + qsizetype(slack), '\0');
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
        const size_t from = n ? size_t(rng.bounded(int(n) + 1)) : 0;
        const size_t to = from + size_t(rng.bounded(int(n - qsizetype(from)) + 1));
        std::vector<qint64> expected;
        for (size_t i = std::max<size_t>(from, 1); i < to; ++i)
            if (text[qsizetype(i)] == '\n' && text[qsizetype(i) - 1] == '\r')
                expected.push_back(qint64(i) + 1);
        for (Isa isa : rq54::kernels::availableIsas()) {
            QCOMPARE(rq54::kernels::countLineBreaks(text.constData(), from, to, isa), expected.size());
            std::vector<qint64> got{-1};
            got.reserve(expected.size() + 1);
            rq54::kernels::appendLineStarts(text.constData(), from, to, got, isa);
            got.erase(got.begin());
            QCOMPARE(got, expected);
        }
    }
}

QTEST_GUILESS_MAIN(TestMassage)
#include "tst_massage.moc"
