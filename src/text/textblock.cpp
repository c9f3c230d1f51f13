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

qsizetype cutIntoBlocks(const QByteArray &buffer, qsizetype from, qsizetype to, qint64 blockBytes,
                        std::vector<TextBlock> &out, TextForm form, std::size_t maxBlocks)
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
    constexpr qint64 kWindow = 64 * 1024;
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
        }
    }
    if (lines > 0) {
        if (made == maxBlocks)
            return qsizetype(blockStart);
        close(lineStart);
    }
    return to;
}

} // namespace rq54
