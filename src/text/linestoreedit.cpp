// SPDX-License-Identifier: MIT
// The store's edits: adding lines, replacing a range, and the quick ways for the common cases
// (a line into the last block's room, a keystroke inside one long line).
#include "linestore.h"

#include "utf16units.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace rq54 {

namespace {

constexpr QByteArrayView kCrLf("\r\n", 2);

std::vector<TextBlock> blocksOf(QByteArray buffer, qint64 blockBytes)
{
    std::vector<TextBlock> blocks;
    cutIntoBlocks(buffer, 0, buffer.size(), blockBytes, blocks);
    return blocks;
}

} // namespace

// What a gap edit needs once nothing can fail any more.
struct LineStore::GapEdit
{
    qint64 begin = 0, end = 0; // the bytes of the line's text replaced
    QByteArrayView text;       // what replaces them: no line break, none formed with the bytes around
    qint64 oldSize = 0, newSize = 0;
    qint64 unitsDelta = 0;
    // Where the gap had no room: a new buffer with the edit made and a fresh gap after the text.
    QByteArray grown;
    // The buffer text lies in where that is another block's, which the edit drops before it
    // writes: kept alive until then.
    QByteArray source;
    qint64 grownGap = 0;
    // A split whose sides both stay in the line's buffer: the block as it was, whose gap takes in
    // [begin, end) when the edit is made, and the first written line with its break, written at
    // the gap's start, and the last, written just before the gap's end (room bytes on).
    bool split = false;
    TextBlock old;
    QByteArrayView first, last;
    qint64 room = 0;
};

namespace {

void appendRun(QByteArray &out, const TextBlock &block, qint64 from, qint64 to)
{
    block.forEachRun(from, to, [&](const char *run, qint64 n) { out.append(run, n); });
}

// Where the first CR LF at or after `from` starts, or -1: an LF found by memchr, then its CR (a
// written text may be a whole pasted megabyte).
qsizetype findCrLf(QByteArrayView s, qsizetype from = 0) noexcept
{
    const char *const d = s.data();
    for (qsizetype i = from + 1; i < s.size(); ++i) {
        const void *lf = std::memchr(d + i, '\n', std::size_t(s.size() - i));
        if (!lf)
            return -1;
        i = static_cast<const char *>(lf) - d;
        if (d[i - 1] == '\r')
            return i - 1;
    }
    return -1;
}

} // namespace

void LineStore::Add(QByteArrayView s)
{
    // s may be a line of this store: it is copied before anything changes (or, in place, into
    // room after every byte it could be).
    if (Count() > 0 && appendInPlace(s))
        return;
    if (Count() > 0 && growLastBlock(s))
        return;
    // A new block, its buffer with room for more lines, so that adding line by line fills blocks
    // of the layout's size without copying each again.
    const qint64 needed = s.size() + 2;
    QByteArray line;
    line.reserve(std::max(needed, std::min<qint64>(m_layout.blockBytes, 4 * needed)));
    line.append(s);
    line.append(kCrLf);
    std::vector<TextBlock> fresh = blocksOf(std::move(line), m_layout.blockBytes);
    if (Count() == 0) {
        setBlocks(std::move(fresh));
        return;
    }
    if (fresh.size() == 1 && appendBlock(std::move(fresh.front())))
        return;
    Place after = placeOfLine(Count() - 1);
    Place last = after;
    ++after.block; // an empty range just after the last block
    replaceBlocks(after, last, std::move(fresh));
}

bool LineStore::appendInPlace(QByteArrayView s) noexcept
{
    Group &group = m_groups.back();
    TextBlock &block = group.blocks.back();
    const qint64 needed = s.size() + 2;
    QByteArray &buffer = block.buffer;
    if (!buffer.isDetached() || block.offset + block.size != buffer.size() || block.size + needed > m_layout.blockBytes ||
        buffer.capacity() - buffer.data_ptr().freeSpaceAtBegin() - buffer.size() < needed)
        return false;
    if (!s.isEmpty() && (std::memchr(s.data(), '\n', std::size_t(s.size())) || s.back() == '\r'))
        return false; // it may start further lines: the general way counts them
    // Within its room and ours alone: nothing here allocates.
    const qint64 units = utf16::unitsOfText(s) + 1;
    buffer.append(s);
    buffer.append(kCrLf);
    if (s.size() > block.longestLength) {
        block.longest = block.lines;
        block.longestLength = s.size();
    }
    block.size += needed;
    block.lines += 1;
    block.units += units;
    group.lineEnds.back() += 1;
    group.byteEnds.back() += needed;
    group.unitEnds.back() += units;
    if (s.size() > group.longestLength) {
        group.longestLength = s.size();
        group.longest = group.lines() - 1;
    }
    totalsChanged(m_groups.size() - 1, true);
    changed();
    return true;
}

