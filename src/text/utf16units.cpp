// SPDX-License-Identifier: MIT
#include "utf16units.h"

#include <cstring>

namespace rq54::utf16 {

namespace {

// Whether the 8 bytes at p are all ASCII: the common case, counted without decoding.
inline bool asciiWord(const unsigned char *p) noexcept
{
    quint64 w;
    std::memcpy(&w, p, sizeof w);
    return (w & 0x8080808080808080ull) == 0;
}

// The CR LFs among 8 ASCII bytes at p whose LF is one of them, p[-1] being `before`.
inline int breaksInWord(const unsigned char *p, unsigned char before) noexcept
{
    int n = before == '\r' && p[0] == '\n';
    for (int k = 1; k < 8; ++k)
        n += p[k - 1] == '\r' && p[k] == '\n';
    return n;
}

} // namespace

qint64 unitsOfText(QByteArrayView bytes) noexcept
{
    return unitsBefore(bytes, bytes.size());
}

// A CR LF is one unit, its CR's: the LF after a CR counts none.
inline bool isBreakLf(const unsigned char *s, qint64 i) noexcept
{
    return s[i] == '\n' && i > 0 && s[i - 1] == '\r';
}

qint64 unitsBefore(QByteArrayView bytes, qint64 offset) noexcept
{
    const auto *const s = reinterpret_cast<const unsigned char *>(bytes.data());
    const qint64 size = bytes.size();
    if (offset > 0 && offset < size && isBreakLf(s, offset))
        --offset; // a byte inside a break is the break's unit
    qint64 units = 0;
    qint64 i = 0;
    while (i < offset) {
        if (i + 8 <= offset && asciiWord(s + i)) {
            units += 8 - breaksInWord(s + i, i > 0 ? s[i - 1] : 0);
            i += 8;
            continue;
        }
        if (isBreakLf(s, i)) {
            ++i;
            continue;
        }
        const int length = charLength(s + i, size - i);
        if (i + length > offset)
            break; // offset is inside this character
        units += unitsOf(length);
        i += length;
    }
    return units;
}

qint64 byteOfUnit(QByteArrayView bytes, qint64 units, qint64 *reached) noexcept
{
    const auto *const s = reinterpret_cast<const unsigned char *>(bytes.data());
    const qint64 size = bytes.size();
    qint64 at = 0;
    qint64 i = 0;
    while (i < size) {
        if (i + 8 <= size && asciiWord(s + i)) {
            const qint64 n = 8 - breaksInWord(s + i, i > 0 ? s[i - 1] : 0);
            if (at + n <= units) {
                at += n;
                i += 8;
                continue;
            }
        }
        if (isBreakLf(s, i)) {
            ++i;
            continue;
        }
        const int length = charLength(s + i, size - i);
        const int step = unitsOf(length);
        if (at + step > units)
            break; // the unit is this character's (or the second half of its surrogate pair)
        at += step;
        i += length;
    }
    if (reached)
        *reached = at;
    return i;
}

} // namespace rq54::utf16
