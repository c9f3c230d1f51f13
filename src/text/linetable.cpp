#include "linetable.h"

#include "kernels.h"

#include <cstring>
#include <new>

namespace rq54 {

namespace {

template <typename T> void reserveGrowing(std::vector<T> &v, std::size_t needed)
{
    if (needed > v.capacity())
        v.reserve(std::max(needed, v.capacity() + v.capacity() / 2));
}

// The offset just after the k-th line break (a CR LF) at or after from, looking at the LFs in
// [from, to); `to` if there are fewer. from is a line start, so an LF there ends no break.
qint64 skipLineBreaks(const char *data, qint64 from, qint64 to, qint64 k) noexcept
{
    const char *p = data + from;
    const char *const end = data + to;
    while (k > 0 && p < end) {
        p = static_cast<const char *>(std::memchr(p, '\n', std::size_t(end - p)));
        if (!p)
            return to;
        if (p > data + from && p[-1] == '\r')
            --k;
        ++p;
    }
    return k > 0 ? to : qint64(p - data);
}

// The start of the line k lines before `end`, a line start inside or at the end of the lines
// that start at `from`; `from` if there are no more.
qint64 skipLineBreaksBack(const char *data, qint64 from, qint64 end, qint64 k) noexcept
{
    qint64 pos = end;
    for (; k > 0; --k) {
        // The CR LF that ends at pos ends the line before; the one before that starts it.
        qint64 limit = pos - 2;
        for (;;) {
            const void *const q = limit > from ? ::memrchr(data + from, '\n', std::size_t(limit - from)) : nullptr;
            if (!q)
                return from;
            const qint64 at = static_cast<const char *>(q) - data;
            if (at > from && data[at - 1] == '\r') {
                pos = at + 1;
                break;
            }
            limit = at;
        }
    }
    return pos;
}

} // namespace

// Gathers line starts, in order, into blocks of a table.
class LineTable::Builder
{
public:
    // detailBase: where the table's details will stand in the store's, for a table that is
    // appended to another.
    // firstLine: the number of the first line added, for longest().
    Builder(int blockShift, qint64 searchBytes, std::vector<Block> &blocks, std::vector<qint64> &detail,
            qint64 detailBase = 0, qint64 firstLine = 0)
        : m_lines(qint64(1) << blockShift), m_searchBytes(searchBytes), m_detailBase(detailBase),
          m_firstLine(firstLine), m_blocks(blocks), m_detail(detail)
    {
        m_pending.reserve(std::size_t(m_lines));
    }

    void add(qint64 start)
    {
        measure(start);
        push(start);
    }

    // The same for many starts in order. Whole blocks of short lines are taken from their first
    // start and the next block's, without touching the starts between.
    void addMany(const qint64 *starts, std::size_t n)
    {
        // The lengths first: the longest of them in a tight loop without branches, and only
        // where that beats the longest so far, which one it is.
        std::size_t k0 = 0;
        if (m_previous < 0 && n > 0)
            m_previous = starts[k0++]; // the very first start ends no line
        if (k0 < n) {
            qint64 widest = starts[k0] - m_previous;
            for (std::size_t k = k0 + 1; k < n; ++k) {
                const qint64 gap = starts[k] - starts[k - 1];
                widest = gap > widest ? gap : widest;
            }
            if (widest - 2 > m_longestLength) {
                qint64 previous = m_previous;
                for (std::size_t k = k0; k < n; ++k) {
                    if (starts[k] - previous == widest) {
                        m_longestLength = widest - 2;
                        m_longestLine = m_firstLine + m_count + qint64(k) - 1;
                        break;
                    }
                    previous = starts[k];
                }
            }
            m_previous = starts[n - 1];
        }

        const std::size_t lines = std::size_t(m_lines);
        std::size_t i = 0;
        while (i < n && !m_pending.empty() && m_pending.size() < lines)
            push(starts[i++]);
        if (i < n && m_pending.size() == lines)
            push(starts[i++]); // closes the pending block
        // Now the pending block, if any, holds one line.
        while (m_pending.size() == 1 && n - i >= lines) {
            const qint64 first = m_pending.front();
            const qint64 next = starts[i + lines - 1];
            if (lines > 1 && next - first > m_searchBytes) {
                // A block of long lines: its starts are kept, one by one.
                for (std::size_t k = 0; k < lines; ++k)
                    push(starts[i++]);
                continue;
            }
            m_blocks.push_back(Block{first, -1});
            m_pending.front() = next;
            m_count += qint64(lines);
            i += lines;
        }
        for (; i < n; ++i)
            push(starts[i]);
    }

