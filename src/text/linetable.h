#pragma once

#include <QByteArrayView>
#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace rq54 {

// Where the lines of a text start, for a text in which every line is followed by CR LF and holds
// none. Lines are grouped in blocks of 2^blockShift: the table keeps where each block starts and,
// only in a block of more than searchBytes bytes, where each of its lines starts; a line of a block
// of short lines is found by counting line breaks from the nearer end of its block. The table does
// not hold the text: every question that may need to count is given it.
class LineTable
{
public:
    struct Span
    {
        qint64 begin;
        qint64 end; // just past the line's CR LF
    };
    // What an append adds (see prepareAppend): made, with all the room it needs, before anything
    // changes, so that taking it in cannot fail.
    struct Appendix;

    LineTable(int blockShift, qint64 searchBytes) noexcept : m_shift(blockShift), m_searchBytes(searchBytes) {}
    // The table of a whole text.
    static LineTable of(QByteArrayView text, int blockShift, qint64 searchBytes);

    int blockShift() const noexcept { return m_shift; }
    qint64 searchBytes() const noexcept { return m_searchBytes; }
    qint64 count() const noexcept { return m_count; }

    // Line i of text, 0 <= i < count().
    Span span(QByteArrayView text, qint64 i) const noexcept;
    // Where line i starts; text's end for i >= count().
    qint64 lineStart(QByteArrayView text, qint64 i) const noexcept;
    // The line holding offset (0 <= offset <= text's size, count() > 0) and where that line starts.
    std::pair<qint64, qint64> lineAt(QByteArrayView text, qint64 offset) const noexcept;
    // The first of the longest lines; 0 without lines.
    qint64 longestLine(QByteArrayView text) const noexcept;

    // The lines that start at base (text's end) and at base + each of inner, the last ending at
    // end, made ready to be appended. Allocates the room append() will need here too.
    Appendix prepareAppend(QByteArrayView text, qint64 base, const std::vector<qint64> &inner, qint64 end);
    void append(Appendix &&appendix) noexcept;

    // The table of the text an edit makes of text, the edit told in lines: it replaced bytes from
    // inside line fromLine to inside line toLine, so the lines fromLine + 1 to toLine are gone; new
    // lines start at the offsets `inner` (in the new text, in order); every byte after the edit
    // moved by delta.
    LineTable edited(QByteArrayView text, qint64 fromLine, qint64 toLine, const std::vector<qint64> &inner,
                     qint64 delta) const;

private:
    struct Block
    {
        qint64 start;  // where the block's first line starts
        qint64 detail; // where its lines' starts are in m_detail, or -1: search the block
    };
    class Builder;

    qint64 blockEnd(QByteArrayView text, std::size_t b) const noexcept
    {
        return b + 1 < m_blocks.size() ? m_blocks[b + 1].start : text.size();
    }
    qint64 linesInBlock(std::size_t b) const noexcept
    {
        return std::min(qint64(1) << m_shift, m_count - (qint64(b) << m_shift));
    }
    // Appends the starts of block b's lines to out.
    void appendBlockStarts(QByteArrayView text, std::size_t b, std::vector<qint64> &out) const;

    int m_shift;
    qint64 m_searchBytes;
    std::vector<Block> m_blocks;
    std::vector<qint64> m_detail; // starts relative to their block's start, blocks in order
    qint64 m_count = 0;
    // The first longest line and its length, where known (-1: not known, or no lines).
    qint64 m_longest = -1;
    qint64 m_longestLength = -1;
};

struct LineTable::Appendix
{
    std::size_t first = 0; // the first block made anew
    std::size_t cut = 0;   // where its details start
    std::vector<Block> blocks;
    std::vector<qint64> detail;
    qint64 added = 0;
    qint64 longest = -1;
    qint64 longestLength = -1;
};

} // namespace rq54
