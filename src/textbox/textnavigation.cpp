// SPDX-License-Identifier: MIT
#include "textnavigation.h"

#include "utf8window.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace rq54 {

namespace {

// A valid sequence ends within this many bytes; longer runs of continuation bytes are stray ones.
constexpr qint64 FirstStretch = 8;

} // namespace

// Gives the first byte from at onwards that isn't a continuation byte, or limit if there is none
// before it. Stretches double (8, 16, 32), so valid text needs one short span while a long stray
// run takes few calls.
qint64 LineSpans::toCharStart(qint64 at, qint64 limit) const noexcept
{
    limit = std::min(limit, size());
    for (qint64 stretch = FirstStretch; at < limit; stretch *= 2) {
        const qint64 to = std::min(limit, at + stretch);
        const QByteArrayView bytes = span(at, to);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            if (!isContinuation(bytes[i]))
                return at + i;
        at = to;
    }
    return at;
}

// Gives the start of the character that holds byte at, which must lie inside the line. From 20,
// the first stretch covers bytes 13 to 20 and the next starts back from 12.
qint64 LineSpans::backToCharStart(qint64 at) const noexcept
{
    for (qint64 stretch = FirstStretch; at > 0; stretch *= 2) {
        const qint64 from = std::max<qint64>(0, at + 1 - stretch);
        const QByteArrayView bytes = span(from, at + 1);
        for (qsizetype i = bytes.size() - 1; i >= 0; --i)
            if (!isContinuation(bytes[i]))
                return from + i;
        at = from - 1;
    }
    // A run of continuation bytes reaching the line's start leaves at at 0 or -1; both give 0.
    return std::max<qint64>(0, at);
}

QByteArrayView WholeLine::span(qint64 from, qint64 to) const noexcept
{
    // from is clamped first, so that to can be held at or above it. A reversed or outlying range
    // then gives a short or empty view instead of breaking the precondition of sliced().
    from = std::clamp<qint64>(from, 0, m_line.size());
    to = std::clamp<qint64>(to, from, m_line.size());
    return m_line.sliced(from, to - from);
}

namespace nav {

qint64 clampToChar(const LineSpans &line, qint64 byte)
{
    byte = std::clamp<qint64>(byte, 0, line.size());
    // Both ends of the line are boundaries already, and at the end there is no byte to look at. In
    // "a" plus a two-byte character, byte 2 goes back to 1.
    return byte > 0 && byte < line.size() ? line.backToCharStart(byte) : byte;
}

qint64 previousChar(const LineSpans &line, qint64 byte)
{
    // Stepping back one byte lands on the last byte of the character before, from which its start
    // is found. This goes by code point, not by grapheme.
    return byte <= 0 ? 0 : line.backToCharStart(std::min(byte, line.size()) - 1);
}

qint64 nextGrapheme(const LineSpans &line, qint64 byte, bool forward, qint64 window)
{
    const qint64 size = line.size();
    if (forward) {
        // Only a window of the line is decoded, which bounds the cost on very long lines. Its edge
        // is moved on to a character start so that no sequence is cut in two.
        const qint64 end = line.toCharStart(std::min<qint64>(size, byte + window), size);
        const Utf8Window w = Utf8Window::decode(line.span(byte, end));
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, w.text);
        finder.setPosition(0);
        const qsizetype next = finder.toNextBoundary();
        // The finder counts UTF-16 units, and byteAt turns them back into bytes from the window's
        // start. With no boundary found, the window's end is the answer.
        return byte + (next < 0 ? end - byte : w.byteAt[size_t(next)]);
    }
    const qint64 begin = line.toCharStart(std::max<qint64>(0, byte - window), byte);
    const Utf8Window w = Utf8Window::decode(line.span(begin, byte));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, w.text);
    finder.setPosition(w.text.size());
    const qsizetype prev = finder.toPreviousBoundary();
    return begin + (prev < 0 ? 0 : w.byteAt[size_t(prev)]);
}

