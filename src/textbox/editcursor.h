// SPDX-License-Identifier: MIT
#pragma once

#include "linestore.h"

#include <algorithm>

namespace rq54 {

class SegmentLayout;

// pos moved into the store: a line that exists, a byte offset on a character's first byte.
TextPos clampPosition(const LineStore &lines, TextPos pos);
// The position of a byte offset in lines.bytes(); an offset inside a line break gives a byte past
// its line's end.
TextPos positionOfOffset(const LineStore &lines, qint64 offset);

enum class Move { Left, Right, WordLeft, WordRight, Up, Down, Home, End, PageUp, PageDown, DocStart, DocEnd };

constexpr bool isVertical(Move move)
{
    return move == Move::Up || move == Move::Down || move == Move::PageUp || move == Move::PageDown;
}

// The caret and the selection's other end, and the x that up and down keep to.
struct EditCursor
{
    TextPos caret;
    TextPos anchor;
    double desiredX = -1; // < 0: none yet

    bool hasSelection() const noexcept { return anchor != caret; }
    TextPos selectionStart() const noexcept { return std::min(anchor, caret); }
    TextPos selectionEnd() const noexcept { return std::max(anchor, caret); }
    void moveTo(TextPos to, bool keepAnchor, bool keepDesiredX = false)
    {
        caret = to;
        if (!keepAnchor)
            anchor = to;
        if (!keepDesiredX)
            desiredX = -1;
    }
    // After the store was changed from outside: the old selection meant text that is gone (kept,
    // it would select a stretch of the new text that nobody chose).
    EditCursor clampedInto(const LineStore &lines) const
    {
        const TextPos at = clampPosition(lines, caret);
        return {at, at, -1};
    }
};

// Where a move from from ends. Up and down keep to x (from's own x when x < 0); a page is
// pageLines lines.
TextPos moved(const LineStore &lines, const SegmentLayout &layout, TextPos from, Move move, double x,
              qint64 pageLines);

} // namespace rq54
