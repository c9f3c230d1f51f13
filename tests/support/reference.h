// SPDX-License-Identifier: MIT
#pragma once

// The source format and the massage written out from the rules, as plainly as possible and
// independently of the code under test; shared by the copying tests and the fuzzer.

#include <QByteArray>

namespace rq54::test {

inline bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Decodes a code point, then judges it. Also tells where the first malformed sequence starts (the
// text's length when there is none).
inline QByteArray referenceDecode(const QByteArray &raw, qsizetype *firstMalformed = nullptr)
{
    const qsizetype nul = raw.indexOf('\0');
    const QByteArray in = nul >= 0 ? raw.left(nul) : raw;
    const auto *s = reinterpret_cast<const unsigned char *>(in.constData());
    const qsizetype n = in.size();
    QByteArray out;
    qsizetype i = 0;
    if (firstMalformed)
        *firstMalformed = n;
    while (i < n) {
        const unsigned b = s[i];
        if (b < 0x80) {
            out += char(b);
            ++i;
            continue;
        }
        int follow = -1;
        unsigned cp = 0;
        if (b >= 0xC0 && b <= 0xDF) {
            follow = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            follow = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF7) {
            follow = 3;
            cp = b & 0x07;
        }
        bool ok = follow > 0;
        for (int k = 1; ok && k <= follow; ++k) {
            ok = i + k < n && isContinuation(s[i + k]);
            if (ok)
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (ok) {
            const unsigned least = follow == 1 ? 0x80 : follow == 2 ? 0x800 : 0x10000;
            ok = cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out += in.mid(i, follow + 1);
            i += follow + 1;
            continue;
        }
        // Malformed: this byte plus the continuation bytes right after it, at most as many as it
        // announces (1 for C0-DF, 2 for E0-EF, 3 for F0-FF, 2 more for a stray continuation).
        if (firstMalformed && *firstMalformed == n)
            *firstMalformed = i;
        const int announced = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 2;
        qsizetype len = 1;
        while (len <= announced && i + len < n && isContinuation(s[i + len]))
            ++len;
        out += '?';
        i += len;
    }
    return out;
}

// Every 'a' dropped, every 'n' turned into "X".
inline QByteArray referenceMassage(QByteArray text)
{
    return text.replace('a', QByteArray()).replace('n', "X");
}

// The decoder leaves NUL alone (the text is cut at it first); for comparing it with the reference.
inline QByteArray withoutNul(QByteArray s)
{
    return s.replace('\0', 'z');
}

} // namespace rq54::test
