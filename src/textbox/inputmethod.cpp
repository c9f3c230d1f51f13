// SPDX-License-Identifier: MIT
#include "inputmethod.h"

#include "textnavigation.h"

#include <algorithm>

namespace rq54 {

SurroundingText SurroundingText::around(const LineStore &lines, TextPos caret, qint64 radius)
{
    if (lines.Count() == 0)
        return {Utf8Window::decode({}), 0};
    const StoreLine line(lines, caret.line);
    // Only a cut moves on past continuation bytes: at the line's start they are stray bytes of
    // the line, each a character of its own.
    const qint64 cut = caret.byte - radius;
    const qint64 begin = cut > 0 ? line.toCharStart(cut, caret.byte) : 0;
    const qint64 end = line.toCharStart(std::min<qint64>(line.size(), caret.byte + radius), line.size());
    return {Utf8Window::decode(line.span(begin, end)), begin};
}

int SurroundingText::indexOf(qint64 byte) const
{
    return int(window.indexOf(std::clamp<qint64>(byte - firstByte, 0, qint64(window.byteAt.back()))));
}

std::pair<TextPos, TextPos> SurroundingText::replacement(TextPos caret, int start, int length) const
{
    const qsizetype at = window.indexOf(caret.byte - firstByte);
    const qsizetype from = std::clamp<qsizetype>(at + start, 0, window.text.size());
    const qsizetype to = std::clamp<qsizetype>(from + length, 0, window.text.size());
    return {{caret.line, firstByte + window.byteAt[size_t(from)]}, {caret.line, firstByte + window.byteAt[size_t(to)]}};
}

} // namespace rq54
