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
    joined.append(end.view());
    const qsizetype at = joined.size();
    joined.append(s);
    joined.append(kCrLf);
    TextBlock grown = end;
    grown.buffer = std::move(joined);
    grown.offset = 0;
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

    if (from.line == to.line && editLongLineInPlace(from, to, text))
        return {from.line, from.byte + text.size()};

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
    content.append(blockAt(first).data(), begin);
    content.append(text);
    content.append(lastBlock.data() + endInLast, keep);
    if (merged) {
        content.append(merged->view());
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

namespace {

bool continuation(const char *d, qint64 i) noexcept
{
    return (static_cast<unsigned char>(d[i]) & 0xC0) == 0x80;
}

// Whether every decoding of text that agrees with d up to i lands on a character at i: a byte
// that is no continuation byte always starts one, and so does any byte after three continuation
// bytes, the most a character holds.
bool charStartAt(const char *d, qint64 i) noexcept
{
    return i == 0 || !continuation(d, i) || (i >= 3 && continuation(d, i - 1) && continuation(d, i - 2) && continuation(d, i - 3));
}

} // namespace

bool LineStore::editLongLineInPlace(TextPos from, TextPos to, QByteArrayView text)
{
    // An edit inside one long line that is a block of its own, in a buffer that block alone holds
    // and that makes no line break and undoes none: the bytes move in place, as in one buffer,
    // and only the characters around the edit are counted again.
    const Place place = placeOfLine(from.line);
    TextBlock &block = m_groups[place.group].blocks[place.block];
    QByteArray &buffer = block.buffer;
    if (block.lines != 1 || block.size <= m_layout.blockBytes || block.offset != 0 || block.size != buffer.size() ||
        !buffer.isDetached())
        return false;
    const qint64 begin = from.byte, end = to.byte, oldSize = block.size;
    const qint64 newSize = oldSize + text.size() - (end - begin);
    const char *const d = buffer.constData();
    const bool own = !text.isEmpty() && std::less_equal<>()(d, text.data()) && std::less<>()(text.data(), d + oldSize);
    const bool breaks = !text.isEmpty() && (std::memchr(text.data(), '\n', std::size_t(text.size())) ||
                                            std::memchr(text.data(), '\r', std::size_t(text.size())));
    if (own || breaks ||
        (begin > 0 && d[begin - 1] == '\r' && d[end] == '\n'))
        return false;
    // The characters the edit may change, from one that starts in both texts to one that does.
    qint64 ws = std::max<qint64>(0, begin - 4);
    while (!charStartAt(d, ws))
        --ws;
    qint64 we = std::min(end + 4, oldSize - 2);
    while (we < oldSize - 2 && !charStartAt(d, we))
        ++we;
    QByteArray around;
    around.reserve(begin - ws + text.size() + we - end);
    around.append(d + ws, begin - ws);
    around.append(text);
    around.append(d + end, we - end);
    const qint64 unitsDelta = utf16::unitsOfText(around) - utf16::unitsOfText(QByteArrayView(d + ws, we - ws));
    // Room first: a buffer that must grow is made anew with half as much again.
    if (newSize > buffer.capacity() - buffer.data_ptr().freeSpaceAtBegin()) {
        QByteArray grown;
        grown.reserve(newSize + newSize / 2);
        grown.append(d, begin);
        grown.append(text);
        grown.append(d + end, oldSize - end);
        buffer.swap(grown);
    } else {
        // Nothing from here on allocates. Growing, the size comes first, so that no byte is
        // written past it.
        if (newSize > oldSize)
            buffer.resize(newSize);
        char *const w = buffer.data();
        std::memmove(w + begin + text.size(), w + end, std::size_t(oldSize - end));
        if (!text.isEmpty())
            std::memcpy(w + begin, text.data(), std::size_t(text.size()));
        if (newSize < oldSize)
            buffer.resize(newSize);
    }
    block.size = newSize;
    block.units += unitsDelta;
    block.longestLength = newSize - 2;
    Group &group = m_groups[place.group];
    for (std::size_t b = place.block; b < group.blocks.size(); ++b) {
        group.byteEnds[b] += newSize - oldSize;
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
    return true;
}

void LineStore::replaceBlocks(const Place &first, const Place &last, std::vector<TextBlock> &&fresh)
{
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
    takeGroups(groups);
}

} // namespace rq54