    // Adds the lines of data[from, to): from starts a line, every line there ends in CR LF.
    void addLines(const char *data, qint64 from, qint64 to)
    {
        if (from >= to)
            return;
        add(from);
        // In windows, so that the starts found are handed on while they are in the cache and the
        // scratch table stays small.
        constexpr qint64 kWindow = 64 * 1024;
        std::vector<qint64> found;
        found.reserve(std::size_t(std::min(kWindow, to - from) / 2 + 2));
        for (qint64 at = from; at < to; at += kWindow) {
            found.clear();
            kernels::appendLineStarts(data, std::size_t(at), std::size_t(std::min(at + kWindow, to)), found);
            if (!found.empty() && found.back() >= to)
                found.pop_back(); // the end of the last line starts none
            addMany(found.data(), found.size());
        }
    }

    // Lines added so far.
    qint64 count() const noexcept { return m_count; }
    // The first of the longest lines added, once finished; -1 if none was.
    qint64 longest() const noexcept { return m_longestLine; }
    qint64 longestLength() const noexcept { return m_longestLength; }

    // Closes the last block; end is where the text after it starts (or ends).
    void finish(qint64 end)
    {
        if (!m_pending.empty()) {
            measure(end);
            flush(end);
        }
    }

private:
    // The line that ends where `next` starts is measured.
    void measure(qint64 next) noexcept
    {
        if (m_previous >= 0 && next - m_previous - 2 > m_longestLength) {
            m_longestLength = next - m_previous - 2;
            m_longestLine = m_firstLine + m_count - 1;
        }
        m_previous = next;
    }

    void push(qint64 start)
    {
        if (qint64(m_pending.size()) == m_lines)
            flush(start);
        m_pending.push_back(start);
        ++m_count;
    }

    void flush(qint64 next)
    {
        const qint64 first = m_pending.front();
        Block block{first, -1};
        if (m_pending.size() > 1 && next - first > m_searchBytes) {
            block.detail = m_detailBase + qint64(m_detail.size());
            for (const qint64 start : m_pending)
                m_detail.push_back(start - first);
        }
        m_blocks.push_back(block);
        m_pending.clear();
    }

