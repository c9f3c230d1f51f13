#include "linestore.h"

#include "bigmemory.h"
#include "copyerror.h"
#include "kernels.h"
#include "sourceformat.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

namespace rq54 {

namespace {

constexpr QByteArrayView kCrLf("\r\n", 2);

std::atomic<quint64> g_revisions{0};

quint64 nextRevision() noexcept
{
    return g_revisions.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool pointsInto(QByteArrayView view, const QByteArray &buffer) noexcept
{
    const char *const begin = buffer.constData();
    return !view.isEmpty() && std::less_equal<>()(begin, view.data()) && std::less<>()(view.data(), begin + buffer.size());
}

// The room a buffer has for its bytes without reallocating: Qt counts free room at its front in
// its capacity, which an append cannot use.
qsizetype roomOf(QByteArray &bytes) noexcept
{
    return bytes.capacity() - bytes.data_ptr().freeSpaceAtBegin();
}

// A buffer with room for `needed` bytes of its own, growing by half at least so that a series of
// edits or additions reallocates now and then, not each time. Allocates before it changes
// anything (a shared buffer gets its own copy here too).
void reserveGrowing(QByteArray &bytes, qsizetype needed)
{
    if (!bytes.isDetached() || needed > roomOf(bytes))
        bytes.reserve(std::max(needed, bytes.size() + bytes.size() / 2));
}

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
class LineStore::Builder
{
public:
    // detailBase: where the table's details will stand in the store's, for a table that is
    // appended to another.
    // firstLine: the number of the first line added, for longest().
    Builder(const Layout &layout, Table &table, qint64 detailBase = 0, qint64 firstLine = 0)
        : m_lines(qint64(1) << layout.blockShift), m_searchBytes(layout.searchBytes), m_detailBase(detailBase),
          m_firstLine(firstLine), m_table(table)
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
            m_table.blocks.push_back(Block{first, -1});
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
            block.detail = m_detailBase + qint64(m_table.detail.size());
            for (const qint64 start : m_pending)
                m_table.detail.push_back(start - first);
        }
        m_table.blocks.push_back(block);
        m_pending.clear();
    }