bool LineStore::growLastBlock(QByteArrayView s)
{
    // The last block is small but its buffer is full or shared: it is copied into a buffer of
    // twice its room, so that each byte of a block is copied a few times at most while it fills.
    const TextBlock &end = m_groups.back().blocks.back();
    const qint64 needed = end.size + s.size() + 2;
    if (needed > m_layout.blockBytes || (!s.isEmpty() && std::memchr(s.data(), '\n', std::size_t(s.size()))))
        return false;
    QByteArray joined;
    joined.reserve(std::min<qint64>(m_layout.blockBytes, std::max(needed, 2 * end.size)));
    appendRun(joined, end, 0, end.size);
    const qsizetype at = joined.size();
    joined.append(s);
    joined.append(kCrLf);
    TextBlock grown = end;
    grown.buffer = std::move(joined);
    grown.offset = 0;
    grown.gapAt = 0;
    grown.gapSize = 0;
    // Nothing from here on allocates.
    Group &group = m_groups.back();
    const qint64 units = utf16::unitsOfText(QByteArrayView(grown.buffer.constData() + at, s.size() + 2));
    grown.size = needed;
    grown.lines += 1;
    grown.units += units;
    if (s.size() > grown.longestLength) {
        grown.longest = grown.lines - 1;
        grown.longestLength = s.size();
    }
    group.blocks.back() = std::move(grown);
    group.lineEnds.back() += 1;
    group.byteEnds.back() += s.size() + 2;
    group.unitEnds.back() += units;
    if (s.size() > group.longestLength) {
        group.longestLength = s.size();
        group.longest = group.lines() - 1;
    }
    totalsChanged(m_groups.size() - 1, true);
    changed();
    return true;
}

bool LineStore::appendBlock(TextBlock &&block)
{
    Group &group = m_groups.back();
    // The room first, then the changes, which cannot fail.
    auto roomFor = [](auto &v, std::size_t n) {
        if (v.capacity() < n)
            v.reserve(2 * n);
    };
    if (group.blocks.size() >= 2 * std::size_t(m_layout.groupBlocks)) {
        // The last group is full: a new one after it.
        std::vector<TextBlock> one;
        one.reserve(std::size_t(m_layout.groupBlocks));
        one.push_back(block);
        Group fresh(std::move(one));
        const std::size_t n = m_groups.size() + 1;
        roomFor(m_groups, n), roomFor(m_lineEnds, n), roomFor(m_byteEnds, n), roomFor(m_unitEnds, n);
        m_groups.push_back(std::move(fresh));
        totalsChanged(n - 1, true);
        changed();
        return true;
    }
    const std::size_t n = group.blocks.size() + 1;
    roomFor(group.lineEnds, n), roomFor(group.byteEnds, n), roomFor(group.unitEnds, n), roomFor(group.blocks, n);
    if (block.longestLength > group.longestLength) {
        group.longestLength = block.longestLength;
        group.longest = group.lines() + block.longest;
    }
    group.lineEnds.push_back(group.lines() + block.lines);
    group.byteEnds.push_back(group.bytes() + block.size);
    group.unitEnds.push_back(group.units() + block.units);
    group.blocks.push_back(std::move(block));
    totalsChanged(m_groups.size() - 1, true);
    changed();
    return true;
}