qint64 graphemeBoundaryFrom(const LineSpans &line, qint64 byte, qint64 window)
{
    const qint64 size = line.size();
    const qint64 b = line.toCharStart(std::clamp<qint64>(byte, 0, size), size);
    if (b <= 0 || b >= size)
        return b;
    // Between two ASCII characters there is always a boundary, a line holding no CR LF.
    if (const QByteArrayView pair = line.span(b - 1, b + 1); uchar(pair[0]) < 0x80 && uchar(pair[1]) < 0x80)
        return b;
    // Whether b is a boundary depends on the text before it as well, so the window reaches out to
    // both sides. If b falls inside a cluster, the next boundary after it is taken.
    const qint64 begin = line.toCharStart(std::max<qint64>(0, b - window), b);
    const qint64 end = line.toCharStart(std::min<qint64>(size, b + window), size);
    const Utf8Window w = Utf8Window::decode(line.span(begin, end));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, w.text);
    finder.setPosition(w.indexOf(b - begin));
    if (finder.isAtBoundary())
        return b;
    const qsizetype next = finder.toNextBoundary();
    return next < 0 ? end : begin + w.byteAt[size_t(next)];
}

qint64 nextWord(const LineSpans &line, qint64 byte, bool forward, qint64 window)
{
    const qint64 size = line.size();
    if (forward) {
        const qint64 end = line.toCharStart(std::min<qint64>(size, byte + window), size);
        const Utf8Window w = Utf8Window::decode(line.span(byte, end));
        QTextBoundaryFinder finder(QTextBoundaryFinder::Word, w.text);
        finder.setPosition(0);
        for (qsizetype p = finder.toNextBoundary(); p > 0; p = finder.toNextBoundary()) {
            // Ends of words are passed over: in "foo bar" from 0, the boundary at 3 is skipped and
            // 4 is returned. The end of the window doesn't count as a start, as the text may
            // merely be cut there.
            if (p < w.text.size() && (finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem))
                return byte + w.byteAt[size_t(p)];
        }
        return end;
    }
    const qint64 begin = line.toCharStart(std::max<qint64>(0, byte - window), byte);
    const Utf8Window w = Utf8Window::decode(line.span(begin, byte));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, w.text);
    finder.setPosition(w.text.size());
    for (qsizetype p = finder.toPreviousBoundary(); p >= 0; p = finder.toPreviousBoundary()) {
        // From 7 in "foo bar" this stops at 4, and from 4 at 0. The window's start is accepted
        // whatever stands there, so the search ends even on leading spaces.
        if ((finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem) || p == 0)
            return begin + w.byteAt[size_t(p)];
    }
    return begin;
}

std::pair<qint64, qint64> wordAt(const LineSpans &line, qint64 byte, qint64 window)
{
    const qint64 size = line.size();
    const qint64 begin = line.toCharStart(std::max<qint64>(0, byte - window), byte);
    const qint64 end = line.toCharStart(std::min<qint64>(size, byte + window), size);
    const Utf8Window w = Utf8Window::decode(line.span(begin, end));
    if (w.text.isEmpty())
        return {byte, byte};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, w.text);
    qsizetype at = w.indexOf(byte - begin);
    // At the end of the text no character follows, so the last one is used: byte 7 of "foo bar"
    // gives 4 to 7. Byte 3 is already a boundary and gives the space, 3 to 4.
    if (at == w.text.size() && at > 0)
        --at;
    finder.setPosition(at);
    qsizetype start = at;
    if (!finder.isAtBoundary())
        start = std::max<qsizetype>(0, finder.toPreviousBoundary());
    // The search back may have moved the finder or run off the start, so it is set again before
    // looking for the end. A word longer than the window is cut at the window's edges.
    finder.setPosition(start);
    qsizetype stop = finder.toNextBoundary();
    if (stop < 0)
        stop = w.text.size();
    return {begin + w.byteAt[size_t(start)], begin + w.byteAt[size_t(stop)]};
}

} // namespace nav
} // namespace rq54
