#pragma once

#include "linestore.h"
#include "utf8window.h"

#include <QAccessible>
#include <QString>

#include <vector>

namespace rq54 {

// What assistive technology reads of a line store, and the text items it asks for.
//
// A store may hold gigabytes, and assistive technology counts in int UTF-16 units, so the text
// is a window of the store: the block of windowBytes bytes that holds the caret and one block
// either side of it, cut at characters, with each line break (CR LF) as one LF. Offsets count
// from the window's start, which stays put while the caret stays in its block; a text of up to
// two blocks is read whole.
//
// Items of every kind are cut at the window's edges and never cross a line break: a line is the
// box's line with its break (the last one without), a paragraph the same, since lines never wrap;
// characters, words and sentences are the items a QTextBoundaryFinder finds within the line (a
// word item runs from a boundary that starts or ends a word to the next such boundary, so the
// spaces and punctuation between words are items of their own). The work per question is bounded
// by the line's part in the window.
class AccessibleText
{
public:
    static constexpr qint64 DefaultWindowBytes = 8192;

    struct Range
    {
        int start = -1;
        int end = -1;
        friend bool operator==(const Range &, const Range &) = default;
    };

    // Nothing to read: what a box shows while its store may not be read.
    AccessibleText() = default;
    // The window of lines around the byte offset caret (an offset into lines.bytes()).
    AccessibleText(const LineStore &lines, qint64 caret, qint64 windowBytes = DefaultWindowBytes);

    const QString &text() const noexcept { return m_window.text; }
    int size() const noexcept { return int(m_window.text.size()); }
    // Where the window starts in the store's bytes.
    qint64 firstByte() const noexcept { return m_firstByte; }
    // The index of a store byte offset, clamped into the window (the first unit at or after it).
    int indexOf(qint64 byte) const;
    // The store byte offset where the unit at index starts (index clamped into 0 ... size()).
    qint64 byteAt(int index) const;

    // The item of the kind that holds offset; the text before it and after it. Offset -1 stands
    // for the end of the text. At the end, a character, word or sentence is empty there, a line
    // is the last one. Before the first item and after the last the range is empty at the text's
    // edge; an offset outside the text gives {-1, -1}. NoBoundary is the whole text.
    Range at(int offset, QAccessible::TextBoundaryType kind) const;
    Range before(int offset, QAccessible::TextBoundaryType kind) const;
    Range after(int offset, QAccessible::TextBoundaryType kind) const;
    QString textOf(Range range) const;
    // The stretch of text that shares the attributes at offset, as Qt's own editor gives it: a
    // line's text, or the line break after it on its own. Offset -1 and the end stand for the last
    // character; {-1, -1} outside the text and in an empty one.
    Range attributeRun(int offset) const;

private:
    // The line of the window that holds offset (0 <= offset <= size()), as an index into m_lineStarts.
    size_t lineOf(int offset) const;
    int lineEnd(size_t line) const;
    Range itemInLine(int offset, QAccessible::TextBoundaryType kind) const;

    Utf8Window m_window;
    qint64 m_firstByte = 0;
    std::vector<int> m_lineStarts{0}; // the window's line starts, the first 0
};

} // namespace rq54
