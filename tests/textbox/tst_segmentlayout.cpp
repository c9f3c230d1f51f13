// SPDX-License-Identifier: MIT
#include "segmentlayout.h"

#include "editcursor.h"
#include "textnavigation.h"

#include <QTest>

using namespace rq54;

namespace {

// Checks how SegmentLayout cuts a LineStore's lines into segments and converts between bytes and x
// positions. The tests fill a store, build a layout on it with a small segment size, set this font
// and then query it. They check that segments tile each line, that x and byte agree, and that a
// layout carried through edits answers like one newly built. An edit must go through beforeEdit,
// the store's replace and afterEdit in that order; the last test changes the store without them.
QFont testFont()
{
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    // A size in pixels does not depend on the screen's resolution, as one in points would.
    font.setPixelSize(13);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

// Every byte offset of a line that starts a character.
QList<qint64> charStarts(QByteArrayView line)
{
    QList<qint64> starts;
    for (qint64 b = 0; b <= line.size(); ++b) {
        // The line's end counts as a start too, and testing for it first keeps line[b] from being
        // read past the end. For the three bytes of "\xc3\xa9t" the result is 0, 2, 3.
        if (b == line.size() || !isContinuation(line[b]))
            starts.append(b);
    }
    return starts;
}

// The texts every table runs through, at segment sizes from one byte up, so that short lines
// reach every segment boundary: before, inside and after multi-byte characters and graphemes.
void addTexts()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("segmentBytes");
    const QList<QPair<const char *, QByteArray>> texts{
        {"ascii", QByteArray("hello world\r\nsecond line\r\n\r\nx\r\n")},
        {"multi-byte", QByteArray("\xc3\xa9t\xc3\xa9 \xe2\x82\xac\xe2\x82\xac \xf0\x9f\x98\x80!\r\nab\r\n")},
        {"combining marks", QByteArray("e\xcc\x81\xcc\x81 a\xcc\x88o\r\n")},
        {"controls and tabs", QByteArray("a\tb\x01\x7f\r\n\tx\r\n")},
    };
    // 1 is smaller than any multi-byte character, while 1024 is longer than every text here and so
    // covers lines that need no cutting.
    for (const qint64 size : {1, 2, 3, 5, 1024}) {
        for (const auto &[name, text] : texts)
            QTest::addRow("%s, %lld-byte segments", name, qlonglong(size)) << text << size;
    }
}

void fill(LineStore &store, const QByteArray &text)
{
    store.adopt(text);
}

} // namespace

class TestSegmentLayout : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void segmentsTileEachLine_data() { addTexts(); }
    void segmentsTileEachLine();
    void xAndByteRoundTrip_data() { addTexts(); }
    void xAndByteRoundTrip();
    void editsLeaveWhatAFreshLayoutGives_data() { addTexts(); }
    void editsLeaveWhatAFreshLayoutGives();
    void outsideChangeIsNeverAnsweredFromStaleText();
};

void TestSegmentLayout::segmentsTileEachLine()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, segmentBytes);
    LineStore store;
    fill(store, text);
    SegmentLayout layout(store, segmentBytes);
    layout.setFont(testFont());
    for (qint64 line = 0; line < store.Count(); ++line) {
        const QByteArrayView bytes = store.line(line);
        const qint64 n = layout.segmentCount(line);
        // This holds for an empty line as well, such as the third line of the ascii text.
        QVERIFY(n >= 1);
        qint64 covered = 0;
        for (qint64 k = 0; k < n; ++k) {
            const SegmentLayout::Segment &seg = layout.segment(line, k);
            // Starting exactly where the previous segment ended rules out both gaps and overlaps;
            // the check after the loop adds that the last one reaches the line's end.
            QCOMPARE(seg.firstByte, covered);
            QCOMPARE(layout.segmentStart(line, k), seg.firstByte);
            // A click never lands inside a grapheme the keyboard crosses whole. (A grapheme longer
            // than a segment leaves the segments after it empty.)
            QCOMPARE(nav::graphemeBoundaryFrom(bytes, seg.firstByte), seg.firstByte);
            // An empty segment owns no byte, so this loop does not run for it.
            for (qint64 b = seg.firstByte; b < seg.endByte; ++b)
                QCOMPARE(layout.segmentOf(line, b), k);
            covered = seg.endByte;
        }
        QCOMPARE(covered, qint64(bytes.size()));
    }
}

