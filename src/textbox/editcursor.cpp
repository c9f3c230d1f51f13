// SPDX-License-Identifier: MIT
#include "editcursor.h"

#include "segmentlayout.h"
#include "textnavigation.h"

namespace rq54 {

// Turns positions in a line store into other valid positions: into range after a change, from a
// flat byte offset, or from one caret move to the next. The store is only read and no state is
// kept, so callers hold the caret and the x that vertical moves aim for. With no lines, each
// function returns a default position.
TextPos clampPosition(const LineStore &lines, TextPos pos)
{
    const qint64 count = lines.Count();
    if (count == 0)
        return {};
    pos.line = std::clamp<qint64>(pos.line, 0, count - 1);
    // The line must be clamped first, because the byte is then fitted to that line's text.
    pos.byte = nav::clampToChar(StoreLine(lines, pos.line), pos.byte);
    return pos;
}

TextPos positionOfOffset(const LineStore &lines, qint64 offset)
{
    const qint64 count = lines.Count();
    if (count == 0)
        return {};
    qint64 lo = 0;
    qint64 hi = count - 1;
    while (lo < hi) {
        // Rounding up keeps the search moving: with lo 0 and hi 1, mid is 1, whereas rounding down
        // would give 0 and lo = mid would loop forever.
        const qint64 mid = lo + (hi - lo + 1) / 2;
        if (lines.byteOffset({mid, 0}) <= offset)
            lo = mid;
        else
            hi = mid - 1;
    }
    return {lo, offset - lines.byteOffset({lo, 0})};
}

TextPos moved(const LineStore &lines, const SegmentLayout &layout, TextPos from, Move move, double x,
              qint64 pageLines)
{
    const qint64 count = lines.Count();
    if (count == 0)
        return {};
    // from.line must already exist here; only the target line is clamped below.
    const StoreLine line(lines, from.line);
    const qint64 len = line.size();
    switch (move) {
    case Move::Left:
        if (from.byte > 0)
            return {from.line, nav::nextGrapheme(line, from.byte, false)};
        return from.line > 0 ? TextPos{from.line - 1, lines.lineLength(from.line - 1)} : from;
    case Move::Right:
        if (from.byte < len)
            return {from.line, nav::nextGrapheme(line, from.byte, true)};
        return from.line + 1 < count ? TextPos{from.line + 1, 0} : from;
    case Move::WordLeft:
        if (from.byte > 0)
            return {from.line, nav::nextWord(line, from.byte, false)};
        return from.line > 0 ? TextPos{from.line - 1, lines.lineLength(from.line - 1)} : from;
    case Move::WordRight:
        if (from.byte < len)
            return {from.line, nav::nextWord(line, from.byte, true)};
        return from.line + 1 < count ? TextPos{from.line + 1, 0} : from;
    case Move::Home:
        return {from.line, 0};
    case Move::End:
        return {from.line, len};
    case Move::DocStart:
        return {0, 0};
    case Move::DocEnd:
        return {count - 1, lines.lineLength(count - 1)};
    case Move::Up:
    case Move::Down:
    case Move::PageUp:
    case Move::PageDown: {
        const qint64 page = std::max<qint64>(1, pageLines);
        const qint64 step = move == Move::Up ? -1 : move == Move::Down ? 1 : move == Move::PageUp ? -page : page;
        const qint64 target = std::clamp<qint64>(from.line + step, 0, count - 1);
        if (target == from.line)
            return step < 0 ? TextPos{from.line, 0} : TextPos{from.line, len};
        return {target, layout.byteAtX(target, x >= 0 ? x : layout.xOf(from))};
    }
    }
    return from;
}

} // namespace rq54
