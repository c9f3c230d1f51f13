// SPDX-License-Identifier: MIT
#include "textnavigation.h"
#include "utf8window.h"

#include <QTest>

#include <memory>

using namespace rq54;

namespace {

// A line that hands out each stretch as a copy of its own and spoils the copy it handed out
// before, as a store that moves a gap out of each stretch may: a helper that reads a view after
// asking for another reads the spoilt bytes. It also counts what it hands out.
class SpoilingLine final : public LineSpans
{
public:
    // Keeps only a view, so the line's bytes must outlive this object.
    explicit SpoilingLine(QByteArrayView line) : m_line(line) {}
    qint64 size() const noexcept override { return m_line.size(); }
    QByteArrayView span(qint64 from, qint64 to) const noexcept override
    {
        // Bounds outside the line are pulled in, and a reversed range becomes empty: on a line of
        // 5 bytes, (-2, 9) gives 0 to 5 and (4, 2) gives an empty stretch at 4.
        from = std::clamp<qint64>(from, 0, m_line.size());
        to = std::clamp<qint64>(to, from, m_line.size());
        // The old copy is overwritten before it is replaced, and the new buffer is allocated while
        // the old one still exists. The two never share an address, so a stale view cannot show
        // the new bytes by luck.
        if (m_last)
            std::fill_n(m_last.get(), m_lastSize, '\xcc');
        m_last = std::make_unique<char[]>(size_t(std::max<qint64>(1, to - from)));
        m_lastSize = to - from;
        std::copy_n(m_line.data() + from, to - from, m_last.get());
        // Counts the bytes after clamping, and counts a stretch again each time it is asked for.
        read += to - from;
        return QByteArrayView(m_last.get(), to - from);
    }
    // Mutable because span() is const. The test sets it back to 0 after each helper, so that the
    // count belongs to one call.
    mutable qint64 read = 0;

private:
    QByteArrayView m_line;
    mutable std::unique_ptr<char[]> m_last;
    mutable qint64 m_lastSize = 0;
};

// The length of the longest unbroken run of continuation bytes; any other byte starts the count
// again. "a\x80\x80" followed by "b\x80" gives 2. The stretch test widens its reading limit by
// this.
qint64 longestContinuationRun(QByteArrayView line)
{
    qint64 longest = 0;
    qint64 run = 0;
    for (char c : line) {
        run = isContinuation(c) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace

// Qt Test runs each function once per row of its _data table. The first four pairs compare with
// offsets written out by hand; the last has no such offsets and compares two ways of calling the
// same helpers.
class TestTextNavigation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void graphemeSteps_data();
    void graphemeSteps();
    void wordSteps_data();
    void wordSteps();
    void wordAtAPosition_data();
    void wordAtAPosition();
    void clampsOntoCharacters_data();
    void clampsOntoCharacters();
    void stretchesAnswerAsTheWholeLine_data();
    void stretchesAnswerAsTheWholeLine();
};

// Every position of a line is a byte offset; the tables give the stops a caret makes from the
// start to the end (forward) and back, which both directions must agree on.
void TestTextNavigation::graphemeSteps_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QList<qint64>>("stops");
    QTest::addColumn<qint64>("window");
    QTest::newRow("ascii") << QByteArray("ab c") << QList<qint64>{0, 1, 2, 3, 4} << nav::GraphemeWindow;
    QTest::newRow("two-byte letters") << QByteArray("\xc3\xa9t\xc3\xa9") << QList<qint64>{0, 2, 3, 5} << nav::GraphemeWindow;
    QTest::newRow("combining accent stays with its letter")
        << QByteArray("e\xcc\x81x") << QList<qint64>{0, 3, 4} << nav::GraphemeWindow;
    // Each regional indicator takes 4 bytes, so the pair fills 1 to 9 and there is no stop at 5
    // between them.
    QTest::newRow("flag of two regional indicators")
        << QByteArray("a\xf0\x9f\x87\xab\xf0\x9f\x87\xb7z") << QList<qint64>{0, 1, 9, 10} << nav::GraphemeWindow;
    QTest::newRow("invalid bytes one by one") << QByteArray("a\xff\xfe") << QList<qint64>{0, 1, 2, 3} << nav::GraphemeWindow;
    // A grapheme longer than the window is taken apart where the window ends.
    QTest::newRow("long grapheme, small window")
        << QByteArray("e\xcc\x81\xcc\x81\xcc\x81") << QList<qint64>{0, 3, 7} << qint64(3);
    QTest::newRow("empty") << QByteArray() << QList<qint64>{0} << nav::GraphemeWindow;
}

void TestTextNavigation::graphemeSteps()
{
    QFETCH(QByteArray, line);
    QFETCH(QList<qint64>, stops);
    QFETCH(qint64, window);
    // The loop ends only because each step moves on; a step past the end also ends it and then
    // fails the comparison.
    QList<qint64> forward{0};
    while (forward.last() < line.size())
        forward.append(nav::nextGrapheme(line, forward.last(), true, window));
    QCOMPARE(forward, stops);
    if (window < nav::GraphemeWindow)
        return; // taken apart from each end differently
    // Prepending keeps the offsets ascending, so the walk back compares with the same list.
    QList<qint64> back{qint64(line.size())};
    while (back.first() > 0)
        back.prepend(nav::nextGrapheme(line, back.first(), false, window));
    QCOMPARE(back, stops);
    // Offsets inside a character or cluster are tried too. The boundary wanted is the first stop
    // at or after b: in the flag row 1 gives 1, while 2 to 9 all give 9. The last stop is the
    // line's size, so lower_bound always finds one.
    for (qint64 b = 0; b <= line.size(); ++b) {
        const qint64 boundary = nav::graphemeBoundaryFrom(line, b, window);
        const auto at = std::lower_bound(stops.begin(), stops.end(), b);
        QCOMPARE(boundary, *at);
    }
}

void TestTextNavigation::wordSteps_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QList<qint64>>("forward");
    // Kept apart from the forward stops because a small window cuts from the end the walk starts
    // at: 8 letters in steps of 3 give 0, 3, 6, 8 forward, but 8, 5, 2, 0 back.
    QTest::addColumn<QList<qint64>>("back");
    QTest::addColumn<qint64>("window");
    // Stops lie at the starts of words, so the two spaces at 7 and 8 are passed together and the
    // step from 4 lands on 9.
    QTest::newRow("words") << QByteArray("one two  three") << QList<qint64>{0, 4, 9, 14}
                           << QList<qint64>{0, 4, 9, 14} << nav::WordWindow;
    // The slash at 4 makes no stop of its own: the step from 1 passes "usr/" and lands on 5.
    QTest::newRow("punctuation first") << QByteArray("/usr/bin") << QList<qint64>{0, 1, 5, 8}
                                       << QList<qint64>{0, 1, 5, 8} << nav::WordWindow;
    QTest::newRow("multi-byte word") << QByteArray("\xc3\xa9t\xc3\xa9 x") << QList<qint64>{0, 6, 7}
                                     << QList<qint64>{0, 6, 7} << nav::WordWindow;
    // A word longer than the window is crossed in steps of the window.
    QTest::newRow("long word, small window") << QByteArray("abcdefgh") << QList<qint64>{0, 3, 6, 8}
                                             << QList<qint64>{0, 2, 5, 8} << qint64(3);
}

