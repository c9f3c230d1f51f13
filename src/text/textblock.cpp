// SPDX-License-Identifier: MIT
#include "textblock.h"

#include "kernels.h"
#include "utf16units.h"

#include <algorithm>
#include <cstring>

namespace rq54 {

namespace {

qint64 wellFormedUnits(const char *p, qint64 n) noexcept
{
    return qint64(kernels::wellFormedUtf16Units(p, std::size_t(n)));
}

// The units of whole lines, each CR LF one.
qint64 unitsOfLines(const char *p, qint64 n, qint64 lines) noexcept
{
    if (qint64(kernels::validUtf8Prefix(p, std::size_t(n))) == n)
        return wellFormedUnits(p, n) - lines;
    return utf16::unitsOfText(QByteArrayView(p, n));
}

} // namespace

qint64 unitsOfLineText(const char *p, qint64 n) noexcept
{
    return unitsOfLines(p, n, 0);
}

qint64 TextBlock::lineStart(qint64 j) const noexcept
{
    if (j <= 0)
        return 0;
    if (j >= lines)
        return size;
    const char *const d = data();
    const char *p = d;
    const char *const end = d + size;
    // A block starts a line, so an LF at its first byte ends no break.
    while ((p = static_cast<const char *>(std::memchr(p, '\n', std::size_t(end - p))))) {
        ++p;
        if (p - d >= 2 && p[-2] == '\r' && --j == 0)
            return p - d;
    }
    return size;
}

namespace {

// Through a piece on the stack: the vector massage stores whole blocks past what it writes,
// which must not reach bytes written already.
void massageTo(const char *in, qint64 n, char *out) noexcept
{
    constexpr qint64 kPiece = 8 * 1024;
    char piece[kPiece + kernels::kMassageSlack];
    const kernels::Isa isa = kernels::bestIsa();
    for (qint64 at = 0; at < n; at += kPiece) {
        const std::size_t written = kernels::massage(in + at, std::size_t(std::min(kPiece, n - at)), piece, isa);
        std::memcpy(out, piece, written);
        out += written;
    }
}

} // namespace

std::size_t PendingLine::chunkOf(qint64 k) const noexcept
{
    // The last chunk starting at or before k: a chunk that massages to nothing starts where the
    // next does, and holds no byte.
    const auto it = std::upper_bound(start.begin(), start.end() - 1, k);
    return std::size_t(it - start.begin()) - 1;
}

void PendingLine::fill(qint64 fromByte, qint64 toByte) noexcept
{
    if (fromByte >= toByte || left == 0)
        return;
    const std::size_t last = chunkOf(toByte - 1);
    char *const out = const_cast<char *>(target.constData()) + at;
    for (std::size_t c = chunkOf(fromByte); c <= last; ++c) {
        if (filled[c])
            continue;
        massageTo(source.constData() + from + sourceStart[c], sourceStart[c + 1] - sourceStart[c], out + start[c]);
        filled[c] = true;
        --left;
    }
}

void TextBlock::fill() const noexcept
{
    if (pendingLine) {
        pendingLine->fill(0, size);
        pendingLine.reset();
        return;
    }
    massageTo(pendingSource.constData() + pendingFrom, pendingSize, const_cast<char *>(base()));
    pendingSource = QByteArray();
    pendingFrom = 0;
}

void TextBlock::fillRange(qint64 from, qint64 to) const noexcept
{
    if (!pendingLine) {
        fill();
        return;
    }
    pendingLine->fill(from, to);
    if (pendingLine->left == 0)
        pendingLine.reset();
}

void TextBlock::moveGap(qint64 to) const noexcept
{
    if (gapSize == 0) {
        gapAt = to;
        return;
    }
    // The gap and the text around it lie in the block's own stretch of its buffer, which no other
    // holder reads (a buffer is shared only by blocks of one store with stretches apart), so a
    // const block may move them: its text stays what it was.
    char *const base = const_cast<char *>(data());
    if (to < gapAt)
        std::memmove(base + to + gapSize, base + to, std::size_t(gapAt - to));
    else if (to > gapAt)
        std::memmove(base + gapAt, base + gapAt + gapSize, std::size_t(to - gapAt));
    gapAt = to;
}

bool TextBlock::charStartsAt(qint64 k) const noexcept
{
    if (pendingLine) {
        // Well-formed: a character starts wherever no continuation byte stands.
        if (k <= 0 || k >= size)
            return true;
        fillRange(k, k + 1);
        return (static_cast<unsigned char>(base()[k]) & 0xC0) != 0x80;
    }
    auto continuation = [this](qint64 i) { return (static_cast<unsigned char>(*at(i)) & 0xC0) == 0x80; };
    return k <= 0 || k >= size || !continuation(k) ||
           (k >= 3 && continuation(k - 1) && continuation(k - 2) && continuation(k - 3));
}

namespace {

// The stretch around a block's gap that no character crosses on either side: from the last point
// at or before the gap where a character starts to the first at or after it (at most six bytes,
// since a point that starts no character has a continuation byte within three before it).
struct Seam
{
    qint64 from, to;
    char bytes[8];
    QByteArrayView view() const noexcept { return QByteArrayView(bytes, to - from); }
};

Seam seamOf(const TextBlock &b) noexcept
{
    Seam s{b.gapAt, b.gapAt, {}};
    while (!b.charStartsAt(s.from))
        --s.from;
    while (!b.charStartsAt(s.to))
        ++s.to;
    for (qint64 k = s.from; k < s.to; ++k)
        s.bytes[k - s.from] = *b.at(k);
    return s;
}

} // namespace

qint64 TextBlock::unitsIn(qint64 from, qint64 to) const noexcept
{
    if (from >= to)
        return 0;
    if (contiguous(from, to))
        return unitsOfLineText(at(from), to - from);
    const Seam s = seamOf(*this);
    return unitsOfLineText(at(from), s.from - from) + utf16::unitsOfText(s.view()) + unitsOfLineText(at(s.to), to - s.to);
}

qint64 TextBlock::unitsBefore(qint64 k) const noexcept
{
    if (const std::shared_ptr<PendingLine> line = pendingLine) {
        // Within the chunk: a character never crosses a chunk's end.
        const std::size_t c = line->chunkOf(std::clamp<qint64>(k, 0, size - 1));
        const qint64 begin = line->start[c], end = line->start[c + 1];
        fillRange(begin, end);
        return line->unitsBefore[c] + utf16::unitsBefore(QByteArrayView(base() + begin, end - begin), k - begin);
    }
    if (!gapped())
        return utf16::unitsBefore(view(), k);
    const Seam s = seamOf(*this);
    if (k <= s.from)
        return utf16::unitsBefore(QByteArrayView(data(), s.from), k);
    const qint64 before = utf16::unitsOfText(QByteArrayView(data(), s.from));
    if (k < s.to)
        return before + utf16::unitsBefore(s.view(), k - s.from);
    return before + utf16::unitsOfText(s.view()) + utf16::unitsBefore(QByteArrayView(at(s.to), size - s.to), k - s.to);
}

qint64 TextBlock::byteOfUnit(qint64 u) const noexcept
{
    if (const std::shared_ptr<PendingLine> line = pendingLine) {
        const auto it = std::upper_bound(line->unitsBefore.begin(), line->unitsBefore.end() - 1, u);
        const std::size_t c = std::size_t(it - line->unitsBefore.begin()) - 1;
        const qint64 begin = line->start[c], end = line->start[c + 1];
        fillRange(begin, end);
        return begin + utf16::byteOfUnit(QByteArrayView(base() + begin, end - begin), u - line->unitsBefore[c]);
    }
    if (!gapped())
        return utf16::byteOfUnit(view(), u);
    const Seam s = seamOf(*this);
    qint64 reached = 0;
    const qint64 inFirst = utf16::byteOfUnit(QByteArrayView(data(), s.from), u, &reached);
    if (inFirst < s.from)
        return inFirst;
    u -= reached;
    const qint64 inSeam = utf16::byteOfUnit(s.view(), u, &reached);
    if (inSeam < s.to - s.from)
        return s.from + inSeam;
    return s.to + utf16::byteOfUnit(QByteArrayView(at(s.to), size - s.to), u - reached);
}

std::pair<qint64, qint64> TextBlock::lineAt(qint64 at) const noexcept
{
    if (lines <= 1)
        return {0, 0}; // a long line is not searched for breaks it cannot hold
    const char *const d = data();
    qint64 line = 0;
    qint64 start = 0;
    const char *p = d;
    const char *const end = d + size;
    while ((p = static_cast<const char *>(std::memchr(p, '\n', std::size_t(end - p))))) {
        ++p;
        if (p - d >= 2 && p[-2] == '\r') {
            if (p - d > at || line + 1 >= lines)
                break;
            ++line;
            start = p - d;
        }
    }
    return {line, start};
}

namespace {

// Made twice, so that the loop over the lines of a cut without cuts (a load's) carries nothing of
// theirs.
template <bool kCuts>
qsizetype cutLines(const QByteArray &buffer, qsizetype from, qsizetype to, qint64 blockBytes, std::vector<TextBlock> &out,
                   TextForm form, std::size_t maxBlocks, std::span<const qint64> cuts)
{
    const char *const data = buffer.constData();
    // The block being made lives in locals, so that the loop over the lines, which runs once a
    // line, keeps them in registers; a block is only written out at its end.
    qint64 blockStart = from;
    qint64 lineStart = from; // the start of the line being measured
    qint64 lines = 0, longest = 0, longestLength = 0;
    std::size_t made = 0;
    auto close = [&](qint64 end) {
        TextBlock &block = out.emplace_back();
        block.buffer = buffer;
        block.offset = blockStart;
        block.size = end - blockStart;
        block.lines = lines;
        block.longest = longest;
        block.longestLength = longestLength;
        block.units = form == TextForm::Ascii        ? block.size - lines
                      : form == TextForm::WellFormed ? wellFormedUnits(data + blockStart, block.size) - lines
                                                     : unitsOfLines(data + blockStart, block.size, lines);
        blockStart = end;
        lines = 0;
        longest = 0;
        longestLength = 0;
        ++made;
    };
    // Small enough that its table of line starts (8 bytes a line start, one every two bytes at
    // most) stays below the size glibc maps afresh for each allocation: the press cuts on several
    // threads at once, and every map and unmap stops all of their page faults a while.
    constexpr qint64 kWindow = 12 * 1024;
    std::vector<qint64> starts;
    starts.reserve(std::size_t(std::min<qint64>(kWindow, to - from) / 2 + 2));
    for (qint64 at = from; at < to; at += kWindow) {
        starts.clear();
        kernels::appendLineStarts(data, std::size_t(at), std::size_t(std::min<qint64>(at + kWindow, to)), starts);
        const qint64 *s = starts.data();
        const qint64 *const e = s + starts.size();
        if (s != e && *s <= from)
            ++s; // a break whose LF is the range's first byte ends no line of it
        for (; s != e; ++s) {
            const qint64 next = *s;
            // The line [lineStart, next) ends; a block would grow past its bytes: it ends before.
            if (next - blockStart > blockBytes && lines > 0) [[unlikely]] {
                if (made == maxBlocks)
                    return qsizetype(blockStart);
                close(lineStart);
            }
            const qint64 length = next - lineStart - 2;
            if (length > longestLength || lines == 0) {
                longest = lines;
                longestLength = length;
            }
            ++lines;
            lineStart = next;
            if (kCuts && !cuts.empty() && next >= cuts.front()) [[unlikely]] {
                while (!cuts.empty() && cuts.front() <= next)
                    cuts = cuts.subspan(1);
                if (made == maxBlocks)
                    return qsizetype(blockStart);
                close(lineStart);
            }
        }
    }
    if (lines > 0) {
        if (made == maxBlocks)
            return qsizetype(blockStart);
        close(lineStart);
    }
    return to;
}

} // namespace

qsizetype cutIntoBlocks(const QByteArray &buffer, qsizetype from, qsizetype to, qint64 blockBytes,
                        std::vector<TextBlock> &out, TextForm form, std::size_t maxBlocks,
                        std::span<const qint64> cuts)
{
    return cuts.empty() ? cutLines<false>(buffer, from, to, blockBytes, out, form, maxBlocks, cuts)
                        : cutLines<true>(buffer, from, to, blockBytes, out, form, maxBlocks, cuts);
}

} // namespace rq54