    const qint64 m_lines;
    const qint64 m_searchBytes;
    const qint64 m_detailBase;
    const qint64 m_firstLine;
    Table &m_table;
    std::vector<qint64> m_pending;
    qint64 m_count = 0;
    qint64 m_previous = -1;
    qint64 m_longestLine = -1;
    qint64 m_longestLength = -1;
};

LineStore::LineStore(Layout layout) : m_layout(layout), m_revision(nextRevision())
{
    Q_ASSERT(layout.blockShift >= 0 && layout.blockShift <= 20 && layout.searchBytes >= 0);
}

LineStore::LineStore(const LineStore &other)
    : m_layout(other.m_layout), m_bytes(other.m_bytes), m_table(other.m_table), m_count(other.m_count),
      m_revision(nextRevision())
{
}

LineStore &LineStore::operator=(const LineStore &other)
{
    if (this == &other)
        return *this;
    Table table = other.m_table;
    QByteArray bytes = other.m_bytes;
    m_layout = other.m_layout;
    commit(bytes, table, other.m_count);
    return *this;
}

LineStore::LineStore(LineStore &&other) noexcept
    : m_layout(other.m_layout), m_bytes(std::move(other.m_bytes)), m_table(std::move(other.m_table)),
      m_count(std::exchange(other.m_count, 0)), m_revision(nextRevision())
{
    other.m_bytes = QByteArray();
    other.m_table = Table();
    other.changed();
}

LineStore &LineStore::operator=(LineStore &&other) noexcept
{
    if (this == &other)
        return *this;
    m_layout = other.m_layout;
    QByteArray bytes = std::move(other.m_bytes);
    Table table = std::move(other.m_table);
    const qint64 count = std::exchange(other.m_count, 0);
    other.m_bytes = QByteArray();
    other.m_table = Table();
    other.changed();
    commit(bytes, table, count);
    return *this;
}

LineStore::~LineStore() = default;

void LineStore::changed() noexcept
{
    m_revision = nextRevision();
    if (m_observer && !m_notified) {
        m_notified = true;
        m_observer->linesChanged();
    }
}

void LineStore::commit(QByteArray &bytes, Table &table, qint64 count) noexcept
{
    m_bytes.swap(bytes);
    m_table.blocks.swap(table.blocks);
    m_table.detail.swap(table.detail);
    std::swap(m_table.longest, table.longest);
    std::swap(m_table.longestLength, table.longestLength);
    m_count = count;
    changed();
}

qint64 LineStore::linesInBlock(std::size_t b) const noexcept
{
    return std::min(qint64(1) << m_layout.blockShift, m_count - (qint64(b) << m_layout.blockShift));
}

LineStore::Span LineStore::span(qint64 i) const noexcept
{
    const std::size_t b = std::size_t(i >> m_layout.blockShift);
    const qint64 j = i & ((qint64(1) << m_layout.blockShift) - 1);
    const Block &block = m_table.blocks[b];
    const qint64 last = linesInBlock(b) - 1;
    if (block.detail >= 0) {
        const qint64 *const starts = m_table.detail.data() + block.detail;
        return {block.start + starts[j], j < last ? block.start + starts[j + 1] : blockEnd(b)};
    }
    const qint64 end = blockEnd(b);
    const qint64 begin = j == 0 ? block.start : lineStart(i);
    return {begin, j < last ? skipLineBreaks(m_bytes.constData(), begin, end, 1) : end};
}

qint64 LineStore::lineStart(qint64 i) const noexcept
{
    if (i >= m_count)
        return m_bytes.size();
    const std::size_t b = std::size_t(i >> m_layout.blockShift);
    const qint64 j = i & ((qint64(1) << m_layout.blockShift) - 1);
    const Block &block = m_table.blocks[b];
    if (j == 0)
        return block.start;
    if (block.detail >= 0)
        return block.start + m_table.detail[std::size_t(block.detail + j)];
    // Counted from whichever end of the block is nearer.
    const qint64 n = linesInBlock(b);
    if (j <= n - j)
        return skipLineBreaks(m_bytes.constData(), block.start, blockEnd(b), j);
    return skipLineBreaksBack(m_bytes.constData(), block.start, blockEnd(b), n - j);
}

TextPos LineStore::positionOf(qint64 offset) const noexcept
{
    if (m_count == 0)
        return {};
    offset = std::clamp<qint64>(offset, 0, m_bytes.size());
    const auto after = std::upper_bound(m_table.blocks.begin(), m_table.blocks.end(), offset,
                                        [](qint64 o, const Block &block) { return o < block.start; });
    const std::size_t b = std::size_t(after - m_table.blocks.begin()) - 1;
    const Block &block = m_table.blocks[b];
    const qint64 first = qint64(b) << m_layout.blockShift;
    const qint64 n = linesInBlock(b);
    qint64 j = 0;
    qint64 start = block.start;
    if (block.detail >= 0) {
        const qint64 *const starts = m_table.detail.data() + block.detail;
        j = qint64(std::upper_bound(starts, starts + n, offset - block.start) - starts) - 1;
        start = block.start + starts[j];
    } else {
        const qint64 end = blockEnd(b);
        while (j + 1 < n) {
            const qint64 next = skipLineBreaks(m_bytes.constData(), start, end, 1);
            if (next > offset)
                break;
            start = next;
            ++j;
        }
    }
    return {first + j, offset - start};
}

qint64 LineStore::longestLine() const noexcept
{
    if (m_table.longest >= 0)
        return m_table.longest;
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
        starts.reserve((std::size_t(1) << m_layout.blockShift) + 1);
    } catch (const std::bad_alloc &) {
    }
    const char *const data = m_bytes.constData();
    for (std::size_t b = 0; b < m_table.blocks.size(); ++b) {
        const Block &block = m_table.blocks[b];
        const qint64 first = qint64(b) << m_layout.blockShift;
        const qint64 n = linesInBlock(b);
        const qint64 end = blockEnd(b);
        if (block.detail >= 0) {
            const qint64 *const rel = m_table.detail.data() + block.detail;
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

LineText LineStore::lineText(qint64 i) const
{
    const Span s = span(i);
    return LineText::sliceOf(m_bytes, s.begin, s.end - 2 - s.begin);
}

void LineStore::appendBlockStarts(std::size_t b, std::vector<qint64> &out) const
{
    const Block &block = m_table.blocks[b];
    const qint64 n = linesInBlock(b);
    if (block.detail >= 0) {
        for (qint64 j = 0; j < n; ++j)
            out.push_back(block.start + m_table.detail[std::size_t(block.detail + j)]);
        return;
    }
    out.push_back(block.start);
    // Every break of the block is found, the one that ends it too: that one starts no line here.
    kernels::appendLineStarts(m_bytes.constData(), std::size_t(block.start), std::size_t(blockEnd(b)), out);
    out.pop_back();
}

LineStore::Table LineStore::tableFor(const QByteArray &bytes, qint64 &count) const
{
    Table table;
    Builder builder(m_layout, table);
    builder.addLines(bytes.constData(), 0, bytes.size());
    builder.finish(bytes.size());
    count = builder.count();
    table.longest = builder.longest();
    table.longestLength = builder.longestLength();
    return table;
}

TextPos LineStore::clamped(TextPos p) const noexcept
{
    if (m_count == 0)
        return {};
    p.line = std::clamp<qint64>(p.line, 0, m_count - 1);
    p.byte = std::clamp<qint64>(p.byte, 0, lineLength(p.line));
    return p;
}

void LineStore::Add(QByteArrayView s)
{
    QByteArray copy;
    if (pointsInto(s, m_bytes)) {
        copy = s.toByteArray();
        s = copy;
    }
    // Everything that allocates comes first: the new blocks, the room for them and for the bytes.
    // The old end is the new line's start, and every CR LF in s starts a further one (the byte
    // before s is the LF of the last break, which takes part in none).
    const qint64 base = m_bytes.size();
    const qint64 newSize = base + s.size() + 2;
    const qint64 mask = (qint64(1) << m_layout.blockShift) - 1;
    // The last block is made anew when it has room for more lines.
    const std::size_t first = std::size_t((m_count & mask) == 0 ? m_count >> m_layout.blockShift
                                                                 : (m_count - 1) >> m_layout.blockShift);
    const bool reopened = first < m_table.blocks.size();
    const std::size_t cut = reopened && m_table.blocks[first].detail >= 0 ? std::size_t(m_table.blocks[first].detail)
                                                                          : m_table.detail.size();
    Table tail;
    Builder builder(m_layout, tail, qint64(cut), qint64(first) << m_layout.blockShift);
    qint64 added = 0;
    if (reopened) {
        std::vector<qint64> starts;
        appendBlockStarts(first, starts);
        for (const qint64 start : starts)
            builder.add(start);
    }
    builder.add(base);
    ++added;
    std::vector<qint64> inner;
    kernels::appendLineStarts(s.data(), 0, std::size_t(s.size()), inner);
    for (const qint64 start : inner)
        builder.add(base + start);
    added += qint64(inner.size());
    builder.finish(newSize);
    // The old lines are as they were, so the longest is theirs unless a new one is longer.
    qint64 longest = m_table.longest;
    qint64 longestLength = m_table.longestLength;
    if (m_count == 0 || (longest >= 0 && builder.longestLength() > longestLength)) {
        longest = builder.longest();
        longestLength = builder.longestLength();
    }
    reserveGrowing(m_table.blocks, first + tail.blocks.size());
    reserveGrowing(m_table.detail, cut + tail.detail.size());
    reserveGrowing(m_bytes, newSize);

    // Nothing from here on allocates.
    m_bytes.append(s);
    m_bytes.append(kCrLf);
    m_table.blocks.resize(first, Block{});
    m_table.blocks.insert(m_table.blocks.end(), tail.blocks.begin(), tail.blocks.end());
    m_table.detail.resize(cut);
    m_table.detail.insert(m_table.detail.end(), tail.detail.begin(), tail.detail.end());
    m_table.longest = longest;
    m_table.longestLength = longestLength;
    m_count += added;
    changed();
}

void LineStore::Clear() noexcept
{
    if (m_count == 0 && m_bytes.isEmpty())
        return;
    QByteArray bytes;
    Table table;
    commit(bytes, table, 0);
}

void LineStore::adopt(QByteArray bytes)
{
    qint64 count = 0;
    Table table = tableFor(bytes, count);
    commit(bytes, table, count);
}

void LineStore::shareTextOf(const LineStore &other)
{
    if (this == &other)
        return;
    Table table = other.m_table;
    QByteArray bytes = other.m_bytes;
    m_layout = other.m_layout;
    commit(bytes, table, other.m_count);
}

void LineStore::markMassageOf(const LineStore &source) noexcept
{
    m_massagedFrom = source.m_revision;
    m_massagedAt = m_revision;
}

bool LineStore::setFileBytes(QByteArray raw)
{
    QByteArray text = sourceTextForStore(std::move(raw));
    if (text == m_bytes)
        return false;
    adopt(std::move(text));
    return true;
}

TextPos LineStore::replace(TextPos from, TextPos to, QByteArrayView text)
{
    Q_ASSERT(from <= to);
    from = clamped(from);
    to = clamped(to);
    if (to < from)
        std::swap(from, to);
    QByteArray copy;
    if (pointsInto(text, m_bytes)) {
        copy = text.toByteArray();
        text = copy;
    }
    if (m_count == 0) {
        // An empty store has no line to edit in: what is inserted makes its first lines.
        if (text.isEmpty())
            return {};
        Add(text);
        const qint64 last = m_count - 1;
        return {last, lineLength(last)};
    }

    // Everything that allocates comes first, so that a failure leaves the store as it was.
    const qint64 begin = byteOffset(from);
    const qint64 end = byteOffset(to);
    const qint64 delta = text.size() - (end - begin);
    const qint64 oldSize = m_bytes.size();
    const qint64 newSize = oldSize + delta;

    // The breaks the edit makes: an LF of the inserted text, or the old byte after it, whose byte
    // before is a CR. No other break can appear or vanish: the lines from.line to to.line hold
    // none, and those between them lose theirs to the edit.
    const char before = begin > 0 ? m_bytes.at(begin - 1) : '\n';
    const char after = m_bytes.at(end);
    std::vector<qint64> inner; // the new starts, as offsets in the new text
    for (const char *p = text.data(), *e = text.data() + text.size();
         p < e && (p = static_cast<const char *>(std::memchr(p, '\n', std::size_t(e - p)))); ++p) {
        const qint64 t = p - text.data();
        if ((t > 0 ? text[t - 1] : before) == '\r')
            inner.push_back(begin + t + 1);
    }
    if (after == '\n' && (text.isEmpty() ? before : text.back()) == '\r')
        inner.push_back(begin + text.size() + 1);
    const qint64 grown = qint64(inner.size()) - (to.line - from.line);
    const qint64 newCount = m_count + grown;

    // The new table: the blocks before the edit's stay; from the edit's block on, blocks are made
    // again from the lines' starts, up to the end of the text if the number of lines changed, or
    // else up to the end of the edit's last block, after which the blocks only shift.
    const int shift = m_layout.blockShift;
    const std::size_t firstBlock = std::size_t(from.line >> shift);
    const std::size_t lastBlock = std::size_t(to.line >> shift);
    std::size_t cut = m_table.detail.size();
    for (std::size_t b = firstBlock; b < m_table.blocks.size(); ++b) {
        if (m_table.blocks[b].detail >= 0) {
            cut = std::size_t(m_table.blocks[b].detail);
            break;
        }
    }
    Table table;
    table.blocks.reserve(std::size_t((newCount + (qint64(1) << shift) - 1) >> shift));
    table.blocks.assign(m_table.blocks.begin(), m_table.blocks.begin() + qsizetype(firstBlock));
    table.detail.assign(m_table.detail.begin(), m_table.detail.begin() + qsizetype(cut));
    // The blocks are made again from the edit's first block up to the end of the block that holds
    // the first line after the edit; after those, the lines only shift: by whole blocks if the
    // number of lines is the same, else each later block starts at another old line.
    const qint64 firstAfter = from.line + 1 + qint64(inner.size()); // the first line after the edit, new
    const qint64 blockLines = qint64(1) << shift;
    const qint64 stop = grown == 0 ? std::min(newCount, qint64(lastBlock + 1) << shift)
                                   : std::min(newCount, (firstAfter + blockLines - 1) & ~(blockLines - 1));
    // The old lines' starts, read a block at a time, as they are taken in order.
    std::vector<qint64> starts;
    starts.reserve((std::size_t(1) << shift) + 1);
    std::size_t loaded = m_table.blocks.size();
    auto oldStart = [&](qint64 oldLine) {
        const std::size_t b = std::size_t(oldLine >> shift);
        if (b != loaded) {
            starts.clear();
            appendBlockStarts(b, starts);
            loaded = b;
        }
        return starts[std::size_t(oldLine - (qint64(b) << shift))];
    };
    const qint64 stopStart = stop < newCount ? lineStart(stop - grown) + delta : newSize;
    {
        Builder builder(m_layout, table, 0, qint64(firstBlock) << shift);
        // The lines of the edit's first block up to from.line keep their starts; the inserted
        // text's breaks follow; the old lines from.line + 1 to to.line are gone; the rest shift.
        qint64 made = qint64(firstBlock) << shift;
        for (qint64 line = made; line <= from.line; ++line, ++made)
            builder.add(oldStart(line));
        for (const qint64 start : inner)
            builder.add(start), ++made;
        for (qint64 line = to.line + 1; made < stop; ++line, ++made)
            builder.add(oldStart(line) + delta);
        builder.finish(stopStart);

        // The longest line: the old one where the edit left it (it is outside the lines edited),
        // against the longest of the lines made again; a line made again that is longer than every
        // old line; otherwise not known until asked for.
        const qint64 old = m_table.longest;
        const bool oldStays = old >= 0 && (old < from.line || old > to.line);
        const qint64 oldNow = old > to.line ? old + grown : old;
        if (oldStays) {
            const bool taken = builder.longestLength() > m_table.longestLength ||
                               (builder.longestLength() == m_table.longestLength && builder.longest() < oldNow);
            table.longest = taken ? builder.longest() : oldNow;
            table.longestLength = taken ? builder.longestLength() : m_table.longestLength;
        } else if (old >= 0 && builder.longestLength() > m_table.longestLength) {
            table.longest = builder.longest();
            table.longestLength = builder.longestLength();
        }
    }
    if (grown == 0) {
        for (std::size_t b = lastBlock + 1; b < m_table.blocks.size(); ++b) {
            Block block = m_table.blocks[b];
            block.start += delta;
            if (block.detail >= 0) {
                const auto from_ = m_table.detail.begin() + qsizetype(block.detail);
                block.detail = qint64(table.detail.size());
                table.detail.insert(table.detail.end(), from_, from_ + qsizetype(linesInBlock(b)));
            }
            table.blocks.push_back(block);
        }
    } else {
        // Each later block starts at the old line `grown` lines before its first, found from the
        // old table in a few steps; only a block of long lines has its lines' starts gathered.
        qint64 start = stopStart;
        for (qint64 line = stop; line < newCount; line += blockLines) {
            const qint64 oldLine = line - grown;
            const qint64 n = std::min(blockLines, newCount - line);
            const qint64 next = line + blockLines < newCount ? lineStart(oldLine + blockLines) + delta : newSize;
            Block block{start, -1};
            if (n > 1 && next - start > m_layout.searchBytes) {
                block.detail = qint64(table.detail.size());
                for (qint64 k = 0; k < n; ++k)
                    table.detail.push_back(oldStart(oldLine + k) + delta - start);
            }
            table.blocks.push_back(block);
            start = next;
        }
    }

    // The bytes: moved in place where the buffer is ours and has the room, else made anew.
    QByteArray fresh;
    const bool inPlace = m_bytes.isDetached() && newSize <= roomOf(m_bytes);
    if (!inPlace) {
        fresh.reserve(delta > 0 ? std::max(newSize, oldSize + oldSize / 2) : newSize);
        fresh.append(QByteArrayView(m_bytes.constData(), begin));
        fresh.append(text);
        fresh.append(QByteArrayView(m_bytes.constData() + end, oldSize - end));
    }

    // Nothing from here on allocates.
    if (inPlace) {
        char *const d = m_bytes.data();
        std::memmove(d + begin + text.size(), d + end, std::size_t(oldSize - end));
        if (!text.isEmpty())
            std::memcpy(d + begin, text.data(), std::size_t(text.size()));
        m_bytes.resize(newSize);
        fresh = std::move(m_bytes);
    }
    commit(fresh, table, newCount);

    const qint64 endOffset = begin + text.size();
    const qint64 line = from.line + qint64(std::upper_bound(inner.begin(), inner.end(), endOffset) - inner.begin());
    return {line, std::min(endOffset - lineStart(line), lineLength(line))};
}

QByteArray LineStore::textBetween(TextPos from, TextPos to) const
{
    const qint64 begin = byteOffset(clamped(from));
    const qint64 end = byteOffset(clamped(to));
    return begin < end ? m_bytes.mid(begin, end - begin) : QByteArray();
}

} // namespace rq54
