// SPDX-License-Identifier: MIT
#pragma once

#include "linestore.h"
#include "utf8window.h"

#include <QAccessible>
#include <QString>

namespace rq54 {

// What assistive technology reads of a line store, and the text items it asks for.
//
// The text is the whole store, in UTF-16 units of the whole text (assistive technology counts in
// int units, so a text past INT_MAX units is read up to there), each line break (CR LF) one LF,
// none after the last line. Nothing is decoded ahead: each question finds its place through the
// store's own counts and decodes only the line it falls in, or, in a line longer than three
// pieces, the piece that holds it and one piece either side, so that no question costs more on
// a larger text and none more than a few pieces on a longer line.
//
// Items of every kind never cross a line break: a line is the box's line with its break (the last
// one without), a paragraph the same, since lines never wrap, a line of more than LongLineBytes
// read in parts of that size; characters, words and sentences are
// the items a QTextBoundaryFinder finds within the line (a word item runs from a boundary that
// starts or ends a word to the next such boundary, so the spaces and punctuation between words
// are items of their own), cut at the pieces' edges in a long line.
//
// It reads the store it was made for, which must outlive it and not change while it is asked.
class AccessibleText
{
public:
    static constexpr qint64 DefaultPieceBytes = 8192;
    // A line longer than this is read as a line in parts of this size.
    static constexpr qint64 LongLineBytes = qint64(1) << 20;

    struct Range
    {
        int start = -1;
        int end = -1;
        friend bool operator==(const Range &, const Range &) = default;
    };

    struct Line
    {
        qint64 number = 0;
        qint64 firstByte = 0;
        qint64 endByte = 0; // where its break starts
        int start = 0;
        int end = 0; // the unit of its break, or the end of the text
        bool hasBreak = false;
        bool oneUnitPerByte = false; // only characters of one byte: units and bytes map directly
    };

    // What one reader keeps between questions about one revision of a store: assistive
    // technology asks several questions about one line in a row (the count, the caret, the line,
    // its attribute runs), and each would otherwise measure the text and find the line anew.
    struct Memo
    {
        bool valid = false;
        quint64 revision = 0;
        int size = 0;
        bool hasLine = false;
        Line line;
    };

    // Nothing to read: what a box shows while its store may not be read.
    AccessibleText() = default;
    explicit AccessibleText(const LineStore &lines, qint64 pieceBytes = DefaultPieceBytes, Memo *memo = nullptr);

    int size() const noexcept { return m_size; }
    // The index of a store byte offset (an offset into lines.bytes()): the units before the
    // character that holds it, clamped into the text.
    int indexOf(qint64 byte) const;
    // The store byte offset where the character that holds the unit at index starts (index
    // clamped into 0 ... size()).
    qint64 byteAt(int index) const;

    // The item of the kind that holds offset; the text before it and after it. Offset -1 stands
    // for the end of the text. At the end, a character, word or sentence is empty there, a line
    // is the last one. Before the first item and after the last the range is empty at the text's
    // edge; an offset outside the text gives {-1, -1}. NoBoundary is the whole text.
    Range at(int offset, QAccessible::TextBoundaryType kind) const;
    Range before(int offset, QAccessible::TextBoundaryType kind) const;
    Range after(int offset, QAccessible::TextBoundaryType kind) const;
    // The stretch of text that shares the attributes at offset, as Qt's own editor gives it: a
    // line's text, or the line break after it on its own. Offset -1 and the end stand for the last
    // character; {-1, -1} outside the text and in an empty one.
    Range attributeRun(int offset) const;

    // The text of a range (clamped into the text), decoded from the store for this call.
    QString textOf(Range range) const;
    // The whole text; for small texts and tests.
    QString text() const { return textOf({0, m_size}); }

    // The line that holds offset, 0 <= offset <= size(); the line of line number `number`.
    Line lineAt(int offset) const;
    Line lineNumbered(qint64 number) const;

private:
    Range itemInLine(int offset, QAccessible::TextBoundaryType kind) const;

    const LineStore *m_lines = nullptr;
    Memo *m_memo = nullptr;
    qint64 m_pieceBytes = DefaultPieceBytes;
    int m_size = 0;
};

} // namespace rq54
