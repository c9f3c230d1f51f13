// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArrayView>
#include <QString>

#include <vector>

namespace rq54 {

// A stretch of UTF-8 decoded for Qt, remembering where each UTF-16 unit came from, so that
// positions found by Qt (a cursor index, a boundary) map back to byte offsets exactly. A byte that
// is not valid UTF-8 becomes one U+FFFD of its own.
struct Utf8Window
{
    QString text;
    std::vector<qint32> byteAt; // text.size() + 1 entries; the last is the window's byte length

    enum class Mode {
        Raw,      // the characters as they are
        Display,  // C0 controls and DEL as their control pictures (same UTF-16 length)
        Accessible, // CR LF as one LF, for a text of several lines
    };
    static Utf8Window decode(QByteArrayView bytes, Mode mode = Mode::Raw);

    // The UTF-16 index of a byte offset (the first unit at or after it).
    qsizetype indexOf(qint64 byte) const;
};

// The code point starting at bytes[i] and its length in bytes (1 for a stray byte, with U+FFFD).
char32_t decodeAt(QByteArrayView bytes, qsizetype i, int *length);
constexpr bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves a window's edge on past continuation bytes, up to limit, so that the window cuts no
// UTF-8 sequence.
inline qint64 toCharStart(QByteArrayView bytes, qint64 at, qint64 limit)
{
    while (at < limit && isContinuation(bytes[at]))
        ++at;
    return at;
}

// UTF-8 to a QString that keeps a leading byte-order mark (QString::fromUtf8 drops it, and here
// it is a character of the text).
QString decodeText(QByteArrayView utf8);

} // namespace rq54