void TestSegmentLayout::xAndByteRoundTrip()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, segmentBytes);
    LineStore store;
    fill(store, text);
    SegmentLayout layout(store, segmentBytes);
    layout.setFont(testFont());
    for (qint64 line = 0; line < store.Count(); ++line) {
        const QByteArrayView bytes = store.line(line);
        // Below any real x, so that the first position passes the comparison.
        double previous = -1;
        for (const qint64 b : charStarts(bytes)) {
            const double x = layout.xOf({line, b});
            // Equal values are allowed because a combining mark may add no width to the letter
            // before it.
            QVERIFY2(x >= previous, qPrintable(QStringLiteral("line %1 byte %2").arg(line).arg(b)));
            previous = x;
            // Between graphemes, a point just right of a position's x leads back to it.
            if (b < bytes.size() && nav::graphemeBoundaryFrom(bytes, b) == b)
                QCOMPARE(layout.byteAtX(line, x + 1), b);
        }
        // Once every segment is measured, the line's width is where its end is drawn.
        QCOMPARE(layout.lineWidth(line), layout.xOf({line, qint64(bytes.size())}));
    }
}

void TestSegmentLayout::editsLeaveWhatAFreshLayoutGives()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, segmentBytes);
    LineStore store;
    fill(store, text);
    SegmentLayout layout(store, segmentBytes);
    layout.setFont(testFont());
    // Positions refer to the text as it stands just before this edit. Equal positions insert, and
    // an empty text deletes.
    struct Edit
    {
        TextPos from;
        TextPos to;
        QByteArray text;
    };
    // The edits build on each other in one store. In the ascii text "hello world" becomes "hXYello
    // world", then "Yello world"; the third edit replaces the end of that line and the start of
    // the next, leaving a line break in between.
    const Edit edits[] = {
        {{0, 1}, {0, 1}, "XY"},
        {{0, 0}, {0, 2}, ""},
        {{0, 3}, {1, 1}, "\xc3\xa9\r\nnew line"},
        {{1, 0}, {1, 0}, "a long insertion of several segments"},
        {{0, 0}, {0, 0}, "\r\n"},
        // A line cut short loses the segments it had past its new end.
        {{1, 2}, {1, 200}, ""},
    };
    for (const Edit &e : edits) {
        // Measure everything first, so that stale widths would show.
        for (qint64 line = 0; line < store.Count(); ++line)
            layout.xOf({line, store.lineLength(line)});
        // The table serves texts of different shapes, so a position may lie past a line's end, as
        // byte 200 does. Taking the larger of the two keeps the range from running backwards.
        const TextPos from = clampPosition(store, e.from);
        const TextPos to = std::max(from, clampPosition(store, e.to));
        // The range is in terms of the old text, so this must run before the store changes; the
        // returned scope then tells afterEdit what the edit touched.
        const SegmentLayout::Edit scope = layout.beforeEdit(from, to);
        store.replace(from, to, e.text);
        layout.afterEdit(scope);

        // Built after the edit, this layout has no earlier measurements and serves as the
        // reference.
        SegmentLayout fresh(store, segmentBytes);
        fresh.setFont(testFont());
        for (qint64 line = 0; line < store.Count(); ++line) {
            QCOMPARE(layout.segmentCount(line), fresh.segmentCount(line));
            for (const qint64 b : charStarts(store.line(line)))
                QCOMPARE(layout.xOf({line, b}), fresh.xOf({line, b}));
            // Widths are compared only after xOf has visited every character start in both
            // layouts, so both have measured the whole line.
            QCOMPARE(layout.lineWidth(line), fresh.lineWidth(line));
        }
        // Likewise left until all lines are measured in both layouts.
        QCOMPARE(layout.scrollWidth(0), fresh.scrollWidth(0));
    }
}

void TestSegmentLayout::outsideChangeIsNeverAnsweredFromStaleText()
{
    LineStore store;
    fill(store, "a rather long first line\r\nb\r\n");
    SegmentLayout layout(store, 4);
    layout.setFont(testFont());
    // Byte 24 is the end of the first line, which at 4 bytes a segment needs several segments.
    const double wide = layout.xOf({0, 24});
    QVERIFY(wide > 0);
    // The other line is a single letter, so the first line alone sets the scroll width.
    QCOMPARE(layout.scrollWidth(0), wide);
    // The store changes here with no beforeEdit or afterEdit around it, so the layout has to
    // notice by itself at the next query.
    store.Clear();
    store.Add("xy");
    // Two bytes fit into one 4-byte segment; a count kept from the old line would be larger.
    QCOMPARE(layout.segmentCount(0), 1);
    QCOMPARE(layout.segment(0, 0).endByte, 2);
    SegmentLayout fresh(store, 4);
    fresh.setFont(testFont());
    QCOMPARE(layout.lineWidth(0), fresh.xOf({0, 2}));
    QCOMPARE(layout.scrollWidth(0), fresh.scrollWidth(0));
}

// Font measurement needs a GUI application object, which this macro creates before the tests run.
QTEST_MAIN(TestSegmentLayout)
#include "tst_segmentlayout.moc"
