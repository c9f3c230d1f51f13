// SPDX-License-Identifier: MIT
// The source format's decoding: well-formed UTF-8 kept, each malformed sequence one '?', the text
// cut at its first NUL; and the vector validators and decoders held to a plain reference.

#include "decodingcases.h"
#include "kernels.h"
#include "reference.h"
#include "sourceformat.h"
#include "testsupport.h"

#include <QRandomGenerator>
#include <QTest>

using rq54::kernels::Isa;
using rq54::test::referenceDecode;
using rq54::test::withoutNul;

namespace {

// Decodes with the kernels of one instruction set, NUL left alone (decodeSourceText cuts first).
QByteArray kernelDecode(QByteArray raw, Isa isa)
{
    raw.detach();
    raw.resize(qsizetype(rq54::kernels::decodeUtf8InPlace(raw.data(), size_t(raw.size()), isa)));
    return raw;
}

QByteArray encode(unsigned cp)
{
    QByteArray s;
    if (cp < 0x80) {
        s += char(cp);
    } else if (cp < 0x800) {
        s += char(0xC0 | (cp >> 6));
        s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += char(0xE0 | (cp >> 12));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    } else {
        s += char(0xF0 | (cp >> 18));
        s += char(0x80 | ((cp >> 12) & 0x3F));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    }
    return s;
}

// Mostly well-formed text with now and then a malformed piece, so that long valid runs, block
// boundaries and errors all occur.
QByteArray randomText(QRandomGenerator &rng, int length, int errorOneIn)
{
    static const unsigned char nasty[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED,
                                          0xEF, 0xF0, 0xF4, 0xF5, 0xF7, 0xF8, 0xFE, 0xFF};
    QByteArray s;
    while (s.size() < length) {
        const quint32 pick = rng.bounded(100);
        if (errorOneIn && rng.bounded(errorOneIn) == 0) {
            s += char(nasty[rng.bounded(int(sizeof nasty))]);
        } else if (pick < 60) {
            s += char(0x20 + rng.bounded(0x5F));
        } else if (pick < 75) {
            s += encode(0x80 + rng.bounded(0x800 - 0x80));
        } else if (pick < 90) {
            unsigned cp = 0x800 + rng.bounded(0x10000 - 0x800);
            if (cp >= 0xD800 && cp <= 0xDFFF)
                cp -= 0x800;
            s += encode(cp);
        } else {
            s += encode(0x10000 + rng.bounded(0x110000 - 0x10000));
        }
    }
    return s;
}

QByteArray hex(const QByteArray &s)
{
    return s.toHex(' ');
}

} // namespace

class TestSourceFormat : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decoding_data();
    void decoding();
    void wellFormedTextStaysInPlace();
    void roomForTheLineBreak();
    void nulCutsAndFreesTheRest();
    void kernelsAgreeOnRandomText_data();
    void kernelsAgreeOnRandomText();
    void kernelsAgreeOnEveryTwoByteSequence_data();
    void kernelsAgreeOnEveryTwoByteSequence();
    void kernelsAgreeOnLongerSequences_data();
    void kernelsAgreeOnLongerSequences();
    void validPrefixIsAResumePoint_data();
    void validPrefixIsAResumePoint();
    void massagedPrefixAtEveryLengthAndAlignment_data();
    void massagedPrefixAtEveryLengthAndAlignment();
    void nulAndAsciiAtEveryPlace();
};

void TestSourceFormat::decoding_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("text");
    for (const rq54::test::DecodingCase &c : rq54::test::decodingCases())
        QTest::newRow(c.name) << c.raw << c.text;
}

void TestSourceFormat::decoding()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, text);
    QCOMPARE(hex(rq54::decodeSourceText(raw)), hex(text));
    QCOMPARE(hex(referenceDecode(raw)), hex(text));
    for (Isa isa : rq54::kernels::availableIsas()) {
        // Also where a vector block boundary cuts through the text, and at its end.
        for (qsizetype pad : {0, 13, 30, 31, 61, 62, 63, 64, 125, 127}) {
            const QByteArray padding(pad, '.');
            QCOMPARE(hex(kernelDecode(padding + withoutNul(raw), isa)), hex(padding + referenceDecode(withoutNul(raw))));
        }
    }
}

