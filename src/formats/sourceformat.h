// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace rq54 {

// The source format: a file's bytes taken as UTF-8, each malformed sequence turned into one '?',
// the text cut at its first NUL. Works in place: a text that is already well-formed and holds no
// NUL comes back in the very buffer it came in. Lines are split later, at CR LF only. *ascii (if
// given) tells whether the text is all ASCII.
QByteArray decodeSourceText(QByteArray raw, bool *ascii = nullptr);
// The decoded text in the form a line store holds it: every line followed by CR LF, so a CR LF
// is added at the end unless the text is empty or already ends in one. When raw has room for two
// more bytes (as readSource() leaves it) this neither copies nor reallocates.
QByteArray sourceTextForStore(QByteArray raw, bool *ascii = nullptr);

// Whether a decoded text that ends in end (its last bytes; two will do) gets a CR LF after it in a
// store: every line is followed by one, the last included, and an empty text has no line.
inline bool needsClosingLineBreak(QByteArrayView end) noexcept
{
    return !end.isEmpty() && !end.endsWith(QByteArrayView("\r\n", 2));
}

} // namespace rq54
