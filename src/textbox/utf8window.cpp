// SPDX-License-Identifier: MIT
#include "utf8window.h"

#include <QStringDecoder>

#include <algorithm>

namespace rq54 {

// Needs i inside bytes. The length goes above 1 only once the whole sequence has passed, so after
// any failure the caller resumes at the very next byte.
char32_t decodeAt(QByteArrayView bytes, qsizetype i, int *length)
{
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    *length = 1;
    if (b0 < 0x80)
        return b0;
    int need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0xFFFD;
    }
    // A sequence cut off by the end of the view counts as invalid, byte by byte.
    if (i + need >= bytes.size())
        return 0xFFFD;
    for (int k = 1; k <= need; ++k) {
        const char c = bytes[i + k];
        if (!isContinuation(c))
            return 0xFFFD;
        cp = (cp << 6) | (static_cast<unsigned char>(c) & 0x3F);
    }
    // Lead bytes alone let some bad values through: E0 80 80 gives 0, below the minimum 0x800, and
    // ED A0 80 gives the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0xFFFD;
    *length = need + 1;
    return cp;
}

Utf8Window Utf8Window::decode(QByteArrayView bytes, Mode mode)
{
    Utf8Window w;
    w.text.reserve(bytes.size());
    w.byteAt.reserve(size_t(bytes.size()) + 1);
    qsizetype i = 0;
    while (i < bytes.size()) {
        int length = 1;
        char32_t cp = decodeAt(bytes, i, &length);
        if (mode == Mode::Accessible && cp == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            cp = '\n';
            length = 2;
        } else if (mode == Mode::Display) {
            // ESC, 0x1B, becomes U+241B: still one unit, so indexes match those of Raw.
            if (cp < 0x20 && cp != '\t')
                cp = 0x2400 + cp;
            else if (cp == 0x7F)
                cp = 0x2421;
        }
        if (QChar::requiresSurrogates(cp)) {
            w.text.append(QChar(QChar::highSurrogate(cp)));
            w.text.append(QChar(QChar::lowSurrogate(cp)));
            // Both halves map to the character's first byte, keeping byteAt parallel to text.
            w.byteAt.push_back(qint32(i));
            w.byteAt.push_back(qint32(i));
        } else {
            w.text.append(QChar(char16_t(cp)));
            w.byteAt.push_back(qint32(i));
        }
        i += length;
    }
    w.byteAt.push_back(qint32(bytes.size()));
    return w;
}

QString decodeText(QByteArrayView utf8)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder(utf8);
}

qsizetype Utf8Window::indexOf(qint64 byte) const
{
    // byteAt never decreases, so it can be searched by halves. With entries 0, 2, 3, byte 1 gives
    // index 1; a byte past the end is held to text.size().
    const auto it = std::lower_bound(byteAt.begin(), byteAt.end(), byte);
    return std::min<qsizetype>(qsizetype(it - byteAt.begin()), text.size());
}

} // namespace rq54