TextPos LineStore::replace(TextPos from, TextPos to, QByteArrayView text)
{
    Q_ASSERT(from <= to);
    from = clamped(from);
    to = clamped(to);
    if (to < from)
        std::swap(from, to);
    if (Count() == 0) {
        // An empty store has no line to edit in: what is inserted makes its first lines.
        if (text.isEmpty())
            return {};
        Add(text);
        const qint64 last = Count() - 1;
        return {last, lineLength(last)};
    }

    if (TextPos end; editAtLongLine(from, to, text, end))
        return end;

    // The edited lines, whole: from the start of from's block to the end of to's, remade with the
    // edit in their middle. A small result takes in the next block too, so that blocks do not
    // crumble under many small edits. Everything is made before the store changes.
    const Place first = placeOfLine(from.line);
    Place last = placeOfLine(to.line);
    const qint64 begin = byteOffset(from) - first.byte;
    const qint64 endInLast = byteOffset(to) - last.byte;
    const TextBlock &lastBlock = blockAt(last);
    qint64 keep = lastBlock.size - endInLast; // the bytes after the edit in the last block
    Place next = last;
    const TextBlock *merged = nullptr;
    const qint64 size = begin + text.size() + keep;
    if (size < m_layout.blockBytes / 2 && last.line + lastBlock.lines < Count()) {
        next = placeOfLine(last.line + lastBlock.lines);
        merged = &blockAt(next);
        if (merged->size + size > m_layout.blockBytes)
            merged = nullptr;
    }
    QByteArray content;
    content.reserve(size + (merged ? merged->size : 0));
    appendRun(content, blockAt(first), 0, begin);
    content.append(text);
    appendRun(content, lastBlock, endInLast, lastBlock.size);
    if (merged) {
        appendRun(content, *merged, 0, merged->size);
        last = next;
    }
    std::vector<TextBlock> fresh = blocksOf(content, m_layout.blockBytes);

    // Where the inserted text ends: its line counted in the remade lines.
    const qint64 endOffset = begin + text.size();
    qint64 line = first.line;
    qint64 start = 0;
    for (const TextBlock &b : fresh) {
        if (start + b.size > endOffset || &b == &fresh.back()) {
            const auto [j, s] = b.lineAt(std::min(endOffset - start, b.size - 1));
            line += j;
            start += s;
            break;
        }
        line += b.lines;
        start += b.size;
    }
    replaceBlocks(first, last, std::move(fresh));
    return {line, std::min(endOffset - start, lineLength(line))};
}

TextBlock *LineStore::gapBlockOf(qint64 line) noexcept
{
    // A long line that is a block of its own, in a stretch of a buffer that block may write in (as
    // every buffer an edit made is, once the edit is over, and a split leaves its sides).
    const Place place = placeOfLine(line);
    TextBlock &block = m_groups[place.group].blocks[place.block];
    if (block.lines != 1 || block.size <= m_layout.blockBytes || !ownsRoom(place))
        return nullptr;
    return &block;
}

namespace {

QArrayData *shareOf(const TextBlock &b) noexcept
{
    return const_cast<QByteArray &>(b.buffer).data_ptr().d_ptr();
}

bool apart(const TextBlock &a, const TextBlock &b) noexcept
{
    return a.extentEnd() <= b.offset || b.extentEnd() <= a.offset;
}

// Past this many holders a buffer is a loaded file's or a pass's, shared by all its blocks: not
// worth a look for them.
constexpr int kMostSiblings = 16;

} // namespace

bool LineStore::ownsRoom(const Place &place) const noexcept
{
    const TextBlock &block = blockAt(place);
    QArrayData *const d = shareOf(block);
    if (!d || block.offset < 0 || block.extentEnd() > block.buffer.size())
        return false;
    // Any holder outside this store (a copy of it, a LineText, an undo's bytes) counts in the
    // reference count and in no block here, so it makes the counts differ.
    const int refs = d->ref_.loadAcquire();
    if (refs == 1)
        return true;
    if (refs > kMostSiblings)
        return false;
    // A split's sides lie near each other: the store is searched outward from the block.
    int found = 1;
    std::size_t fg = place.group, fb = place.block, bg = place.group, bb = place.block;
    bool forward = true, backward = true;
    auto seen = [&](const TextBlock &other) {
        if (shareOf(other) != d)
            return true;
        ++found;
        return apart(block, other);
    };
    while ((forward || backward) && found < refs) {
        if (forward) {
            if (++fb >= m_groups[fg].blocks.size()) {
                fb = 0;
                while (++fg < m_groups.size() && m_groups[fg].blocks.empty()) {
                }
            }
            if (fg >= m_groups.size())
                forward = false;
            else if (!seen(m_groups[fg].blocks[fb]))
                return false;
        }
        if (backward) {
            while (bb == 0 && bg > 0)
                bb = m_groups[--bg].blocks.size();
            if (bb == 0)
                backward = false;
            else if (!seen(m_groups[bg].blocks[--bb]))
                return false;
        }
    }
    return found == refs;
}

