// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArrayView>
#include <QtGlobal>

namespace rq54 {

// How many UTF-16 units the box shows for UTF-8 bytes, decoded as the box decodes them: a
// well-formed sequence is its code point (two units from U+10000 on), any other byte one U+FFFD of
// its own. Kept here, below the box, so that the store can count its text the box's way.
namespace utf16 {

// The length in bytes (1 to 4) of the character at s[0], given `avail` >= 1 bytes from there; a
// stray or malformed byte is a character of one byte.
inline int charLength(const unsigned char *s, qint64 avail) noexcept
{
    const unsigned b0 = s[0];
    if (b0 < 0x80)
        return 1;
    int need;
    unsigned cp;
    unsigned min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 1;
    }
    if (need >= avail)
        return 1;
    for (int k = 1; k <= need; ++k) {
        if ((s[k] & 0xC0) != 0x80)
            return 1;
        cp = (cp << 6) | (s[k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 1;
    return need + 1;
}

// The UTF-16 units of the character of `length` bytes that charLength found.
constexpr int unitsOf(int length) noexcept
{
    return length == 4 ? 2 : 1;
}

// The units of bytes in the store's format, each CR LF counted as one unit (the line break).
qint64 unitsOfText(QByteArrayView bytes) noexcept;

// Within bytes (store format, starting at a character start): the units before the character
// that holds byte `offset` (a CR LF's LF belongs to its CR), offset <= bytes.size().
qint64 unitsBefore(QByteArrayView bytes, qint64 offset) noexcept;

// The inverse: the offset of the first byte of the character that holds unit `units` (the end for
// units past the last), and in *reached the units before that character.
qint64 byteOfUnit(QByteArrayView bytes, qint64 units, qint64 *reached = nullptr) noexcept;

} // namespace utf16
} // namespace rq54
