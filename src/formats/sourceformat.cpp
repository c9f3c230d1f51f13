// SPDX-License-Identifier: MIT
#include "sourceformat.h"

#include "kernels.h"

#include <cstring>

namespace rq54 {

namespace {

constexpr QByteArrayView kCrLf("\r\n", 2);

} // namespace

QByteArray decodeSourceText(QByteArray raw, bool *ascii)
{
    const char *const begin = raw.constData();
    const kernels::NulAndAscii scan = kernels::findNulAndAscii(begin, std::size_t(raw.size()));
    if (ascii)
        *ascii = scan.ascii;
    if (qsizetype(scan.nul) < raw.size()) {
        const qsizetype kept = qsizetype(scan.nul);
        // With a capacity of 1000, a NUL at 499 leads to a copy and one at 500 to a cut in place.
        if (kept < raw.capacity() / 2) {
            // Most of the buffer followed the NUL: keep only the text, with the room a store needs.
            QByteArray text;
            text.reserve(kept + 2);
            // begin points into raw's buffer, so the copy has to come before raw is replaced.
            text.append(begin, kept);
            raw = std::move(text);
        } else {
            raw.resize(kept);
        }
    }
    if (scan.ascii)
        return raw; // well-formed already
    const std::size_t size = std::size_t(raw.size());
    const std::size_t valid = kernels::validUtf8Prefix(raw.constData(), size);
    // A '?' is no longer than the malformed sequence it replaces, so the text can't outgrow its
    // buffer; resize() then drops what is left over.
    if (valid != size)
        raw.resize(qsizetype(kernels::decodeUtf8InPlace(raw.data(), size, kernels::bestIsa(), valid)));
    return raw;
}

QByteArray sourceTextForStore(QByteArray raw, bool *ascii)
{
    QByteArray text = decodeSourceText(std::move(raw), ascii);
    // A lone LF doesn't count as a line's end: "ab\n" becomes "ab\n\r\n". *ascii stays right, as
    // both added bytes are ASCII.
    if (needsClosingLineBreak(text))
        text.append(kCrLf);
    return text;
}

} // namespace rq54
