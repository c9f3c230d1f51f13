// SPDX-License-Identifier: MIT
// The streaming path against the whole-text path: the same bytes for every text, however the
// source's bytes are cut into pieces; and the piece decoder of each instruction set against the
// plain reference.

#include "copying.h"
#include "decodingcases.h"
#include "kernels.h"
#include "linestore.h"
#include "reference.h"
#include "streamcopy.h"
#include "testsupport.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <vector>

using rq54::StreamingMassage;
using rq54::kernels::Isa;

namespace {

// What the window writes for these source bytes: loaded whole into a store, massaged, saved.
QByteArray wholeTextPath(const QByteArray &raw)
{
    rq54::LineStore meSource;
    rq54::LineStore meDest;
    rq54::LineText sTmp;
    rq54::LineText sTmp2;
    meSource.setFileBytes(raw);
    rq54::massageLines(meSource, meDest, sTmp, sTmp2);
    return meDest.bytes().toByteArray();
}

// What the command writes for them, read in pieces of pieceSize, or in the read sizes given, taken
// in turn (a pipe hands over what it has, seldom a whole piece). Stops reading at ended(), as the
// command does, and tells whether it read past the text's end.
QByteArray streamed(const QByteArray &raw, qsizetype pieceSize, const std::vector<qsizetype> &reads = {},
                    bool *readPastTheEnd = nullptr)
{
    StreamingMassage massage(pieceSize);
    QByteArray out;
    qsizetype at = 0;
    std::size_t next = 0;
    while (!massage.ended() && at < raw.size()) {
        qsizetype n = reads.empty() ? pieceSize : reads[next++ % reads.size()];
        n = std::min({n, massage.pieceSize(), raw.size() - at});
        std::memcpy(massage.room(), raw.constData() + at, std::size_t(n));
        at += n;
        out += massage.take(n).toByteArray();
    }
    if (readPastTheEnd) {
        const qsizetype nul = raw.indexOf('\0');
        *readPastTheEnd = nul >= 0 && at > nul + std::max<qsizetype>(pieceSize, 1);
    }
    out += massage.finish().toByteArray();
    return out;
}

// The decoded text as the store holds it, massaged: the rules written out, not the code's.
QByteArray expectedFromText(QByteArray text)
{
    if (!text.isEmpty() && !text.endsWith("\r\n"))
        text += "\r\n";
    return rq54::test::referenceMassage(text);
}

// Bytes that lie on the rules' edges, often enough that every boundary case meets every cut.
QByteArray edgyText(QRandomGenerator &rng, int length)
{
    static const char *const pieces[] = {
        "a", "n", "x", "\r", "\n", "\r\n", "\ra\n", "\xEF\xBB\xBF", "\xC3\xB1", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "\x80", "\xBF", "\xC0", "\xC2", "\xDF", "\xE0", "\xE0\xA0", "\xED", "\xED\xA0", "\xEF", "\xF0", "\xF0\x90",
        "\xF0\x90\x80", "\xF4", "\xF4\x90", "\xF5", "\xFF", "\x80\x80\x80\x80"};
    QByteArray s;
    while (s.size() < length) {
        if (rng.bounded(60) == 0)
            s += '\0';
        else
            s += pieces[rng.bounded(int(sizeof pieces / sizeof *pieces))];
    }
    return s;
}

QByteArray described(const QByteArray &raw, qsizetype pieceSize, const QByteArray &out)
{
    return raw.toHex(' ') + " in pieces of " + QByteArray::number(pieceSize) + ": " + out.toHex(' ');
}

} // namespace

class TestStream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decodingTable_data();
    void decodingTable();
    void fileFormats_data();
    void fileFormats();
    void randomTextsCutAtEveryPlace_data();
    void randomTextsCutAtEveryPlace();
    void readsOfEverySize();
    void readingStopsAtTheFirstNul();
    void defaultPiecesOnALargeText();
    void pieceDecoderOfEachInstructionSet_data();
    void pieceDecoderOfEachInstructionSet();
    void kernelChoiceFollowsTheCap();
};

void TestStream::decodingTable_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qsizetype>("pieceSize");
    for (const rq54::test::DecodingCase &c : rq54::test::decodingCases())
        for (qsizetype size : {1, 2, 3, 4, 5, 7})
            QTest::addRow("%s, pieces of %lld", c.name, qlonglong(size)) << c.raw << c.text << size;
}