    const qint64 m_lines;
    const qint64 m_searchBytes;
    const qint64 m_detailBase;
    const qint64 m_firstLine;
    std::vector<Block> &m_blocks;
    std::vector<qint64> &m_detail;
    std::vector<qint64> m_pending;
    qint64 m_count = 0;
    qint64 m_previous = -1;
    qint64 m_longestLine = -1;
    qint64 m_longestLength = -1;
};

LineTable LineTable::of(QByteArrayView text, int blockShift, qint64 searchBytes)
{
    LineTable table(blockShift, searchBytes);
    Builder builder(blockShift, searchBytes, table.m_blocks, table.m_detail);
    builder.addLines(text.data(), 0, text.size());
    builder.finish(text.size());
    table.m_count = builder.count();
    table.m_longest = builder.longest();
    table.m_longestLength = builder.longestLength();
    return table;
}

LineTable::Span LineTable::span(QByteArrayView text, qint64 i) const noexcept
{
    const std::size_t b = std::size_t(i >> m_shift);
    const qint64 j = i & ((qint64(1) << m_shift) - 1);
    const Block &block = m_blocks[b];
    const qint64 last = linesInBlock(b) - 1;
    if (block.detail >= 0) {
        const qint64 *const starts = m_detail.data() + block.detail;
        return {block.start + starts[j], j < last ? block.start + starts[j + 1] : blockEnd(text, b)};
    }
    const qint64 end = blockEnd(text, b);
    const qint64 begin = j == 0 ? block.start : lineStart(text, i);
    return {begin, j < last ? skipLineBreaks(text.data(), begin, end, 1) : end};
}

qint64 LineTable::lineStart(QByteArrayView text, qint64 i) const noexcept
{
    if (i >= m_count)
        return text.size();
    const std::size_t b = std::size_t(i >> m_shift);
    const qint64 j = i & ((qint64(1) << m_shift) - 1);
    const Block &block = m_blocks[b];
    if (j == 0)
        return block.start;
    if (block.detail >= 0)
        return block.start + m_detail[std::size_t(block.detail + j)];
    // Counted from whichever end of the block is nearer.
    const qint64 n = linesInBlock(b);
    if (j <= n - j)
        return skipLineBreaks(text.data(), block.start, blockEnd(text, b), j);
    return skipLineBreaksBack(text.data(), block.start, blockEnd(text, b), n - j);
}

std::pair<qint64, qint64> LineTable::lineAt(QByteArrayView text, qint64 offset) const noexcept
{
    const auto after = std::upper_bound(m_blocks.begin(), m_blocks.end(), offset,
                                        [](qint64 o, const Block &block) { return o < block.start; });
    const std::size_t b = std::size_t(after - m_blocks.begin()) - 1;
    const Block &block = m_blocks[b];
    const qint64 first = qint64(b) << m_shift;
    const qint64 n = linesInBlock(b);
    qint64 j = 0;
    qint64 start = block.start;
    if (block.detail >= 0) {
        const qint64 *const starts = m_detail.data() + block.detail;
        j = qint64(std::upper_bound(starts, starts + n, offset - block.start) - starts) - 1;
        start = block.start + starts[j];
    } else {
        const qint64 end = blockEnd(text, b);
        while (j + 1 < n) {
            const qint64 next = skipLineBreaks(text.data(), start, end, 1);
            if (next > offset)
                break;
            start = next;
            ++j;
        }
    }
    return {first + j, start};
}

qint64 LineTable::longestLine(QByteArrayView text) const noexcept
{
    if (m_longest >= 0)
        return m_longest;
    qint64 longest = -1;
    qint64 which = 0;
    auto consider = [&](qint64 line, qint64 length) {
        if (length > longest) {
            longest = length;
            which = line;
        }
    };
    // A searched block's breaks are found all at once by the vector kernel, into room made once;
    // without that room, one break at a time.
    std::vector<qint64> starts;
    try {
        starts.reserve((std::size_t(1) << m_shift) + 1);
    } catch (const std::bad_alloc &) {
    }
    const char *const data = text.data();
    for (std::size_t b = 0; b < m_blocks.size(); ++b) {
        const Block &block = m_blocks[b];
        const qint64 first = qint64(b) << m_shift;
        const qint64 n = linesInBlock(b);
        const qint64 end = blockEnd(text, b);
        if (block.detail >= 0) {
            const qint64 *const rel = m_detail.data() + block.detail;
            for (qint64 j = 0; j < n; ++j)
                consider(first + j, (j + 1 < n ? rel[j + 1] : end - block.start) - rel[j] - 2);
        } else if (end - block.start - 2 * n <= longest) {
            // Its lines together are no longer than the longest so far (as in a run of empty lines).
        } else if (starts.capacity() > std::size_t(n)) {
            starts.clear();
            kernels::appendLineStarts(data, std::size_t(block.start), std::size_t(end), starts);
            qint64 start = block.start;
            for (qint64 j = 0; j < n; ++j) {
                consider(first + j, starts[std::size_t(j)] - start - 2);
                start = starts[std::size_t(j)];
            }
        } else {
            qint64 start = block.start;
            for (qint64 j = 0; j < n; ++j) {
                const qint64 next = j + 1 < n ? skipLineBreaks(data, start, end, 1) : end;
                consider(first + j, next - start - 2);
                start = next;
            }
        }
    }
    return which;
}

void LineTable::appendBlockStarts(QByteArrayView text, std::size_t b, std::vector<qint64> &out) const
{
    const Block &block = m_blocks[b];
    const qint64 n = linesInBlock(b);
    if (block.detail >= 0) {
        for (qint64 j = 0; j < n; ++j)
            out.push_back(block.start + m_detail[std::size_t(block.detail + j)]);
        return;
    }
    out.push_back(block.start);
    // Every break of the block is found, the one that ends it too: that one starts no line here.
    kernels::appendLineStarts(text.data(), std::size_t(block.start), std::size_t(blockEnd(text, b)), out);
    out.pop_back();
}

LineTable::Appendix LineTable::prepareAppend(QByteArrayView text, qint64 base, const std::vector<qint64> &inner,
                                             qint64 end)
{
    Appendix tail;
    const qint64 mask = (qint64(1) << m_shift) - 1;
    // The last block is made anew when it has room for more lines.
    tail.first = std::size_t((m_count & mask) == 0 ? m_count >> m_shift : (m_count - 1) >> m_shift);
    const bool reopened = tail.first < m_blocks.size();
    tail.cut = reopened && m_blocks[tail.first].detail >= 0 ? std::size_t(m_blocks[tail.first].detail)
                                                            : m_detail.size();
    Builder builder(m_shift, m_searchBytes, tail.blocks, tail.detail, qint64(tail.cut),
                    qint64(tail.first) << m_shift);
    if (reopened) {
        std::vector<qint64> starts;
        appendBlockStarts(text, tail.first, starts);
        for (const qint64 start : starts)
            builder.add(start);
    }
    builder.add(base);
    for (const qint64 start : inner)
        builder.add(base + start);
    tail.added = 1 + qint64(inner.size());
    builder.finish(end);
    // The old lines are as they were, so the longest is theirs unless a new one is longer.
    tail.longest = m_longest;
    tail.longestLength = m_longestLength;
    if (m_count == 0 || (m_longest >= 0 && builder.longestLength() > m_longestLength)) {
        tail.longest = builder.longest();
        tail.longestLength = builder.longestLength();
    }
    reserveGrowing(m_blocks, tail.first + tail.blocks.size());
    reserveGrowing(m_detail, tail.cut + tail.detail.size());
    return tail;
}

void LineTable::append(Appendix &&tail) noexcept
{
    // prepareAppend made the room: nothing here allocates.
    m_blocks.resize(tail.first, Block{});
    m_blocks.insert(m_blocks.end(), tail.blocks.begin(), tail.blocks.end());
    m_detail.resize(tail.cut);
    m_detail.insert(m_detail.end(), tail.detail.begin(), tail.detail.end());
    m_longest = tail.longest;
    m_longestLength = tail.longestLength;
    m_count += tail.added;
}

LineTable LineTable::edited(QByteArrayView text, qint64 fromLine, qint64 toLine, const std::vector<qint64> &inner,
                            qint64 delta) const
{
    const qint64 newSize = text.size() + delta;
    const qint64 grown = qint64(inner.size()) - (toLine - fromLine);
    const qint64 newCount = m_count + grown;

    // The new table: the blocks before the edit's stay; from the edit's block on, blocks are made
    // again from the lines' starts, up to the end of the text if the number of lines changed, or
    // else up to the end of the edit's last block, after which the blocks only shift.
    const int shift = m_shift;
    const std::size_t firstBlock = std::size_t(fromLine >> shift);
    const std::size_t lastBlock = std::size_t(toLine >> shift);
    std::size_t cut = m_detail.size();
    for (std::size_t b = firstBlock; b < m_blocks.size(); ++b) {
        if (m_blocks[b].detail >= 0) {
            cut = std::size_t(m_blocks[b].detail);
            break;
        }
    }
    LineTable table(m_shift, m_searchBytes);
    table.m_blocks.reserve(std::size_t((newCount + (qint64(1) << shift) - 1) >> shift));
    table.m_blocks.assign(m_blocks.begin(), m_blocks.begin() + qsizetype(firstBlock));
    table.m_detail.assign(m_detail.begin(), m_detail.begin() + qsizetype(cut));
    // The blocks are made again from the edit's first block up to the end of the block that holds
    // the first line after the edit; after those, the lines only shift: by whole blocks if the
    // number of lines is the same, else each later block starts at another old line.
    const qint64 firstAfter = fromLine + 1 + qint64(inner.size()); // the first line after the edit, new
    const qint64 blockLines = qint64(1) << shift;
    const qint64 stop = grown == 0 ? std::min(newCount, qint64(lastBlock + 1) << shift)
                                   : std::min(newCount, (firstAfter + blockLines - 1) & ~(blockLines - 1));
    // The old lines' starts, read a block at a time, as they are taken in order.
    std::vector<qint64> starts;
    starts.reserve((std::size_t(1) << shift) + 1);
    std::size_t loaded = m_blocks.size();
    auto oldStart = [&](qint64 oldLine) {
        const std::size_t b = std::size_t(oldLine >> shift);
        if (b != loaded) {
            starts.clear();
            appendBlockStarts(text, b, starts);
            loaded = b;
        }
        return starts[std::size_t(oldLine - (qint64(b) << shift))];
    };
    const qint64 stopStart = stop < newCount ? lineStart(text, stop - grown) + delta : newSize;
    {
        Builder builder(m_shift, m_searchBytes, table.m_blocks, table.m_detail, 0, qint64(firstBlock) << shift);
        // The lines of the edit's first block up to fromLine keep their starts; the inserted
        // text's breaks follow; the old lines fromLine + 1 to toLine are gone; the rest shift.
        qint64 made = qint64(firstBlock) << shift;
        for (qint64 line = made; line <= fromLine; ++line, ++made)
            builder.add(oldStart(line));
        for (const qint64 start : inner)
            builder.add(start), ++made;
        for (qint64 line = toLine + 1; made < stop; ++line, ++made)
            builder.add(oldStart(line) + delta);
        builder.finish(stopStart);

        // The longest line: the old one where the edit left it (it is outside the lines edited),
        // against the longest of the lines made again; a line made again that is longer than every
        // old line; otherwise not known until asked for.
        const qint64 old = m_longest;
        const bool oldStays = old >= 0 && (old < fromLine || old > toLine);
        const qint64 oldNow = old > toLine ? old + grown : old;
        if (oldStays) {
            const bool taken = builder.longestLength() > m_longestLength ||
                               (builder.longestLength() == m_longestLength && builder.longest() < oldNow);
            table.m_longest = taken ? builder.longest() : oldNow;
            table.m_longestLength = taken ? builder.longestLength() : m_longestLength;
        } else if (old >= 0 && builder.longestLength() > m_longestLength) {
            table.m_longest = builder.longest();
            table.m_longestLength = builder.longestLength();
        }
    }
    if (grown == 0) {
        for (std::size_t b = lastBlock + 1; b < m_blocks.size(); ++b) {
            Block block = m_blocks[b];
            block.start += delta;
            if (block.detail >= 0) {
                const auto from_ = m_detail.begin() + qsizetype(block.detail);
                block.detail = qint64(table.m_detail.size());
                table.m_detail.insert(table.m_detail.end(), from_, from_ + qsizetype(linesInBlock(b)));
            }
            table.m_blocks.push_back(block);
        }
    } else {
        // Each later block starts at the old line `grown` lines before its first, found from the
        // old table in a few steps; only a block of long lines has its lines' starts gathered.
        qint64 start = stopStart;
        for (qint64 line = stop; line < newCount; line += blockLines) {
            const qint64 oldLine = line - grown;
            const qint64 n = std::min(blockLines, newCount - line);
            const qint64 next = line + blockLines < newCount ? lineStart(text, oldLine + blockLines) + delta : newSize;
            Block block{start, -1};
            if (n > 1 && next - start > m_searchBytes) {
                block.detail = qint64(table.m_detail.size());
                for (qint64 k = 0; k < n; ++k)
                    table.m_detail.push_back(oldStart(oldLine + k) + delta - start);
            }
            table.m_blocks.push_back(block);
            start = next;
        }
    }
    table.m_count = newCount;
    return table;
}

} // namespace rq54