void TestTextNavigation::wordSteps()
{
    QFETCH(QByteArray, line);
    QFETCH(QList<qint64>, forward);
    QFETCH(QList<qint64>, back);
    QFETCH(qint64, window);
    QList<qint64> f{0};
    while (f.last() < line.size())
        f.append(nav::nextWord(line, f.last(), true, window));
    QCOMPARE(f, forward);
    QList<qint64> b{qint64(line.size())};
    while (b.first() > 0)
        b.prepend(nav::nextWord(line, b.first(), false, window));
    QCOMPARE(b, back);
}

void TestTextNavigation::wordAtAPosition_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<qint64>("byte");
    QTest::addColumn<qint64>("first");
    // Exclusive: "two" in "one two" is 4 to 7.
    QTest::addColumn<qint64>("end");
    QTest::newRow("start of a word") << QByteArray("one two") << qint64(4) << qint64(4) << qint64(7);
    QTest::newRow("inside a word") << QByteArray("one two") << qint64(5) << qint64(4) << qint64(7);
    QTest::newRow("on the space") << QByteArray("one two") << qint64(3) << qint64(3) << qint64(4);
    QTest::newRow("line's end: the word before") << QByteArray("one two") << qint64(7) << qint64(4) << qint64(7);
    QTest::newRow("multi-byte") << QByteArray("x \xc3\xa9t\xc3\xa9") << qint64(4) << qint64(2) << qint64(7);
    QTest::newRow("empty line") << QByteArray() << qint64(0) << qint64(0) << qint64(0);
}

void TestTextNavigation::wordAtAPosition()
{
    QFETCH(QByteArray, line);
    QFETCH(qint64, byte);
    QFETCH(qint64, first);
    QFETCH(qint64, end);
    const auto [a, b] = nav::wordAt(line, byte);
    QCOMPARE(a, first);
    QCOMPARE(b, end);
}

void TestTextNavigation::clampsOntoCharacters_data()
{
    QTest::addColumn<qint64>("byte");
    QTest::addColumn<qint64>("clamped");
    // Counted from the clamped offset, not from byte. Where clamped is 0 nothing lies before it,
    // and the value is not compared.
    QTest::addColumn<qint64>("previous");
    // "a" "é" (2 bytes) "€" (3 bytes)
    QTest::newRow("on a character") << qint64(1) << qint64(1) << qint64(0);
    QTest::newRow("inside a two-byte one") << qint64(2) << qint64(1) << qint64(0);
    // The three-byte character fills 3 to 5, so 5 is its last byte and goes back to 3; the
    // character before that starts at 1.
    QTest::newRow("inside a three-byte one") << qint64(5) << qint64(3) << qint64(1);
    QTest::newRow("the end") << qint64(6) << qint64(6) << qint64(3);
    QTest::newRow("past the end") << qint64(60) << qint64(6) << qint64(3);
    QTest::newRow("before the start") << qint64(-4) << qint64(0) << qint64(0);
}