void TestSourceFormat::wellFormedTextStaysInPlace()
{
    QByteArray raw = QByteArray("Grüße, ñandú, 日本語 😀\r\n").repeated(10000);
    const char *const before = raw.constData();
    const QByteArray text = rq54::decodeSourceText(std::move(raw));
    QCOMPARE(text.constData(), before);
}

void TestSourceFormat::roomForTheLineBreak()
{
    // A buffer with two bytes to spare (as readSource leaves it) takes the final CR LF in place.
    QByteArray raw;
    raw.reserve(6 + 2);
    raw.append("abc\xC3\xA9x");
    const char *const before = raw.constData();
    const QByteArray text = rq54::sourceTextForStore(std::move(raw));
    QCOMPARE(text, QByteArray("abc\xC3\xA9x\r\n"));
    QCOMPARE(text.constData(), before);
    QCOMPARE(rq54::sourceTextForStore(QByteArray()), QByteArray());
    QCOMPARE(rq54::sourceTextForStore(QByteArray("x\r\n")), QByteArray("x\r\n"));
    QCOMPARE(rq54::sourceTextForStore(QByteArray("x\r")), QByteArray("x\r\r\n"));
}

void TestSourceFormat::nulCutsAndFreesTheRest()
{
    QByteArray raw("abc");
    raw.append(QByteArray(1 << 20, '\0'));
    const QByteArray text = rq54::decodeSourceText(std::move(raw));
    QCOMPARE(text, QByteArray("abc"));
    QVERIFY(text.capacity() < 1024);
}

void TestSourceFormat::kernelsAgreeOnRandomText_data()
{
    QTest::addColumn<int>("errorOneIn");
    QTest::newRow("well-formed") << 0;
    QTest::newRow("rare errors") << 2000;
    QTest::newRow("some errors") << 50;
    QTest::newRow("many errors") << 3;
}

void TestSourceFormat::kernelsAgreeOnRandomText()
{
    QFETCH(int, errorOneIn);
    QRandomGenerator rng(quint32(errorOneIn) + 1);
    for (int round = 0; round < 400; ++round) {
        const QByteArray raw = randomText(rng, int(rng.bounded(round < 300 ? 200 : 20000)), errorOneIn);
        const QByteArray expected = referenceDecode(raw);
        // The decoded text is well-formed: its units are what Qt makes of it.
        const std::size_t units = std::size_t(QString::fromUtf8(expected).size());
        for (Isa isa : rq54::kernels::availableIsas()) {
            const QByteArray got = kernelDecode(raw, isa);
            if (got != expected)
                QFAIL(qPrintable(QStringLiteral("%1 on %2").arg(QLatin1String(rq54::kernels::isaName(isa)),
                                                                   QLatin1String(hex(raw.left(400))))));
            if (rq54::kernels::wellFormedUtf16Units(expected.constData(), std::size_t(expected.size()), isa) != units)
                QFAIL(qPrintable(QStringLiteral("units, %1 on %2").arg(QLatin1String(rq54::kernels::isaName(isa)),
                                                                          QLatin1String(hex(expected.left(400))))));
        }
    }
    // Every byte value, at random.
    QByteArray noise(1 << 16, Qt::Uninitialized);
    for (char &c : noise)
        c = char(rng.bounded(256));
    noise = withoutNul(noise);
    for (Isa isa : rq54::kernels::availableIsas())
        QCOMPARE(kernelDecode(noise, isa), referenceDecode(noise));
}

void TestSourceFormat::kernelsAgreeOnEveryTwoByteSequence_data()
{
    QTest::addColumn<int>("offset");
    // At the start, on each side of a 16-, 32- and 64-byte block boundary, of the second 64-byte
    // block's end, and at the very end.
    for (int offset : {0, 14, 15, 16, 30, 31, 32, 62, 63, 64, 126, 127, 132})
        QTest::newRow(qPrintable(QStringLiteral("at %1").arg(offset))) << offset;
}