LineStore::GapEdit LineStore::prepareGapEdit(const TextBlock &block, qint64 begin, qint64 end, QByteArrayView text) const
{
    GapEdit e;
    e.begin = begin, e.end = end, e.text = text;
    e.oldSize = block.size;
    e.newSize = block.size + text.size() - (end - begin);
    // The characters the edit may change, from one that starts in both texts to one that does:
    // only those are counted again.
    const qint64 textEnd = block.size - 2;
    qint64 ws = std::max<qint64>(0, begin - 4);
    while (!block.charStartsAt(ws))
        --ws;
    qint64 we = std::min(end + 4, textEnd);
    while (we < textEnd && !block.charStartsAt(we))
        ++we;
    // The new text's units: its ends with the bytes around them, copied; its middle, between two
    // points of it where a character starts whatever comes before (see charStartsAt), counted
    // where it is.
    qint64 head = text.size(), tail = text.size();
    if (text.size() >= 16) {
        auto startsAt = [&](qint64 k) {
            auto continuation = [&](qint64 i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
            return !continuation(k) || (continuation(k - 1) && continuation(k - 2) && continuation(k - 3));
        };
        head = 4, tail = text.size() - 4;
        while (!startsAt(head))
            ++head;
        while (!startsAt(tail))
            --tail;
    }
    char ends[2][16];
    qint64 n0 = 0, n1 = 0;
    block.forEachRun(ws, begin, [&](const char *run, qint64 n) { std::memcpy(ends[0] + n0, run, std::size_t(n)), n0 += n; });
    if (text.size() >= 16) {
        std::memcpy(ends[0] + n0, text.data(), std::size_t(head)), n0 += head;
        std::memcpy(ends[1], text.data() + tail, std::size_t(text.size() - tail)), n1 = text.size() - tail;
    }
    block.forEachRun(end, we, [&](const char *run, qint64 n) { std::memcpy(ends[1] + n1, run, std::size_t(n)), n1 += n; });
    qint64 newUnits;
    if (text.size() >= 16) {
        newUnits = utf16::unitsOfText(QByteArrayView(ends[0], n0)) + unitsOfLineText(text.data() + head, tail - head) +
                   utf16::unitsOfText(QByteArrayView(ends[1], n1));
    } else {
        char all[40];
        std::memcpy(all, ends[0], std::size_t(n0));
        if (!text.isEmpty())
            std::memcpy(all + n0, text.data(), std::size_t(text.size()));
        std::memcpy(all + n0 + text.size(), ends[1], std::size_t(n1));
        newUnits = utf16::unitsOfText(QByteArrayView(all, n0 + text.size() + n1));
    }
    e.unitsDelta = newUnits - block.unitsIn(ws, we);
    const qint64 room = block.gapSize + (end - begin);
    if (room < text.size()) {
        // The gap grows by a fraction of the line, so that a line typed into, or pasted into
        // again and again, is copied a bounded number of times per byte it gains.
        const qint64 gap = std::max<qint64>(e.newSize / 8, 4096);
        e.grown = QByteArray(e.newSize + gap, Qt::Uninitialized);
        char *w = e.grown.data();
        block.forEachRun(0, begin, [&](const char *run, qint64 n) { std::memcpy(w, run, std::size_t(n)), w += n; });
        if (!text.isEmpty())
            std::memcpy(w, text.data(), std::size_t(text.size()));
        w += text.size() + gap;
        block.forEachRun(end, block.size, [&](const char *run, qint64 n) { std::memcpy(w, run, std::size_t(n)), w += n; });
        e.grownGap = gap;
    }
    return e;
}

void LineStore::commitGapBytes(TextBlock &block, GapEdit &e) noexcept
{
    if (!e.grown.isNull()) {
        block.buffer.swap(e.grown);
        block.offset = 0;
        block.gapAt = e.begin + e.text.size();
        block.gapSize = e.grownGap;
        block.size = e.newSize;
        return;
    }
    // The replaced bytes join the gap, which moves only as far as the nearer of their ends; the
    // text is then written at its start.
    if (block.gapSize == 0)
        block.gapAt = e.oldSize;
    if (block.gapAt <= e.begin)
        block.moveGap(e.begin);
    else if (block.gapAt >= e.end)
        block.moveGap(e.end);
    block.gapAt = e.begin;
    block.gapSize += e.end - e.begin;
    if (!e.text.isEmpty())
        std::memcpy(const_cast<char *>(block.data()) + block.gapAt, e.text.data(), std::size_t(e.text.size()));
    block.gapAt += e.text.size();
    block.gapSize -= e.text.size();
    block.size = e.newSize;
}

void LineStore::blockChanged(const Place &place, qint64 bytesDelta, qint64 unitsDelta) noexcept
{
    Group &group = m_groups[place.group];
    for (std::size_t b = place.block; b < group.blocks.size(); ++b) {
        group.byteEnds[b] += bytesDelta;
        group.unitEnds[b] += unitsDelta;
    }
    group.longestLength = -1;
    qint64 line = 0;
    for (const TextBlock &each : group.blocks) {
        if (each.longestLength > group.longestLength) {
            group.longestLength = each.longestLength;
            group.longest = line + each.longest;
        }
        line += each.lines;
    }
    totalsChanged(place.group, false);
    changed();
}

bool LineStore::editAtLongLine(TextPos from, TextPos to, QByteArrayView text, TextPos &endPos)
{
    // Edits that touch a long line held in a stretch of a buffer it may write in change it in
    // place, through its gap: inside the line, a short line joined onto either end of it, the
    // line split (both sides kept in its buffer where both are long and the gap holds the seam's
    // lines, else the smaller side copied out), or the two sides of such a split joined again.
    // Anything else goes the general way.
    TextBlock *const fromBlock = gapBlockOf(from.line);
    TextBlock *const toBlock = from.line == to.line ? fromBlock : gapBlockOf(to.line);
    if (!fromBlock && !toBlock)
        return false;
    // Joining two long lines, the larger one keeps its buffer and takes in the other.
    const bool hostAtFrom = fromBlock && (!toBlock || fromBlock->size >= toBlock->size);
    TextBlock &block = hostAtFrom ? *fromBlock : *toBlock;
    const char *const d = block.buffer.constData();
    if (!text.isEmpty() && std::less_equal<>()(d, text.data()) && std::less<>()(text.data(), d + block.buffer.size()))
        return false; // the text would move under the edit: the general way copies it first
    const qint64 length = block.size - 2;
    auto byte = [&](qint64 k) { return *block.at(k); };
    // An edit that leaves the line one line, written into its gap.
    auto writeInLine = [&](qint64 begin, qint64 end, QByteArrayView bytes) {
        const Place place = placeOfLine(from.line);
        GapEdit edit = prepareGapEdit(block, begin, end, bytes);
        commitGapBytes(block, edit);
        block.units += edit.unitsDelta;
        block.longestLength = block.size - 2;
        blockChanged(place, edit.newSize - edit.oldSize, edit.unitsDelta);
        endPos = {from.line, from.byte + text.size()};
        return true;
    };
    // The blocks that take the long line's place when the edit copied lines out of it or into
    // it: its own block with the counts the edit leaves (its bytes are written last, by
    // replaceBlocks), and `others` before or after it.
    auto withLongLine = [&](const GapEdit &edit, std::vector<TextBlock> &&others, bool othersFirst) {
        TextBlock changed = block;
        changed.size = edit.newSize;
        changed.units += edit.unitsDelta;
        changed.longest = 0;
        changed.longestLength = edit.newSize - 2;
        std::vector<TextBlock> blocks = std::move(others);
        blocks.insert(othersFirst ? blocks.end() : blocks.begin(), std::move(changed));
        return blocks;
    };

    if (from.line == to.line) {
        const qint64 b = from.byte, e = to.byte;
        const bool plain = text.isEmpty() || (!std::memchr(text.data(), '\r', std::size_t(text.size())) &&
                                              !std::memchr(text.data(), '\n', std::size_t(text.size())));
        const bool formsBreak = text.isEmpty() && b > 0 && e < length && byte(b - 1) == '\r' && byte(e) == '\n';
        if (plain && !formsBreak)
            return writeInLine(b, e, text); // the common case, a key: nothing to copy but the text
        // A CR before the edit or an LF after it may take part in a break with the text: they
        // are taken into it, so that every break of the result lies inside what is written.
        const bool before = b > 0 && byte(b - 1) == '\r';
        const bool after = e < length && byte(e) == '\n';
        QByteArray written;
        written.reserve(text.size() + 2);
        if (before)
            written.append('\r');
        written.append(text);
        if (after)
            written.append('\n');
        const qint64 wb = b - before, we = e + after;
        const qsizetype firstBreak = findCrLf(written);
        if (firstBreak < 0)
            return writeInLine(wb, we, written);
        qsizetype lastBreak = firstBreak;
        qint64 breaks = 0;
        for (qsizetype k = firstBreak; k >= 0; k = findCrLf(written, k + 2))
            lastBreak = k, ++breaks;
        const Place place = placeOfLine(from.line);
        const QByteArrayView firstLine = QByteArrayView(written).first(firstBreak + 2);
        const QByteArrayView lastLine = QByteArrayView(written).sliced(lastBreak + 2);
        const qint64 room = block.gapSize + (we - wb);
        GapEdit edit;
        std::vector<TextBlock> fresh;
        qint64 keptLine = from.line;
        if (std::min(wb, length - we) > m_layout.blockBytes && room >= firstLine.size() + lastLine.size()) {
            // Both sides long, and the gap holds what is written at the seam: the head keeps the
            // buffer's start, the tail its end, and nothing but the written lines is copied.
            // Their units are counted around the seam; a side's own, where the line is not one
            // unit a byte, on the smaller side, the other's found by difference.
            qint64 hs = std::max<qint64>(0, wb - 4);
            while (!block.charStartsAt(hs))
                --hs;
            qint64 te = std::min(we + 4, length);
            while (te < length && !block.charStartsAt(te))
                ++te;
            qint64 headUnits, tailUnits;
            const qint64 lineUnits = block.units - 1;
            if (lineUnits == length) {
                headUnits = hs, tailUnits = length - te;
            } else if (hs <= length - te) {
                headUnits = block.unitsIn(0, hs);
                tailUnits = lineUnits - headUnits - block.unitsIn(hs, te);
            } else {
                tailUnits = block.unitsIn(te, length);
                headUnits = lineUnits - tailUnits - block.unitsIn(hs, te);
            }
            QByteArray seam;
            seam.reserve(std::max(wb - hs + firstLine.size(), lastLine.size() + te - we));
            appendRun(seam, block, hs, wb);
            seam.append(firstLine.first(firstLine.size() - 2));
            headUnits += utf16::unitsOfText(seam) + 1;
            seam.clear();
            seam.append(lastLine);
            appendRun(seam, block, we, te);
            tailUnits += utf16::unitsOfText(seam) + 1;
            const QByteArrayView middle = QByteArrayView(written).sliced(firstBreak + 2, lastBreak - firstBreak);
            std::vector<TextBlock> between;
            if (!middle.isEmpty())
                between = blocksOf(middle.toByteArray(), m_layout.blockBytes);
            fresh.reserve(between.size() + 2);
            const qint64 slack = room - firstLine.size() - lastLine.size();
            TextBlock head = block;
            head.size = wb + firstLine.size();
            head.lines = 1;
            head.units = headUnits;
            head.longest = 0;
            head.longestLength = head.size - 2;
            head.gapAt = head.size;
            head.gapSize = slack / 2;
            TextBlock tail = block;
            tail.offset = head.extentEnd();
            tail.size = lastLine.size() + block.size - we;
            tail.units = tailUnits;
            tail.longest = 0;
            tail.longestLength = tail.size - 2;
            tail.gapAt = 0;
            tail.gapSize = slack - head.gapSize;
            edit.split = true;
            edit.old = block;
            edit.begin = wb, edit.end = we;
            edit.first = firstLine, edit.last = lastLine;
            edit.room = room;
            fresh.push_back(std::move(head));
            fresh.insert(fresh.end(), std::make_move_iterator(between.begin()), std::make_move_iterator(between.end()));
            fresh.push_back(std::move(tail));
        } else {
            // The larger side stays in the line's buffer, the smaller one is copied out with the
            // written lines into blocks of its own.
            const bool keepHead = wb >= length - we;
            QByteArray copied;
            if (keepHead) {
                copied.reserve(written.size() - firstBreak - 2 + block.size - we);
                copied.append(QByteArrayView(written).sliced(firstBreak + 2));
                appendRun(copied, block, we, block.size);
                edit = prepareGapEdit(block, wb, length, QByteArrayView(written).first(firstBreak));
            } else {
                copied.reserve(wb + lastBreak + 2);
                appendRun(copied, block, 0, wb);
                copied.append(QByteArrayView(written).first(lastBreak + 2));
                edit = prepareGapEdit(block, 0, we, QByteArrayView(written).sliced(lastBreak + 2));
            }
            fresh = withLongLine(edit, blocksOf(copied, m_layout.blockBytes), !keepHead);
            keptLine = keepHead ? from.line : from.line + breaks;
        }
        replaceBlocks(place, place, std::move(fresh), &edit, keptLine);
        // Where the inserted text ends: after the breaks that lie wholly before its end.
        const qint64 endInWritten = qint64(before) + text.size();
        qint64 line = from.line, lineStart = 0;
        for (qsizetype k = firstBreak; k >= 0 && k + 2 <= endInWritten; k = findCrLf(written, k + 2))
            ++line, lineStart = wb + k + 2;
        endPos = {line, std::min(b + text.size() - lineStart, lineLength(line))};
        return true;
    }

    // The two sides of a split joined again (the split's undo): they are made one block with the
    // gaps between their texts, and the edit is made through that gap. Only the lines between
    // are dropped; nothing is copied but the text.
    if (fromBlock && toBlock && shareOf(*fromBlock) == shareOf(*toBlock) && fromBlock->extentEnd() == toBlock->offset) {
        const TextBlock &head = *fromBlock, &tail = *toBlock;
        const bool plain = text.isEmpty() || (!std::memchr(text.data(), '\r', std::size_t(text.size())) &&
                                              !std::memchr(text.data(), '\n', std::size_t(text.size())));
        const bool formsBreak = text.isEmpty() && from.byte > 0 && *head.at(from.byte - 1) == '\r' &&
                                to.byte < tail.size - 2 && *tail.at(to.byte) == '\n';
        if (plain && !formsBreak) {
            // Moving the gaps changes no text, so the store is as it was should what follows fail.
            head.moveGap(head.size);
            tail.moveGap(0);
            TextBlock both = head;
            both.size = head.size + tail.size;
            both.gapAt = head.size;
            both.gapSize = head.gapSize + tail.gapSize;
            // The units are counted from the texts' ends inward to the join, around which the
            // characters may change: what the edit removes and writes, and a few bytes more.
            const qint64 headLength = head.size - 2, tailLength = tail.size - 2;
            qint64 hs = std::max<qint64>(0, from.byte - 4);
            while (!head.charStartsAt(hs))
                --hs;
            qint64 te = std::min(to.byte + 4, tailLength);
            while (te < tailLength && !tail.charStartsAt(te))
                ++te;
            QByteArray seam;
            seam.reserve(from.byte - hs + text.size() + te - to.byte);
            appendRun(seam, head, hs, from.byte);
            seam.append(text);
            appendRun(seam, tail, to.byte, te);
            const qint64 units = head.units - 1 - head.unitsIn(hs, headLength) + utf16::unitsOfText(seam) + tail.units - 1 -
                                 tail.unitsIn(0, te) + 1;
            GapEdit edit = prepareGapEdit(both, from.byte, head.size + to.byte, text);
            std::vector<TextBlock> fresh;
            fresh.reserve(1);
            TextBlock &joined = fresh.emplace_back(both);
            joined.size = edit.newSize;
            joined.lines = 1;
            joined.units = units;
            joined.longest = 0;
            joined.longestLength = edit.newSize - 2;
            replaceBlocks(placeOfLine(from.line), placeOfLine(to.line), std::move(fresh), &edit, from.line);
            endPos = {from.line, from.byte + text.size()};
            return true;
        }
    }

    // A join: the lines from one to the other become one, the long line's buffer keeping its
    // text; the line at the other end and the rest of its block are copied, the lines between
    // dropped.
    const Place longPlace = placeOfLine(hostAtFrom ? from.line : to.line);
    const Place otherPlace = placeOfLine(hostAtFrom ? to.line : from.line);
    const TextBlock &other = blockAt(otherPlace);
    const qint64 j = (hostAtFrom ? to.line : from.line) - otherPlace.line;
    const qint64 otherStart = other.lineStart(j);
    const qint64 otherEnd = other.lines == 1 ? other.size : other.lineStart(j + 1);
    QByteArray written;
    QByteArray rest; // the other block's lines that stay
    GapEdit edit;
    // A plain join (Backspace, Delete, the undo of Enter) writes the other line's part from where
    // it lies, a line holding no CR LF: one copy of it, not two.
    const qint64 partFrom = hostAtFrom ? otherStart + to.byte : otherStart;
    const qint64 partTo = hostAtFrom ? otherEnd - 2 : otherStart + from.byte;
    const bool seam = hostAtFrom ? from.byte > 0 && byte(from.byte - 1) == '\r' : to.byte < length && byte(to.byte) == '\n';
    const bool inPlace = text.isEmpty() && !seam && other.contiguous(partFrom, partTo);
    if (inPlace) {
        const QByteArrayView part(other.at(partFrom), partTo - partFrom);
        if (hostAtFrom) {
            rest.reserve(other.size - otherEnd);
            appendRun(rest, other, otherEnd, other.size);
            edit = prepareGapEdit(block, from.byte, length, part);
        } else {
            rest.reserve(otherStart);
            appendRun(rest, other, 0, otherStart);
            edit = prepareGapEdit(block, 0, to.byte, part);
        }
        edit.source = other.buffer;
    } else if (hostAtFrom) {
        // The long line's end, text and the rest of the last line after `to`.
        const bool before = seam;
        written.reserve(qint64(before) + text.size() + otherEnd - 2 - otherStart - to.byte);
        if (before)
            written.append('\r');
        written.append(text);
        appendRun(written, other, otherStart + to.byte, otherEnd - 2);
        if (findCrLf(written) >= 0)
            return false;
        rest.reserve(other.size - otherEnd);
        appendRun(rest, other, otherEnd, other.size);
        edit = prepareGapEdit(block, from.byte - before, length, written);
    } else {
        // The first line's start before `from`, text, and the long line after `to`.
        const bool after = seam;
        written.reserve(from.byte + text.size() + qint64(after));
        appendRun(written, other, otherStart, otherStart + from.byte);
        written.append(text);
        if (after)
            written.append('\n');
        if (findCrLf(written) >= 0)
            return false;
        rest.reserve(otherStart);
        appendRun(rest, other, 0, otherStart);
        edit = prepareGapEdit(block, 0, to.byte + after, written);
    }
    std::vector<TextBlock> fresh = withLongLine(edit, blocksOf(rest, m_layout.blockBytes), !hostAtFrom);
    if (hostAtFrom)
        replaceBlocks(longPlace, otherPlace, std::move(fresh), &edit, from.line);
    else
        replaceBlocks(otherPlace, longPlace, std::move(fresh), &edit, from.line);
    endPos = {from.line, from.byte + text.size()};
    return true;
}

void LineStore::replaceBlocks(const Place &first, const Place &last, std::vector<TextBlock> &&fresh, GapEdit *edit,
                              qint64 editedLine)
{
    // The edited block's bytes change once the blocks stand in their groups and nothing can
    // fail: before that a failure leaves the store as it was.
    auto commit = [&]() noexcept {
        if (edit && edit->split) {
            // The replaced bytes join the old block's gap, which then lies at the seam; the first
            // and the last written lines go at its ends, as the head and the tail expect them.
            const TextBlock &old = edit->old;
            if (old.gapSize == 0)
                old.gapAt = old.size;
            if (old.gapAt <= edit->begin)
                old.moveGap(edit->begin);
            else if (old.gapAt >= edit->end)
                old.moveGap(edit->end);
            char *const seam = const_cast<char *>(old.data()) + edit->begin;
            std::memcpy(seam, edit->first.data(), std::size_t(edit->first.size()));
            std::memcpy(seam + edit->room - edit->last.size(), edit->last.data(), std::size_t(edit->last.size()));
        } else if (edit) {
            const Place p = placeOfLine(editedLine);
            commitGapBytes(m_groups[p.group].blocks[p.block], *edit);
        }
    };
    const std::size_t per = std::size_t(m_layout.groupBlocks);
    const Group &firstGroup = m_groups[first.group];
    const Group &lastGroup = m_groups[last.group];
    // The blocks of the groups touched, with the new ones in place of the old.
    std::vector<TextBlock> blocks;
    const std::size_t tail = lastGroup.blocks.size() - std::min(lastGroup.blocks.size(), last.block + 1);
    blocks.reserve(first.block + fresh.size() + tail);
    blocks.insert(blocks.end(), firstGroup.blocks.begin(), firstGroup.blocks.begin() + qsizetype(first.block));
    blocks.insert(blocks.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    blocks.insert(blocks.end(), lastGroup.blocks.end() - qsizetype(tail), lastGroup.blocks.end());

    if (first.group == last.group && !blocks.empty() && blocks.size() <= 2 * per) {
        // The common case: one group remade, the others as they are.
        Group group(std::move(blocks));
        m_groups[first.group] = std::move(group);
        totalsChanged(first.group, false);
        commit();
        changed();
        return;
    }
    // Else the groups touched are cut again, as even as the layout allows.
    // Everything is made first; the groups left as they were are then moved, which cannot fail.
    const std::size_t made = (blocks.size() + per - 1) / per;
    std::vector<Group> remade;
    remade.reserve(made);
    for (std::size_t k = 0; k < made; ++k) {
        const std::size_t from = blocks.size() * k / made, to = blocks.size() * (k + 1) / made;
        std::vector<TextBlock> part(std::make_move_iterator(blocks.begin() + qsizetype(from)),
                                    std::make_move_iterator(blocks.begin() + qsizetype(to)));
        remade.emplace_back(std::move(part));
    }
    const std::size_t total = m_groups.size() - (last.group - first.group + 1) + made;
    std::vector<Group> groups;
    groups.reserve(total);
    std::vector<qint64> a, b, c;
    a.reserve(total), b.reserve(total), c.reserve(total);
    for (std::size_t g = 0; g < first.group; ++g)
        groups.push_back(std::move(m_groups[g]));
    for (Group &g : remade)
        groups.push_back(std::move(g));
    for (std::size_t g = last.group + 1; g < m_groups.size(); ++g)
        groups.push_back(std::move(m_groups[g]));
    m_lineEnds.swap(a), m_byteEnds.swap(b), m_unitEnds.swap(c);
    m_groups.swap(groups);
    totalsChanged(0, false);
    commit();
    changed();
}

} // namespace rq54
