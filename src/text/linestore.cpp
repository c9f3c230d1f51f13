// SPDX-License-Identifier: MIT
#include "linestore.h"

#include "kernels.h"
#include "sourceformat.h"
#include "utf16units.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>

namespace rq54 {

namespace {

std::atomic<quint64> g_revisions{0};

quint64 nextRevision() noexcept
{
    return g_revisions.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The index of the entry that holds position `at` of a run of ends (each the total up to its
// entry's end): the first end above at, or the last entry.
std::size_t indexOf(const std::vector<qint64> &ends, qint64 at) noexcept
{
    const auto it = std::upper_bound(ends.begin(), ends.end(), at);
    return std::min(std::size_t(it - ends.begin()), ends.size() - 1);
}

qint64 endBefore(const std::vector<qint64> &ends, std::size_t i) noexcept
{
    return i == 0 ? 0 : ends[i - 1];
}


} // namespace

LineStore::Group::Group(std::vector<TextBlock> &&b) : blocks(std::move(b))
{
    lineEnds.reserve(blocks.size());
    byteEnds.reserve(blocks.size());
    unitEnds.reserve(blocks.size());
    qint64 lines = 0, bytes = 0, units = 0;
    for (const TextBlock &block : blocks) {
        if (block.longestLength > longestLength) {
            longestLength = block.longestLength;
            longest = lines + block.longest;
        }
        lineEnds.push_back(lines += block.lines);
        byteEnds.push_back(bytes += block.size);
        unitEnds.push_back(units += block.units);
    }
}

LineStore::LineStore(Layout layout) : m_layout(layout), m_revision(nextRevision())
{
    Q_ASSERT(layout.blockBytes >= 0 && layout.groupBlocks >= 1);
}

LineStore::LineStore(const LineStore &other)
    : m_layout(other.m_layout), m_groups((other.closeGaps(), other.m_groups)), m_lineEnds(other.m_lineEnds),
      m_byteEnds(other.m_byteEnds), m_unitEnds(other.m_unitEnds), m_longest(other.m_longest), m_longestLength(other.m_longestLength),
      m_revision(nextRevision())
{
}

LineStore &LineStore::operator=(const LineStore &other)
{
    if (this != &other)
        shareTextOf(other);
    return *this;
}

LineStore::LineStore(LineStore &&other) noexcept
    : m_layout(other.m_layout), m_groups(std::move(other.m_groups)), m_lineEnds(std::move(other.m_lineEnds)),
      m_byteEnds(std::move(other.m_byteEnds)), m_unitEnds(std::move(other.m_unitEnds)), m_longest(other.m_longest),
      m_longestLength(other.m_longestLength),
      m_revision(nextRevision())
{
    other.m_lineEnds.clear(), other.m_byteEnds.clear(), other.m_unitEnds.clear();
    other.changed();
}

LineStore &LineStore::operator=(LineStore &&other) noexcept
{
    if (this == &other)
        return *this;
    // The totals' vectors come along, so that taking the groups allocates nothing.
    std::vector<Group> groups = std::move(other.m_groups);
    m_lineEnds.swap(other.m_lineEnds), m_byteEnds.swap(other.m_byteEnds), m_unitEnds.swap(other.m_unitEnds);
    other.m_groups.clear();
    other.m_lineEnds.clear(), other.m_byteEnds.clear(), other.m_unitEnds.clear();
    other.changed();
    takeGroups(groups);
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

void LineStore::totalsChanged(std::size_t from, bool appended) noexcept
{
    // The groups' totals from the first changed group on: their vectors keep their size unless
    // the groups change, so this allocates nothing when only a block changed (the callers reserve
    // them otherwise). Groups appended leave the longest line before them as it was.
    const std::size_t n = m_groups.size();
    m_lineEnds.resize(n), m_byteEnds.resize(n), m_unitEnds.resize(n);
    from = std::min(from, n);
    qint64 lines = endBefore(m_lineEnds, from), bytes = endBefore(m_byteEnds, from), units = endBefore(m_unitEnds, from);
    for (std::size_t g = from; g < n; ++g) {
        const Group &group = m_groups[g];
        m_lineEnds[g] = lines += group.lines();
        m_byteEnds[g] = bytes += group.bytes();
        m_unitEnds[g] = units += group.units();
    }
    if (!appended || from == 0) {
        m_longest = 0;
        m_longestLength = -1;
        from = 0;
    }
    for (std::size_t g = from; g < n; ++g) {
        const Group &group = m_groups[g];
        if (group.longestLength > m_longestLength) {
            m_longestLength = group.longestLength;
            m_longest = endBefore(m_lineEnds, g) + group.longest;
        }
    }
}

void LineStore::takeGroups(std::vector<Group> &groups) noexcept
{
    // The totals' room comes with the groups: a vector that is swapped in never allocates.
    m_groups.swap(groups);
    totalsChanged(0, false);
    changed();
}

void LineStore::setBlocks(std::vector<TextBlock> &&blocks)
{
    // Everything is made aside, then swapped in.
    std::vector<Group> groups;
    const std::size_t per = std::size_t(m_layout.groupBlocks);
    groups.reserve((blocks.size() + per - 1) / per);
    for (std::size_t at = 0; at < blocks.size(); at += per) {
        const std::size_t n = std::min(per, blocks.size() - at);
        std::vector<TextBlock> part(std::make_move_iterator(blocks.begin() + qsizetype(at)),
                                    std::make_move_iterator(blocks.begin() + qsizetype(at + n)));
        groups.emplace_back(std::move(part));
    }
    std::vector<qint64> a, b, c;
    a.reserve(groups.size()), b.reserve(groups.size()), c.reserve(groups.size());
    m_lineEnds.swap(a), m_byteEnds.swap(b), m_unitEnds.swap(c);
    takeGroups(groups);
}

LineStore::Place LineStore::placeAt(std::size_t g, std::size_t b) const noexcept
{
    const Group &group = m_groups[g];
    return {g, b, endBefore(m_lineEnds, g) + endBefore(group.lineEnds, b),
            endBefore(m_byteEnds, g) + endBefore(group.byteEnds, b), endBefore(m_unitEnds, g) + endBefore(group.unitEnds, b)};
}

LineStore::Place LineStore::placeOfLine(qint64 line) const noexcept
{
    const std::size_t g = indexOf(m_lineEnds, line);
    const Group &group = m_groups[g];
    const qint64 inGroup = line - endBefore(m_lineEnds, g);
    const std::size_t b = indexOf(group.lineEnds, inGroup);
    return placeAt(g, b);
}

LineStore::Place LineStore::placeOfByte(qint64 offset) const noexcept
{
    const std::size_t g = indexOf(m_byteEnds, offset);
    const Group &group = m_groups[g];
    const std::size_t b = indexOf(group.byteEnds, offset - endBefore(m_byteEnds, g));
    return placeAt(g, b);
}

LineStore::Place LineStore::placeOfUnit(qint64 unit) const noexcept
{
    const std::size_t g = indexOf(m_unitEnds, unit);
    const Group &group = m_groups[g];
    const std::size_t b = indexOf(group.unitEnds, unit - endBefore(m_unitEnds, g));
    return placeAt(g, b);
}

const TextBlock &LineStore::blockAt(const Place &p) const noexcept
{
    return m_groups[p.group].blocks[p.block];
}

void LineStore::closeGaps() const noexcept
{
    for (const Group &g : m_groups) {
        for (const TextBlock &b : g.blocks) {
            if (b.pending())
                b.fill();
            if (b.gapped())
                b.moveGap(b.size);
        }
    }
}

QByteArrayView LineStore::line(qint64 i) const noexcept
{
    const Place p = placeOfLine(i);
    const TextBlock &block = blockAt(p);
    if (block.gapped())
        block.moveGap(block.size);
    const qint64 j = i - p.line;
    const qint64 begin = block.lineStart(j);
    const qint64 end = block.lines == 1 ? block.size : block.lineStart(j + 1);
    return QByteArrayView(block.data() + begin, end - 2 - begin);
}

qint64 LineStore::lineLength(qint64 i) const noexcept
{
    const Place p = placeOfLine(i);
    const TextBlock &block = blockAt(p);
    if (block.lines == 1)
        return block.size - 2;
    const qint64 j = i - p.line;
    return block.lineStart(j + 1) - 2 - block.lineStart(j);
}

QByteArrayView LineStore::span(qint64 i, qint64 from, qint64 to) const noexcept
{
    const Place p = placeOfLine(i);
    const TextBlock &block = blockAt(p);
    if (block.pendingLine) {
        // A pending block holds no gap; only the chunks under the stretch are written.
        from = std::clamp<qint64>(from, 0, block.size - 2);
        to = std::clamp<qint64>(to, from, block.size - 2);
        block.fillRange(from, to);
        return QByteArrayView(block.base() + from, to - from);
    }
    if (!block.gapped()) {
        const QByteArrayView whole = line(i);
        from = std::clamp<qint64>(from, 0, whole.size());
        to = std::clamp<qint64>(to, from, whole.size());
        return whole.sliced(from, to - from);
    }
    // A gapped block is one line: its text is the line's.
    from = std::clamp<qint64>(from, 0, block.size - 2);
    to = std::clamp<qint64>(to, from, block.size - 2);
    if (!block.contiguous(from, to))
        block.moveGap(block.gapAt - from <= to - block.gapAt ? from : to);
    return QByteArrayView(block.at(from), to - from);
}

LineText LineStore::lineText(qint64 i) const
{
    const Place p = placeOfLine(i);
    const TextBlock &block = blockAt(p);
    if (block.pendingLine) // a long line, shared as it waits (see LineText)
        return LineText(block.buffer, block.offset, qsizetype(block.size - 2), block.pendingLine);
    const QByteArrayView l = line(i);
    return LineText::sliceOf(block.buffer, l.data() - block.buffer.constData(), l.size());
}

qint64 LineStore::byteOffset(TextPos p) const noexcept
{
    if (p.line >= Count())
        return byteSize() + p.byte;
    const Place place = placeOfLine(p.line);
    return place.byte + blockAt(place).lineStart(p.line - place.line) + p.byte;
}

TextPos LineStore::positionOf(qint64 offset) const noexcept
{
    if (Count() == 0)
        return {};
    offset = std::clamp<qint64>(offset, 0, byteSize());
    if (offset == byteSize())
        return {Count(), 0};
    const Place p = placeOfByte(offset);
    const auto [line, start] = blockAt(p).lineAt(offset - p.byte);
    return {p.line + line, offset - p.byte - start};
}

TextPos LineStore::clamped(TextPos p) const noexcept
{
    const qint64 count = Count();
    if (count == 0)
        return {};
    p.line = std::clamp<qint64>(p.line, 0, count - 1);
    p.byte = std::clamp<qint64>(p.byte, 0, lineLength(p.line));
    return p;
}

LineStore::Bytes LineStore::bytes() const
{
    // One slice of one buffer is shared as it is; anything else is joined.
    closeGaps();
    int pieces = 0;
    QByteArrayView only;
    forEachPiece([&](QByteArrayView piece) { ++pieces, only = piece; });
    if (pieces <= 1)
        return Bytes(QByteArray::fromRawData(only.data(), only.size()));
    return Bytes(slice(0, byteSize()));
}

QByteArray LineStore::slice(qint64 from, qint64 to) const
{
    from = std::clamp<qint64>(from, 0, byteSize());
    to = std::clamp<qint64>(to, from, byteSize());
    QByteArray out;
    out.reserve(to - from);
    if (from == to)
        return out;
    Place p = placeOfByte(from);
    for (std::size_t g = p.group; g < m_groups.size() && out.size() < to - from; ++g) {
        const Group &group = m_groups[g];
        qint64 at = endBefore(m_byteEnds, g);
        for (std::size_t b = 0; b < group.blocks.size(); ++b) {
            const TextBlock &block = group.blocks[b];
            const qint64 begin = std::max(from, at), end = std::min(to, at + block.size);
            block.forEachRun(begin - at, end - at, [&](const char *run, qint64 n) { out.append(run, n); });
            at += block.size;
            if (at >= to)
                break;
        }
    }
    return out;
}

QByteArray LineStore::textBetween(TextPos from, TextPos to) const
{
    return slice(byteOffset(clamped(from)), byteOffset(clamped(to)));
}

qint64 LineStore::utf16Size() const noexcept
{
    return m_unitEnds.empty() ? 0 : m_unitEnds.back() - 1;
}

qint64 LineStore::utf16OffsetOfByte(qint64 byteOffset) const noexcept
{
    if (Count() == 0)
        return 0;
    if (byteOffset >= byteSize() - 2)
        return utf16Size();
    byteOffset = std::max<qint64>(0, byteOffset);
    const Place p = placeOfByte(byteOffset);
    return p.unit + blockAt(p).unitsBefore(byteOffset - p.byte);
}

qint64 LineStore::byteOffsetOfUtf16(qint64 utf16Offset) const noexcept
{
    if (Count() == 0)
        return 0;
    if (utf16Offset >= utf16Size())
        return byteSize() - 2;
    utf16Offset = std::max<qint64>(0, utf16Offset);
    const Place p = placeOfUnit(utf16Offset);
    return p.byte + blockAt(p).byteOfUnit(utf16Offset - p.unit);
}

void LineStore::Clear() noexcept
{
    if (m_groups.empty())
        return;
    std::vector<Group> none;
    m_lineEnds.clear(), m_byteEnds.clear(), m_unitEnds.clear();
    takeGroups(none);
}

QByteArray LineStore::clearKeepingBuffer() noexcept
{
    if (m_groups.empty())
        return {};
    QByteArray buffer = m_groups.front().blocks.front().buffer;
    Clear();
    if (!buffer.isDetached())
        return {};
    return buffer;
}

void LineStore::setLayout(Layout layout)
{
    Q_ASSERT(layout.blockBytes >= 0 && layout.groupBlocks >= 1);
    const Layout old = m_layout;
    m_layout = layout;
    try {
        adopt(bytes().toByteArray());
    } catch (...) {
        m_layout = old;
        throw;
    }
}

void LineStore::adopt(QByteArray bytes, TextForm form)
{
    // Cut a group at a time, each group's blocks straight into its own table, so that no table of
    // all the blocks is made beside the groups' (nor its growth's slack). Everything is made
    // aside, then swapped in.
    const std::size_t per = std::size_t(m_layout.groupBlocks);
    const qint64 blockBytes = std::max<qint64>(m_layout.blockBytes, 1);
    std::vector<Group> groups;
    groups.reserve(std::size_t(bytes.size() / blockBytes) / per + 1);
    qsizetype at = 0;
    while (at < bytes.size()) {
        std::vector<TextBlock> part;
        // A block holds lines up to blockBytes unless a long line follows, which then is a block
        // of its own: rarely more blocks than this, and the table grows where there are.
        part.reserve(std::min<std::size_t>(per, std::size_t((bytes.size() - at) / blockBytes) + 2));
        at = cutIntoBlocks(bytes, at, bytes.size(), m_layout.blockBytes, part, form, per);
        if (part.empty())
            break; // bytes after the last line break, which a store never holds
        groups.emplace_back(std::move(part));
    }
    std::vector<qint64> a, b, c;
    a.reserve(groups.size()), b.reserve(groups.size()), c.reserve(groups.size());
    m_lineEnds.swap(a), m_byteEnds.swap(b), m_unitEnds.swap(c);
    takeGroups(groups);
}

void LineStore::shareTextOf(const LineStore &other)
{
    if (this == &other)
        return;
    other.closeGaps();
    std::vector<Group> groups = other.m_groups;
    std::vector<qint64> a, b, c;
    a.reserve(groups.size()), b.reserve(groups.size()), c.reserve(groups.size());
    m_lineEnds.swap(a), m_byteEnds.swap(b), m_unitEnds.swap(c);
    takeGroups(groups);
}

namespace {

// A long line that MassageBuilder massages as it comes (see State::beginLine).
struct GrowingLine
{
    const char *in = nullptr;
    std::shared_ptr<PendingLine> line = std::make_shared<PendingLine>();
    bool lazy = true;
    char last = 0; // the massage's last byte so far
    qint64 s = 0, massaged = 0, units = 0;
};

} // namespace

// The massage is made a piece at a time in a buffer that stays in the caches, and cut there; a
// block then only keeps where its bytes will go and the source bytes they come from. The cut
// closes a block at the end of each source block's massage, so that a block stands for one source
// block (or, where the massage makes a long line several, a few blocks stand for it: those are
// written at once).
struct LineStore::MassageBuilder::State
{
    State(Layout l, QByteArray o, std::function<void(QByteArrayView)> s)
        : layout(l), out(std::move(o)), sink(std::move(s)), to(out.data()), kPiece(passPiece(out.size())),
          pieceBuffer(kPiece + qsizetype(kernels::kMassageSlack), Qt::Uninitialized), piece(pieceBuffer.data()),
          pieceView(QByteArray::fromRawData(piece, pieceBuffer.size())), per(std::size_t(l.groupBlocks))
    {
        part.reserve(per);
    }

    Layout layout;
    QByteArray out;
    std::function<void(QByteArrayView)> sink;
    char *const to; // into out: taken while it was not shared, later writes go through it
    const qsizetype kPiece;
    const kernels::Isa isa = kernels::bestIsa();
    QByteArray pieceBuffer;
    char *const piece;
    const QByteArray pieceView;
    const std::size_t per;
    std::vector<Group> groups;
    std::vector<TextBlock> part;
    std::vector<TextBlock> made;
    // The source blocks whose massage is in the piece, and where each one's ends there.
    struct Held
    {
        QByteArray buffer;
        qsizetype offset;
        qint64 size, lines, units, longest, longestLength;
        bool gapped;
        bool same; // its massage is its own text
    };
    bool allSame = true; // of the blocks in the piece
    std::vector<Held> held;
    std::vector<qint64> ends;
    qsizetype w = 0;    // bytes in the piece
    qsizetype base = 0; // where the piece's first byte goes in out
    bool valid = true, ascii = true; // of the piece's source blocks
    bool unchanged = true; // no 'a' nor 'n' seen so far

    qsizetype massageBlock(const TextBlock &b, char *into, bool *same = nullptr)
    {
        std::size_t n = 0;
        bool noN = true;
        b.forEachRun(0, b.size, [&](const char *p, qint64 len) {
            if (unchanged)
                unchanged = !std::memchr(p, 'n', std::size_t(len));
            const std::size_t before = n;
            if (valid) {
                const kernels::MassagedPrefix r = kernels::massageValidPrefix(p, std::size_t(len), into + n, isa);
                n += r.written;
                if (qint64(r.valid) < len) {
                    valid = false;
                    n += kernels::massage(p + r.valid, std::size_t(len) - r.valid, into + n, isa);
                }
            } else {
                n += kernels::massage(p, std::size_t(len), into + n, isa);
            }
            unchanged = unchanged && qint64(n - before) == len;
            // Nothing dropped: the text is its own massage unless it holds an 'n'.
            if (same && noN)
                noN = qint64(n - before) == len && (unchanged || !std::memchr(p, 'n', std::size_t(len)));
        });
        if (same)
            *same = noN && qint64(n) == b.size;
        // Well-formed and a unit a byte: ASCII, which the massage keeps ASCII.
        ascii = ascii && valid && b.units == b.size - b.lines;
        return qsizetype(n);
    }
    void keep(TextBlock &&block)
    {
        part.push_back(std::move(block));
        if (part.size() == per) {
            groups.emplace_back(std::move(part));
            part = std::vector<TextBlock>();
            part.reserve(per);
        }
    }
    TextForm form() const noexcept { return ascii ? TextForm::Ascii : valid ? TextForm::WellFormed : TextForm::Any; }
    void flush()
    {
        if (w == 0)
            return;
        if (allSame) {
            // Each block massages to itself: it is what its source block is, and needs no cut.
            qint64 at = base;
            for (const Held &from : held) {
                TextBlock block;
                block.buffer = out;
                block.offset = at;
                block.size = from.size;
                block.lines = from.lines;
                block.units = from.units;
                block.longest = from.longest;
                block.longestLength = from.longestLength;
                if (from.gapped) {
                    std::memcpy(to + at, piece + (at - base), std::size_t(from.size));
                } else {
                    block.pendingSource = from.buffer;
                    block.pendingFrom = from.offset;
                    block.pendingSize = from.size;
                }
                at += from.size;
                keep(std::move(block));
            }
            finishPiece();
            return;
        }
        made.clear();
        cutIntoBlocks(pieceView, 0, w, layout.blockBytes, made, form(), std::size_t(-1), ends);
        std::size_t h = 0;
        qint64 start = 0; // where held[h]'s massage starts in the piece
        for (TextBlock &block : made) {
            while (block.offset >= ends[h])
                start = ends[h++];
            const Held &from = held[h];
            const bool alone = block.offset == start && block.offset + block.size == ends[h];
            const qsizetype at = qsizetype(block.offset);
            block.buffer = out;
            block.offset = base + at;
            if (alone && !from.gapped) {
                block.pendingSource = from.buffer;
                block.pendingFrom = from.offset;
                block.pendingSize = from.size;
            } else {
                std::memcpy(to + block.offset, piece + at, std::size_t(block.size));
            }
            keep(std::move(block));
        }
        finishPiece();
    }
    void finishPiece()
    {
        if (sink)
            sink(QByteArrayView(piece, w));
        base += w;
        w = 0;
        held.clear();
        ends.clear();
        ascii = valid;
        allSame = true;
    }
    // A long line is massaged a chunk at a time, each chunk's massage handed on and counted, and
    // kept as a pending line; where it turns out not well-formed, or the massage forms a line
    // break in it, it is massaged again where it goes, and cut there. A caller that reads the line
    // as it comes gives its start first (beginLine), then how much of it is known (massageChunks),
    // and its block once it is whole (endLine), so that the massage keeps up with the reads.
    std::optional<GrowingLine> growing;

    void beginLine(const char *in)
    {
        flush();
        growing.emplace();
        growing->in = in;
    }
    // The chunks that lie in the line's first `known` bytes, none of them its break; with the
    // line's size (its CR LF included) once it is whole, the rest.
    void massageChunks(qint64 known, qint64 size)
    {
        constexpr qint64 kChunk = 16 * 1024;
        GrowingLine &g = *growing;
        const char *const in = g.in;
        const bool whole = size >= 0;
        auto follows = [&](qint64 k) { return (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80; };
        while (g.s < (whole ? size : known)) {
            qint64 e = 0;
            if (whole) {
                e = std::min(g.s + kChunk, size - 2);
                while (e < size && follows(e))
                    ++e;
                if (e <= g.s || e > size - 2)
                    e = size; // the line break stays in the last chunk
            } else {
                // The same chunk as a whole line's, where the bytes known decide it.
                e = g.s + kChunk;
                while (e < known && follows(e))
                    ++e;
                if (e >= known)
                    return;
            }
            const qint64 s = g.s;
            if (unchanged)
                unchanged = !std::memchr(in + s, 'n', std::size_t(e - s));
            if (w + (e - s) > kPiece) {
                if (sink)
                    sink(QByteArrayView(piece, w));
                w = 0;
            }
            const kernels::MassagedPrefix r = kernels::massageValidPrefix(in + s, std::size_t(e - s), piece + w, isa);
            qint64 n = qint64(r.written);
            if (qint64(r.valid) < e - s) {
                valid = g.lazy = false;
                n += qint64(kernels::massage(in + s + r.valid, std::size_t(e - s) - r.valid, piece + w + n, isa));
            }
            const char *const m = piece + w;
            const bool end = whole && e == size;
            if (g.lazy && n > 0) {
                const qint64 breaks = (g.last == '\r' && m[0] == '\n') +
                                      qint64(kernels::countLineBreaks(m, 1, std::size_t(n), isa)) - end;
                g.lazy = breaks == 0;
            }
            if (g.lazy) {
                g.line->sourceStart.push_back(s);
                g.line->start.push_back(g.massaged);
                g.line->unitsBefore.push_back(g.units);
                g.units += qint64(kernels::wellFormedUtf16Units(m, std::size_t(n), isa)) - end;
            }
            if (n > 0)
                g.last = m[n - 1];
            g.massaged += n;
            w += qsizetype(n);
            g.s = e;
        }
    }
    void endLine(const TextBlock &b)
    {
        Q_ASSERT(growing && b.base() == growing->in && !b.gapped());
        GrowingLine &g = *growing;
        g.lazy = g.lazy && b.lines == 1;
        massageChunks(b.size, b.size);
        const qint64 massaged = g.massaged;
        unchanged = unchanged && massaged == b.size;
        if (sink && w > 0)
            sink(QByteArrayView(piece, w));
        w = 0;
        if (g.lazy) {
            PendingLine &line = *g.line;
            line.sourceStart.push_back(b.size);
            line.start.push_back(massaged);
            line.unitsBefore.push_back(g.units);
            line.filled.assign(line.sourceStart.size() - 1, false);
            line.left = line.filled.size();
            line.source = b.buffer;
            line.from = b.offset;
            line.target = out;
            line.at = base;
            TextBlock block;
            block.buffer = out;
            block.offset = base;
            block.size = massaged;
            block.lines = 1;
            block.units = g.units;
            block.longestLength = massaged - 2;
            block.pendingLine = std::move(g.line);
            keep(std::move(block));
        } else {
            std::size_t n = 0;
            b.forEachRun(0, b.size, [&](const char *p, qint64 len) { n += kernels::massage(p, std::size_t(len), to + base + n, isa); });
            made.clear();
            cutIntoBlocks(out, base, base + qsizetype(n), layout.blockBytes, made, valid ? TextForm::WellFormed : TextForm::Any);
            for (TextBlock &block : made)
                keep(std::move(block));
        }
        growing.reset();
        base += qsizetype(massaged);
        ascii = valid;
    }
    void longLine(const TextBlock &b)
    {
        if (b.gapped())
            b.moveGap(b.size);
        beginLine(b.data());
        endLine(b);
    }
};

LineStore::MassageBuilder::MassageBuilder(Layout layout, QByteArray out, std::function<void(QByteArrayView)> sink)
    : d(std::make_unique<State>(layout, std::move(out), std::move(sink)))
{
}

LineStore::MassageBuilder::~MassageBuilder() = default;

void LineStore::MassageBuilder::add(const TextBlock &b)
{
    State &s = *d;
    if (s.growing) {
        // The piece holds a part of this line's massage already; it goes to base on.
        Q_ASSERT(s.base + b.size + qsizetype(kernels::kMassageSlack) <= s.out.size());
        s.endLine(b);
        return;
    }
    Q_ASSERT(s.base + s.w + b.size + qsizetype(kernels::kMassageSlack) <= s.out.size());
    if (b.size > s.kPiece) {
        s.longLine(b);
        return;
    }
    if (s.w + b.size > s.kPiece)
        s.flush();
    bool same = false;
    s.w += s.massageBlock(b, s.piece + s.w, &same);
    s.allSame = s.allSame && same;
    s.held.push_back({b.buffer, b.offset, b.size, b.lines, b.units, b.longest, b.longestLength, b.gapped(), same});
    s.ends.push_back(s.w);
}

void LineStore::MassageBuilder::beginLongLine(const char *text)
{
    d->beginLine(text);
}

void LineStore::MassageBuilder::growLongLine(qint64 known)
{
    d->massageChunks(known, -1);
}

void LineStore::MassageBuilder::setSink(std::function<void(QByteArrayView)> sink)
{
    d->sink = std::move(sink);
}

void LineStore::MassageBuilder::flush()
{
    d->flush();
}

bool LineStore::MassageBuilder::unchanged() const noexcept
{
    return d->unchanged;
}

void LineStore::MassageBuilder::finishInto(LineStore &dest)
{
    State &s = *d;
    s.flush();
    if (!s.part.empty()) {
        s.groups.emplace_back(std::move(s.part));
        s.part = std::vector<TextBlock>();
    }
    std::vector<qint64> a, b, c;
    a.reserve(s.groups.size()), b.reserve(s.groups.size()), c.reserve(s.groups.size());
    dest.m_lineEnds.swap(a), dest.m_byteEnds.swap(b), dest.m_unitEnds.swap(c);
    dest.takeGroups(s.groups);
}

void LineStore::adoptMassageOf(const LineStore &source, QByteArray out, const std::function<void(QByteArrayView)> &sink)
{
    Q_ASSERT(out.size() >= source.byteSize() + qsizetype(kernels::kMassageSlack));
    MassageBuilder builder(m_layout, std::move(out), sink);
    for (const Group &g : source.m_groups)
        for (const TextBlock &b : g.blocks)
            builder.add(b);
    builder.finishInto(*this);
}

void LineStore::forEachPieceLeavingPending(const std::function<void(QByteArrayView, bool)> &f) const
{
    const qint64 kPiece = savePiece(byteSize());
    QByteArray pieceBuffer;
    qsizetype w = 0;
    auto flushPiece = [&] {
        if (w > 0)
            f(QByteArrayView(pieceBuffer.constData(), w), false);
        w = 0;
    };
    // The lasting runs, joined where they meet, as forEachPiece gives them.
    const char *start = nullptr;
    qint64 size = 0;
    auto flushRun = [&] {
        if (start)
            f(QByteArrayView(start, size), true);
        start = nullptr;
    };
    const kernels::Isa isa = kernels::bestIsa();
    for (const Group &g : m_groups) {
        for (const TextBlock &b : g.blocks) {
            if (!b.pending()) {
                flushPiece();
                b.forEachRun(0, b.size, [&](const char *p, qint64 n) {
                    if (start && start + size == p) {
                        size += n;
                        return;
                    }
                    flushRun();
                    start = p;
                    size = n;
                });
                continue;
            }
            flushRun();
            if (pieceBuffer.isNull())
                pieceBuffer = QByteArray(kPiece + qsizetype(kernels::kMassageSlack), Qt::Uninitialized);
            char *const to = const_cast<char *>(pieceBuffer.constData());
            // The same bytes whether or not some were written into the block already.
            const PendingLine *const line = b.pendingLine.get();
            const char *const in = line ? line->source.constData() + line->from : b.pendingSource.constData() + b.pendingFrom;
            const qint64 sourceSize = line ? line->sourceStart.back() : b.pendingSize;
            for (qint64 at = 0; at < sourceSize;) {
                if (w == kPiece)
                    flushPiece();
                const qint64 n = std::min(sourceSize - at, kPiece - w);
                w += qsizetype(kernels::massage(in + at, std::size_t(n), to + w, isa));
                at += n;
            }
        }
    }
    flushPiece();
    flushRun();
}

bool LineStore::holds(QByteArrayView text) const noexcept
{
    if (text.size() != byteSize())
        return false;
    bool same = true;
    qint64 at = 0;
    forEachPiece([&](QByteArrayView piece) {
        same = same && QByteArrayView(text.data() + at, piece.size()) == piece;
        at += piece.size();
    });
    return same;
}

bool LineStore::hasPending() const noexcept
{
    for (const Group &g : m_groups)
        for (const TextBlock &b : g.blocks)
            if (b.pending())
                return true;
    return false;
}

void LineStore::markMassageOf(const LineStore &source) noexcept
{
    m_massagedFrom = source.m_revision;
    m_massagedAt = m_revision;
}

bool LineStore::setFileBytes(QByteArray raw)
{
    bool ascii = false;
    QByteArray text = sourceTextForStore(std::move(raw), &ascii);
    if (holds(text))
        return false;
    // Decoded, so well-formed: its units are counted without checking it again, or not at all
    // where it is ASCII.
    adopt(std::move(text), ascii ? TextForm::Ascii : TextForm::WellFormed);
    return true;
}

} // namespace rq54
