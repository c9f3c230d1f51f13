// SPDX-License-Identifier: MIT
#pragma once

#include "linestore.h"
#include "utf8window.h"

#include <QString>

namespace rq54 {

// What an input method sees of a box: the caret's line around the caret, up to SurroundingBytes
// either side (cut at characters), in UTF-16 units counted from its start. The units are mapped
// to the line's own bytes, so a byte that is not UTF-8 (one U+FFFD here) still counts as one byte.
struct SurroundingText
{
    static constexpr qint64 SurroundingBytes = 512;

    Utf8Window window; // window.text is what the input method reads
    qint64 firstByte = 0; // in the caret's line

    static SurroundingText around(const LineStore &lines, TextPos caret, qint64 radius = SurroundingBytes);
    const QString &text() const noexcept { return window.text; }
    // The UTF-16 index of a position on the caret's line, clamped into the text.
    int indexOf(qint64 byte) const;
    // The stretch an input method's replacement covers: length units from start units after the
    // caret, clamped into the text.
    std::pair<TextPos, TextPos> replacement(TextPos caret, int start, int length) const;
};

} // namespace rq54
