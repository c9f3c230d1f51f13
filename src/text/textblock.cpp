// SPDX-License-Identifier: MIT
#include "textblock.h"

#include "kernels.h"
#include "utf16units.h"

#include <algorithm>
#include <cstring>

namespace rq54 {

namespace {

bool isAscii(const char *p, qint64 n) noexcept
{
    quint64 any = 0;
    qint64 i = 0;
    for (; i + 8 <= n; i += 8) {
        quint64 w;
        std::memcpy(&w, p + i, sizeof w);
        any |= w;
    }
    for (; i < n; ++i)
        any |= static_cast<unsigned char>(p[i]);
    return (any & 0x8080808080808080ull) == 0;
}

// The UTF-16 units of well-formed UTF-8: one per byte that starts a character, one more per
// four-byte character. Eight bytes at a time: a continuation byte has its top bits 10, a
// four-byte character's first byte its top four bits set.
qint64 wellFormedUnits(const char *p, qint64 n) noexcept
{
    constexpr quint64 kHigh = 0x8080808080808080ull;
    qint64 units = n;
    qint64 i = 0;
    for (; i + 8 <= n; i += 8) {
        quint64 w;
        std::memcpy(&w, p + i, sizeof w);
        const quint64 continuation = w & ~(w << 1) & kHigh;
        const quint64 four = w & (w << 1) & (w << 2) & (w << 3) & kHigh;
        // Each mask holds at most the top bit of each byte: their count is the sum of the bytes
        // once moved down, gathered into the top byte by one multiplication (no popcount
        // instruction is assumed of the machine).
        constexpr quint64 kOnes = 0x0101010101010101ull;
        units += qint64(((four >> 7) * kOnes) >> 56) - qint64(((continuation >> 7) * kOnes) >> 56);
    }
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        units += qint64(c >= 0xF0) - qint64((c & 0xC0) == 0x80);
    }
    return units;
}

// The units of whole lines, each CR LF one.
qint64 unitsOfLines(const char *p, qint64 n, qint64 lines) noexcept
{
    if (isAscii(p, n))
        return n - lines;
    if (qint64(kernels::validUtf8Prefix(p, std::size_t(n))) == n)
        return wellFormedUnits(p, n) - lines;
    return utf16::unitsOfText(QByteArrayView(p, n));
}

} // namespace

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

void cutIntoBlocks(const QByteArray &buffer, qsizetype from, qsizetype to, qint64 blockBytes,
                   std::vector<TextBlock> &out)
{
    const char *const data = buffer.constData();
    TextBlock block;
    block.buffer = buffer;
    block.offset = from;
    qint64 lineStart = from; // the start of the line being measured
    auto close = [&](qint64 end) {
        block.size = end - block.offset;
        block.units = unitsOfLines(data + block.offset, block.size, block.lines);
        out.push_back(block);
        block.offset = end;
        block.lines = 0;
        block.longest = 0;
        block.longestLength = 0;
    };
    auto take = [&](qint64 next) {
        // The line [lineStart, next) ends; a block would grow past its bytes: it ends before.
        if (block.lines > 0 && next - block.offset > blockBytes)
            close(lineStart);
        const qint64 length = next - lineStart - 2;
        if (block.lines == 0 || length > block.longestLength) {
            block.longest = block.lines;
            block.longestLength = length;
        }
        ++block.lines;
        lineStart = next;
    };
    constexpr qint64 kWindow = 64 * 1024;
    std::vector<qint64> starts;
    starts.reserve(std::size_t(std::min<qint64>(kWindow, to - from) / 2 + 2));
    for (qint64 at = from; at < to; at += kWindow) {
        starts.clear();
        kernels::appendLineStarts(data, std::size_t(at), std::size_t(std::min<qint64>(at + kWindow, to)), starts);
        for (const qint64 next : starts) {
            if (next > from)
                take(next);
        }
    }
    if (block.lines > 0)
        close(lineStart);
}

} // namespace rq54