void TestStream::decodingTable()
{
    // Each rule where the pieces cut through it, and on each side of every cut.
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, text);
    QFETCH(qsizetype, pieceSize);
    const QByteArray expected = expectedFromText(text);
    QCOMPARE(wholeTextPath(raw).toHex(' '), expected.toHex(' '));
    QCOMPARE(streamed(raw, pieceSize).toHex(' '), expected.toHex(' '));
    // Behind a prefix, so that the cuts fall elsewhere in the sequence.
    for (qsizetype pad = 1; pad < 4; ++pad) {
        const QByteArray padded = QByteArray(pad, 'b') + raw;
        QCOMPARE(streamed(padded, pieceSize).toHex(' '), wholeTextPath(padded).toHex(' '));
    }
}

void TestStream::fileFormats_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("dest");
    QTest::newRow("banana CR LF Anna") << QByteArray("banana\r\nAnna") << QByteArray("bXX\r\nAXX\r\n");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("one empty line") << QByteArray("\r\n") << QByteArray("\r\n");
    QTest::newRow("no final line break") << QByteArray("x") << QByteArray("x\r\n");
    QTest::newRow("byte-order mark kept") << QByteArray("\xEF\xBB\xBF" "banana") << QByteArray("\xEF\xBB\xBF" "bXX\r\n");
    QTest::newRow("a NUL b") << RQ54_BYTES("a\0b") << QByteArray("\r\n");
    QTest::newRow("NUL first") << RQ54_BYTES("\0banana") << QByteArray();
    QTest::newRow("NUL right after CR") << RQ54_BYTES("x\r\0\n") << QByteArray("x\r\r\n");
    // How the source ends decides the closing CR LF, not how its massaged text ends.
    QTest::newRow("CR a LF") << QByteArray("\ra\n") << QByteArray("\r\n\r\n");
    QTest::newRow("ends in CR a LF") << QByteArray("x\r\nn\ra\n") << QByteArray("x\r\nX\r\n\r\n");
    QTest::newRow("ends in a CR LF") << QByteArray("xa\r\n") << QByteArray("x\r\n");
    QTest::newRow("only a's") << QByteArray("aaa") << QByteArray("\r\n");
    QTest::newRow("final lone CR") << QByteArray("nx\r") << QByteArray("Xx\r\r\n");
    QTest::newRow("CR before CR LF") << QByteArray("x\r\r\n") << QByteArray("x\r\r\n");
    QTest::newRow("LF-only line ends") << QByteArray("a\nb\nn\n") << QByteArray("\nb\nX\n\r\n");
    QTest::newRow("malformed after the last CR LF") << QByteArray("x\r\n\xFF") << QByteArray("x\r\n?\r\n");
    QTest::newRow("cut-short character last") << QByteArray("x\r\n\xE2\x82") << QByteArray("x\r\n?\r\n");
    QTest::newRow("CR, then a malformed LF") << QByteArray("x\r\xC0\n") << QByteArray("x\r?\n\r\n");
}

void TestStream::fileFormats()
{
    QFETCH(QByteArray, source);
    QFETCH(QByteArray, dest);
    QCOMPARE(wholeTextPath(source).toHex(' '), dest.toHex(' '));
    for (qsizetype size : {qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(4), StreamingMassage::kDefaultPieceSize})
        QCOMPARE(QByteArray::number(size) + ": " + streamed(source, size).toHex(' '),
                 QByteArray::number(size) + ": " + dest.toHex(' '));
}

void TestStream::randomTextsCutAtEveryPlace_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("longest");
    QTest::newRow("short texts") << quint32(1) << 24;
    QTest::newRow("texts of a few vector blocks") << quint32(2) << 160;
}

void TestStream::randomTextsCutAtEveryPlace()
{
    // Every piece size from 1 to past the text's length, so that a cut falls at every place of
    // each text and, with the smaller sizes, several cuts fall inside one sequence.
    QFETCH(quint32, seed);
    QFETCH(int, longest);
    QRandomGenerator rng(seed);
    for (int round = 0; round < 400; ++round) {
        const QByteArray raw = edgyText(rng, int(rng.bounded(longest + 1)));
        const QByteArray whole = wholeTextPath(raw);
        for (qsizetype size = 1; size <= raw.size() + 1; ++size) {
            const QByteArray got = streamed(raw, size);
            if (got != whole)
                QCOMPARE(described(raw, size, got), described(raw, size, whole));
        }
    }
}

void TestStream::readsOfEverySize()
{
    // Reads shorter than a piece, of changing sizes, as from a pipe.
    QRandomGenerator rng(3);
    for (int round = 0; round < 300; ++round) {
        const QByteArray raw = edgyText(rng, int(rng.bounded(200)));
        std::vector<qsizetype> reads(1 + rng.bounded(6));
        for (qsizetype &n : reads)
            n = 1 + rng.bounded(9);
        const QByteArray got = streamed(raw, 8, reads);
        const QByteArray whole = wholeTextPath(raw);
        if (got != whole)
            QCOMPARE(described(raw, 8, got), described(raw, 8, whole));
    }
}