void TestSourceFormat::kernelsAgreeOnEveryTwoByteSequence()
{
    QFETCH(int, offset);
    QByteArray buf(134, 'x');
    for (int b0 = 1; b0 < 256; ++b0) {
        for (int b1 = 1; b1 < 256; ++b1) {
            buf[offset] = char(b0);
            buf[offset + 1] = char(b1);
            const QByteArray expected = referenceDecode(buf);
            const bool valid = expected == buf;
            for (Isa isa : rq54::kernels::availableIsas()) {
                if ((rq54::kernels::validUtf8Prefix(buf.constData(), size_t(buf.size()), isa) == size_t(buf.size())) != valid ||
                    kernelDecode(buf, isa) != expected)
                    QFAIL(qPrintable(QStringLiteral("%1 on %2 %3").arg(QLatin1String(rq54::kernels::isaName(isa))).arg(b0, 2, 16).arg(b1, 2, 16)));
            }
        }
    }
}

void TestSourceFormat::kernelsAgreeOnLongerSequences_data()
{
    QTest::addColumn<int>("offset");
    for (int offset : {14, 30, 62, 66, 125})
        QTest::newRow(qPrintable(QStringLiteral("at %1").arg(offset))) << offset;
}

void TestSourceFormat::kernelsAgreeOnLongerSequences()
{
    // Every lead from C0 up with every second byte, then a choice of third and fourth bytes that
    // covers each range the rules tell apart.
    QFETCH(int, offset);
    static const unsigned char third[] = {0x20, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
    static const unsigned char fourth[] = {0x20, 0x80, 0xC2};
    QByteArray buf(134, 'x');
    for (int lead = 0xC0; lead < 256; ++lead) {
        for (int second = 1; second < 256; ++second) {
            for (unsigned char b2 : third) {
                for (unsigned char b3 : fourth) {
                    buf[offset] = char(lead);
                    buf[offset + 1] = char(second);
                    buf[offset + 2] = char(b2);
                    buf[offset + 3] = char(b3);
                    const QByteArray expected = referenceDecode(buf);
                    for (Isa isa : rq54::kernels::availableIsas()) {
                        if (isa == Isa::Scalar || isa == Isa::Sse2)
                            continue; // the same code as the reference's neighbour, checked above
                        const bool valid = rq54::kernels::validUtf8Prefix(buf.constData(), size_t(buf.size()), isa) ==
                                           size_t(buf.size());
                        if (valid != (expected == buf) || kernelDecode(buf, isa) != expected)
                            QFAIL(qPrintable(QStringLiteral("%1 on %2").arg(QLatin1String(rq54::kernels::isaName(isa)),
                                                                               QLatin1String(hex(buf.mid(offset, 4))))));
                    }
                }
            }
        }
    }
}

void TestSourceFormat::validPrefixIsAResumePoint_data()
{
    QTest::addColumn<int>("isaIndex");
    const auto isas = rq54::kernels::availableIsas();
    for (int i = 0; i < int(isas.size()); ++i)
        QTest::newRow(rq54::kernels::isaName(isas[size_t(i)])) << i;
}

void TestSourceFormat::validPrefixIsAResumePoint()
{
    // What the decoder relies on: the offset is never past the first malformed sequence,
    // everything before it is well-formed, and it is n exactly for a well-formed text.
    QFETCH(int, isaIndex);
    const Isa isa = rq54::kernels::availableIsas()[size_t(isaIndex)];
    QRandomGenerator rng(7);
    for (int round = 0; round < 3000; ++round) {
        const QByteArray raw = withoutNul(randomText(rng, int(rng.bounded(300)), round % 2 ? 100 : 0));
        const size_t p = rq54::kernels::validUtf8Prefix(raw.constData(), size_t(raw.size()), isa);
        QVERIFY(p <= size_t(raw.size()));
        const QByteArray prefix = raw.left(qsizetype(p));
        QCOMPARE(referenceDecode(prefix), prefix);
        const bool valid = referenceDecode(raw) == raw;
        QCOMPARE(p == size_t(raw.size()), valid);
        if (!valid) {
            // Never past the first malformed sequence, and no further back than a vector block
            // and a character or so.
            const qsizetype block = isa == Isa::Avx512 ? 64 : 32;
            qsizetype firstBad = 0;
            referenceDecode(raw, &firstBad);
            QVERIFY(qsizetype(p) <= firstBad);
            QVERIFY(qsizetype(p) + block + 6 >= firstBad);
        }
    }
}

void TestSourceFormat::massagedPrefixAtEveryLengthAndAlignment_data()
{
    QTest::addColumn<int>("isaIndex");
    const auto isas = rq54::kernels::availableIsas();
    for (int i = 0; i < int(isas.size()); ++i)
        QTest::newRow(rq54::kernels::isaName(isas[size_t(i)])) << i;
}

void TestSourceFormat::massagedPrefixAtEveryLengthAndAlignment()
{
    // The fused check and massage: its prefix obeys the validator's rules, its output is the
    // massage of exactly that prefix, at every length up to a few of the widest blocks, at every
    // alignment, with an error anywhere (or none), and nothing is written past the room.
    QFETCH(int, isaIndex);
    const Isa isa = rq54::kernels::availableIsas()[size_t(isaIndex)];
    QRandomGenerator rng(11);
    const QByteArray sentinel(64, '\x5A');
    for (int n = 0; n <= 260; ++n) {
        for (int shift = 0; shift < 64; shift += (n < 140 ? 1 : 9)) {
            QByteArray raw = withoutNul(randomText(rng, n + 8, shift % 3 ? 0 : 40)).left(n);
            if (raw.size() < n)
                continue;
            if (n && shift % 4 == 1)
                raw[rng.bounded(n)] = char(0xC0 | rng.bounded(0x40)); // a lead byte somewhere, often malformed
            for (char &c : raw) // plenty to drop and to change, the sequences left as they are
                if (static_cast<unsigned char>(c) < 0x80 && rng.bounded(3) == 0)
                    c = rng.bounded(2) ? 'a' : 'n';
            QByteArray in(shift, '.');
            in += raw;
            QByteArray out(shift + n + qsizetype(rq54::kernels::kMassageSlack), '\0');
            out += sentinel;
            const auto got = rq54::kernels::massageValidPrefix(in.constData() + shift, size_t(n), out.data() + shift, isa);
            qsizetype firstBad = n;
            const bool valid = referenceDecode(raw, &firstBad) == raw;
            QVERIFY(got.valid <= size_t(n));
            QCOMPARE(got.valid == size_t(n), valid);
            if (!valid)
                QVERIFY(qsizetype(got.valid) <= firstBad);
            const QByteArray prefix = raw.left(qsizetype(got.valid));
            QCOMPARE(referenceDecode(prefix), prefix);
            QCOMPARE(QByteArray(out.constData() + shift, qsizetype(got.written)).toHex(' '),
                     rq54::test::referenceMassage(prefix).toHex(' '));
            QCOMPARE(out.right(sentinel.size()), sentinel);
        }
    }
}

// The first NUL and whether only ASCII comes before it, for a NUL and a high byte at every place
// around the vector steps: a high byte after the NUL does not count, one before it does.
void TestSourceFormat::nulAndAsciiAtEveryPlace()
{
    constexpr int kSize = 200;
    for (int nul = 0; nul <= kSize; nul += 1 + nul / 40) {
        for (int high = -1; high < kSize; high += 1 + high / 50) {
            QByteArray text(kSize, 'x');
            if (high >= 0)
                text[high] = '\xC3';
            if (nul < kSize)
                text[nul] = '\0';
            for (Isa isa : rq54::kernels::availableIsas()) {
                for (int from : {0, 1, 7}) {
                    const rq54::kernels::NulAndAscii got =
                        rq54::kernels::findNulAndAscii(text.constData() + from, std::size_t(kSize - from), isa);
                    const int end = nul >= from && nul < kSize ? nul : kSize;
                    const bool expectedAscii = !(high >= from && high < end);
                    if (got.nul != std::size_t(end - from) || got.ascii != expectedAscii)
                        QFAIL(qPrintable(QStringLiteral("%1: NUL at %2, high byte at %3, from %4: got %5, %6")
                                             .arg(QLatin1String(rq54::kernels::isaName(isa)))
                                             .arg(nul)
                                             .arg(high)
                                             .arg(from)
                                             .arg(got.nul)
                                             .arg(got.ascii)));
                }
            }
        }
    }
}

QTEST_GUILESS_MAIN(TestSourceFormat)
#include "tst_sourceformat.moc"
