// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArrayView>
#include <QtGlobal>

#include <utility>

namespace rq54 {

// Steps through one line's UTF-8 bytes by user-perceived characters and words, as the caret moves.
// Each looks only a window of bytes around the position, so a step costs the same on a line of
// any length: a grapheme longer than its window is taken apart, a word longer than its window is
// crossed in steps.
namespace nav {

inline constexpr qint64 GraphemeWindow = 64;
inline constexpr qint64 WordWindow = 256;

// byte moved back onto the first byte of its character, and into the line.
qint64 clampToChar(QByteArrayView line, qint64 byte);
// The character start before byte (byte > 0): what Backspace takes back, a single code point, so
// that a combining mark can be typed again.
qint64 previousChar(QByteArrayView line, qint64 byte);
// The grapheme boundary after (forward) or before byte; byte itself at the line's ends.
qint64 nextGrapheme(QByteArrayView line, qint64 byte, bool forward, qint64 window = GraphemeWindow);
// The first grapheme boundary at or after byte (the line's end at most).
qint64 graphemeBoundaryFrom(QByteArrayView line, qint64 byte, qint64 window = GraphemeWindow);
// The start of the next word (forward) or of this or the previous word.
qint64 nextWord(QByteArrayView line, qint64 byte, bool forward, qint64 window = WordWindow);
// The word (or run of spaces or punctuation) holding byte, as [first, end); at the line's end, the
// one before it.
std::pair<qint64, qint64> wordAt(QByteArrayView line, qint64 byte, qint64 window = WordWindow);

} // namespace nav
} // namespace rq54