void TestStream::readingStopsAtTheFirstNul()
{
    // Once a piece has held a NUL, nothing more is to be read: a pipe may never end.
    const QByteArray raw = RQ54_BYTES("banana\0") + QByteArray(100, 'x');
    for (qsizetype size : {1, 3, 8, 64}) {
        bool readPastTheEnd = true;
        QCOMPARE(streamed(raw, size, {}, &readPastTheEnd), QByteArray("bXX\r\n"));
        QCOMPARE(readPastTheEnd, false);
    }
}

void TestStream::defaultPiecesOnALargeText()
{
    // The piece size the command uses, with characters, malformed bytes and line breaks placed
    // right across each cut, among ordinary lines.
    const qsizetype piece = StreamingMassage::kDefaultPieceSize;
    QByteArray raw;
    raw.reserve(3 * piece + 4096);
    for (int i = 0; raw.size() < 3 * piece + 1000; ++i)
        raw += "Ma\xC3\xB1" "ana, banana " + QByteArray::number(i) + (i % 7 ? "\r\n" : "\n");
    static const char *const across[] = {"\xF0\x9F\x98\x80", "\xE2\x82\xAC", "\xE2\x82", "\x80\x80\x80\x80\x80", "\r\n",
                                         "\xF4\x90\x80\x80", "\xC3\xB1", "\xED\xA0\x80"};
    int k = 0;
    for (qsizetype cut = piece; cut < raw.size(); cut += piece)
        for (qsizetype shift = -4; shift <= 1; ++shift, ++k) {
            const QByteArray bytes(across[k % 8]);
            raw.replace(cut + shift * 7 + (k % 4), bytes.size(), bytes);
        }
    const QByteArray whole = wholeTextPath(raw);
    const QByteArray got = streamed(raw, piece);
    QCOMPARE(got.size(), whole.size());
    QCOMPARE(got.toHex(' '), whole.toHex(' '));
}

void TestStream::pieceDecoderOfEachInstructionSet_data()
{
    QTest::addColumn<int>("isaIndex");
    const auto &isas = rq54::kernels::availableIsas();
    for (int i = 0; i < int(isas.size()); ++i)
        QTest::newRow(rq54::kernels::isaName(isas[std::size_t(i)])) << i;
}

void TestStream::pieceDecoderOfEachInstructionSet()
{
    // The decoder alone, against the reference, piece after piece with the undecided bytes carried
    // over; texts long enough for the vector validators' blocks, cut at many places.
    QFETCH(int, isaIndex);
    const Isa isa = rq54::kernels::availableIsas()[std::size_t(isaIndex)];
    QRandomGenerator rng(4);
    for (int round = 0; round < 200; ++round) {
        const QByteArray raw = rq54::test::withoutNul(edgyText(rng, int(rng.bounded(300))));
        const QByteArray expected = rq54::test::referenceDecode(raw);
        for (qsizetype size : {1, 2, 3, 5, 16, 31, 33, 64, 100}) {
            QByteArray buffer(size + 3, Qt::Uninitialized);
            QByteArray got;
            std::size_t waiting = 0;
            for (qsizetype at = 0;; at += size) {
                const qsizetype n = std::min(size, raw.size() - at);
                const bool last = at + n >= raw.size();
                std::memcpy(buffer.data() + waiting, raw.constData() + at, std::size_t(n));
                const std::size_t total = waiting + std::size_t(n);
                const auto piece = rq54::kernels::decodeUtf8Piece(buffer.data(), total, last, isa);
                QVERIFY(piece.written <= piece.consumed);
                QVERIFY(last ? piece.consumed == total : total - piece.consumed <= 3);
                got.append(buffer.constData(), qsizetype(piece.written));
                waiting = total - piece.consumed;
                std::memmove(buffer.data(), buffer.constData() + piece.consumed, waiting);
                if (last)
                    break;
            }
            if (got != expected)
                QCOMPARE(described(raw, size, got), described(raw, size, expected));
        }
    }
}

void TestStream::kernelChoiceFollowsTheCap()
{
    // This suite also runs with RQ54_KERNELS set, to stand in for an older CPU: were the cap
    // ignored, those runs would quietly test this CPU's best kernels once more.
    const QByteArray cap = qgetenv("RQ54_KERNELS");
    const auto &isas = rq54::kernels::availableIsas();
    if (cap.isEmpty())
        QCOMPARE(rq54::kernels::bestIsa(), isas.back());
    else
        QCOMPARE(QByteArray(rq54::kernels::isaName(rq54::kernels::bestIsa())), cap);
    QCOMPARE(rq54::kernels::bestIsa(), isas.back());
}

QTEST_GUILESS_MAIN(TestStream)
#include "tst_stream.moc"
