// SPDX-License-Identifier: MIT
#pragma once

#include "linestore.h"

#include <QByteArrayView>
#include <QtGlobal>

#include <utility>

namespace rq54 {

// One line of text as the caret's helpers read it: in stretches, never all at once, so that a
// step in a line of a gigabyte reads what a step in a short one reads. A view from span() is
// valid only until the next span() (a store that keeps a gap inside a long line moves that gap
// out of each stretch it hands out), so no reader holds two.
class LineSpans
{
public:
    virtual qint64 size() const noexcept = 0;
    // Bytes [from, to) of the line, clamped to it.
    virtual QByteArrayView span(qint64 from, qint64 to) const noexcept = 0;

    // The first character start at or after at, limit at most: past continuation bytes, which in
    // text that is not UTF-8 may run on, so it reads on in growing stretches.
    qint64 toCharStart(qint64 at, qint64 limit) const noexcept;
    // The last position at or before at that is 0 or not a continuation byte (at < size()).
    qint64 backToCharStart(qint64 at) const noexcept;

protected:
    ~LineSpans() = default;
};

// A line that is already one view in memory.
class WholeLine final : public LineSpans
{
public:
    explicit WholeLine(QByteArrayView line) noexcept : m_line(line) {}
    qint64 size() const noexcept override { return m_line.size(); }
    QByteArrayView span(qint64 from, qint64 to) const noexcept override;

private:
    QByteArrayView m_line;
};

// Line `line` of a store, read through LineStore::span.
class StoreLine final : public LineSpans
{
public:
    StoreLine(const LineStore &lines, qint64 line) noexcept
        : m_lines(lines), m_line(line), m_size(lines.lineLength(line))
    {
    }
    qint64 size() const noexcept override { return m_size; }
    QByteArrayView span(qint64 from, qint64 to) const noexcept override { return m_lines.span(m_line, from, to); }

private:
    const LineStore &m_lines;
    qint64 m_line;
    qint64 m_size;
};

// Steps through one line's UTF-8 bytes by user-perceived characters and words, as the caret moves.
// Each looks only a window of bytes around the position, so a step costs the same on a line of
// any length: a grapheme longer than its window is taken apart, a word longer than its window is
// crossed in steps. The window is all they read of the line (and the continuation bytes that
// its edges move on past).
namespace nav {

inline constexpr qint64 GraphemeWindow = 64;
inline constexpr qint64 WordWindow = 256;

// byte moved back onto the first byte of its character, and into the line.
qint64 clampToChar(const LineSpans &line, qint64 byte);
// The character start before byte (byte > 0): what Backspace takes back, a single code point, so
// that a combining mark can be typed again.
qint64 previousChar(const LineSpans &line, qint64 byte);
// The grapheme boundary after (forward) or before byte; byte itself at the line's ends.
qint64 nextGrapheme(const LineSpans &line, qint64 byte, bool forward, qint64 window = GraphemeWindow);
// The first grapheme boundary at or after byte (the line's end at most).
qint64 graphemeBoundaryFrom(const LineSpans &line, qint64 byte, qint64 window = GraphemeWindow);
// The start of the next word (forward) or of this or the previous word.
qint64 nextWord(const LineSpans &line, qint64 byte, bool forward, qint64 window = WordWindow);
// The word (or run of spaces or punctuation) holding byte, as [first, end); at the line's end, the
// one before it.
std::pair<qint64, qint64> wordAt(const LineSpans &line, qint64 byte, qint64 window = WordWindow);

// The same on a line held whole.
inline qint64 clampToChar(QByteArrayView line, qint64 byte) { return clampToChar(WholeLine(line), byte); }
inline qint64 previousChar(QByteArrayView line, qint64 byte) { return previousChar(WholeLine(line), byte); }
inline qint64 nextGrapheme(QByteArrayView line, qint64 byte, bool forward, qint64 window = GraphemeWindow)
{
    return nextGrapheme(WholeLine(line), byte, forward, window);
}
inline qint64 graphemeBoundaryFrom(QByteArrayView line, qint64 byte, qint64 window = GraphemeWindow)
{
    return graphemeBoundaryFrom(WholeLine(line), byte, window);
}
inline qint64 nextWord(QByteArrayView line, qint64 byte, bool forward, qint64 window = WordWindow)
{
    return nextWord(WholeLine(line), byte, forward, window);
}
inline std::pair<qint64, qint64> wordAt(QByteArrayView line, qint64 byte, qint64 window = WordWindow)
{
    return wordAt(WholeLine(line), byte, window);
}

} // namespace nav
} // namespace rq54