void TestTextNavigation::clampsOntoCharacters()
{
    QFETCH(qint64, byte);
    QFETCH(qint64, clamped);
    QFETCH(qint64, previous);
    const QByteArray line("a\xc3\xa9\xe2\x82\xac");
    QCOMPARE(nav::clampToChar(line, byte), clamped);
    if (clamped > 0)
        QCOMPARE(nav::previousChar(line, clamped), previous);
}

// Read in stretches, every helper gives what it gives on the line held whole, at every position
// and for windows that cut words and clusters; and it reads about its window, however long the
// line (a run of stray continuation bytes is read on to its end).
void TestTextNavigation::stretchesAnswerAsTheWholeLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QByteArray marks("e");
    for (int i = 0; i < 40; ++i)
        marks += "\xcc\x81";
    // Three emoji of 4 bytes and two joiners of 3 make 18 bytes, one more than the window of 17
    // used below.
    const QByteArray family("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7");
    QTest::newRow("words across window edges") << QByteArray("one two  three /usr/bin x.y, z") + QByteArray(300, 'w') + " end";
    QTest::newRow("a word longer than the window") << QByteArray(700, 'w') + " x " + QByteArray(300, 'y');
    QTest::newRow("combining marks past the window") << marks + "x " + marks;
    QTest::newRow("emoji ZWJ sequences") << family + family + " " + family + "a";
    // Four indicators in a row pair up by their place in the run, so a stretch that starts in the
    // middle of it could pair the second with the third.
    QTest::newRow("flags side by side") << QByteArray("a\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xab\xf0\x9f\x87\xb7z");
    QTest::newRow("stray bytes") << QByteArray("a\xff\xfe\xc3 \xe2\x82 b\x80") + QByteArray(40, '\x80') + "c\xf0\x9f";
    QTest::newRow("starts with continuation bytes") << QByteArray("\x80\x80\x80\xbf x \xc3\xa9");
    QTest::newRow("Devanagari clusters") << QByteArray("\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7 \xe0\xa4\xa8\xe0\xa4\xbf").repeated(4);
    QTest::newRow("empty") << QByteArray();
}

void TestTextNavigation::stretchesAnswerAsTheWholeLine()
{
    QFETCH(QByteArray, line);
    const qint64 run = longestContinuationRun(line);
    for (const qint64 window : {qint64(3), qint64(17), nav::GraphemeWindow, nav::WordWindow}) {
        // The most bytes one helper may read, whatever the line's length. For the stray bytes row
        // the run is 41, so a window of 3 allows 6 + 32 + 164 = 202.
        const qint64 most = 2 * window + 32 + 4 * run;
        for (qint64 b = 0; b <= line.size(); ++b) {
            SpoilingLine spans(line);
            QString failure;
            // The arguments are evaluated before the call, so spans.read already holds what the
            // helper read; the call on the whole line adds nothing to it. Only the first failure
            // is kept, and it is reported after the checks because QFAIL in here would return from
            // the lambda alone.
            const auto check = [&](qint64 got, qint64 want, const char *what) {
                if ((got != want || spans.read > most) && failure.isEmpty())
                    failure = QStringLiteral("%1 at %2, window %3: %4, not %5, reading %6 bytes")
                                  .arg(QLatin1String(what)).arg(b).arg(window).arg(got).arg(want).arg(spans.read);
                spans.read = 0;
            };
            check(nav::clampToChar(spans, b), nav::clampToChar(line, b), "clampToChar");
            check(nav::graphemeBoundaryFrom(spans, b, window), nav::graphemeBoundaryFrom(line, b, window),
                  "graphemeBoundaryFrom");
            const auto [first, end] = nav::wordAt(spans, b, window);
            const auto want = nav::wordAt(line, b, window);
            // One call gave both ends, so its reading is charged to this check and the next one
            // sees a count of 0.
            check(first, want.first, "wordAt's first");
            check(end, want.second, "wordAt's end");
            // A step forward needs something ahead of it and a step back something behind, so the
            // line's two ends each leave one direction out.
            if (b < line.size()) {
                check(nav::nextGrapheme(spans, b, true, window), nav::nextGrapheme(line, b, true, window),
                      "nextGrapheme forward");
                check(nav::nextWord(spans, b, true, window), nav::nextWord(line, b, true, window), "nextWord forward");
            }
            if (b > 0) {
                check(nav::previousChar(spans, b), nav::previousChar(line, b), "previousChar");
                check(nav::nextGrapheme(spans, b, false, window), nav::nextGrapheme(line, b, false, window),
                      "nextGrapheme back");
                check(nav::nextWord(spans, b, false, window), nav::nextWord(line, b, false, window), "nextWord back");
            }
            if (!failure.isEmpty())
                QFAIL(qPrintable(failure));
        }
    }
}

QTEST_MAIN(TestTextNavigation)
#include "tst_textnavigation.moc"
