// SPDX-License-Identifier: MIT
#pragma once

// The decoding table: raw source bytes and the text they decode to, every rule of the source
// format and its edges. Shared by the whole-text decoder's tests and the streaming path's, which
// must give the same bytes.

#include "testsupport.h"

#include <QByteArray>

#include <vector>

namespace rq54::test {

// Pins down how malformed UTF-8 is replaced: each row pairs an input with its exact expected
// output, and a caller walks the rows from decodingCases(), decodes raw and compares the result
// with text. Valid sequences come out byte for byte, the input ends at its first NUL, and each
// malformed sequence becomes a single '?', however many bytes it covers. No raw value contains a
// '?' of its own, so each one in text stands for a replacement. The table is built once and shared
// read-only.
struct DecodingCase
{
    // Points to a string literal, so it needs no owner. Names differ from row to row, so a name is
    // enough to find the failing case.
    const char *name;
    // Carries its own length, since some inputs hold a NUL. Those rows need RQ54_BYTES: the plain
    // QByteArray constructor stops at the first NUL and would turn "a\0b" into one byte instead of
    // three.
    QByteArray raw;
    // Empty when the input starts with NUL. A null and an empty QByteArray compare equal with ==,
    // so QByteArray() serves here.
    QByteArray text;
};

// The static inside an inline function is one object for the whole program, built on the first
// call.
inline const std::vector<DecodingCase> &decodingCases()
{
    // The number of '?' follows from how many continuation bytes a lead may take. F8 88 80 80 80
    // gives two: F8 takes three, and the 80 left over is a stray. Seven strays split 3 + 3 + 1 and
    // give three. F4 90 80 80 is complete but yields 0x110000, above the limit, so all four bytes
    // become one. When adding rows, keep hex digits from directly following a \x escape, as they
    // would join it; 'x' and '|' are not hex digits.
    static const std::vector<DecodingCase> cases{
        // Well-formed text passes unchanged.
        {"ASCII", QByteArray("Hello, world.\t~"), QByteArray("Hello, world.\t~")},
        {"two bytes", QByteArray("\xC3\xB1"), QByteArray("\xC3\xB1")},
        {"three bytes", QByteArray("\xE2\x82\xAC"), QByteArray("\xE2\x82\xAC")},
        {"four bytes", QByteArray("\xF0\x9F\x98\x80"), QByteArray("\xF0\x9F\x98\x80")},
        {"lowest of each length", QByteArray("\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80"), QByteArray("\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80")},
        {"highest of each length", QByteArray("\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"), QByteArray("\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF")},
        {"around the surrogates", QByteArray("\xED\x9F\xBF\xEE\x80\x80"), QByteArray("\xED\x9F\xBF\xEE\x80\x80")},
        {"noncharacters", QByteArray("\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90\xF4\x8F\xBF\xBE"), QByteArray("\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90\xF4\x8F\xBF\xBE")},
        {"byte-order mark kept", QByteArray("\xEF\xBB\xBFx"), QByteArray("\xEF\xBB\xBFx")},
        {"byte-order mark inside kept", QByteArray("x\xEF\xBB\xBF"), QByteArray("x\xEF\xBB\xBF")},
        {"CR and LF kept", QByteArray("\r\n\r\r\n\n"), QByteArray("\r\n\r\r\n\n")},
        // NUL ends the text.
        {"NUL ends the text", RQ54_BYTES("a\0b"), QByteArray("a")},
        {"NUL alone", RQ54_BYTES("\0"), QByteArray()},
        {"NUL last", RQ54_BYTES("ab\0"), QByteArray("ab")},
        {"malformed before NUL", RQ54_BYTES("\xE2\0x"), QByteArray("?")},
        {"cut short by NUL", RQ54_BYTES("\xE2\x82\0\xAC"), QByteArray("?")},
        // Overlong forms.
        {"C0 80 is no NUL", QByteArray("\xC0\x80x"), QByteArray("?x")},
        {"overlong two bytes", QByteArray("\xC1\xBF|\xC0\xAF"), QByteArray("?|?")},
        {"overlong three bytes", QByteArray("\xE0\x80\x80|\xE0\x9F\xBF"), QByteArray("?|?")},
        {"overlong four bytes", QByteArray("\xF0\x80\x80\x80|\xF0\x8F\xBF\xBF"), QByteArray("?|?")},
        // Surrogates and values above U+10FFFF.
        {"surrogates", QByteArray("\xED\xA0\x80|\xED\xBF\xBF"), QByteArray("?|?")},
        {"surrogate pair, each encoded", QByteArray("\xED\xA0\xBD\xED\xB2\xA9"), QByteArray("??")},
        {"above U+10FFFF", QByteArray("\xF4\x90\x80\x80|\xF7\xBF\xBF\xBF"), QByteArray("?|?")},
        {"F4 90 then ASCII", QByteArray("\xF4\x90x"), QByteArray("?x")},
        // Leads F5 to FF announce three continuation bytes.
        {"lead F5", QByteArray("\xF5\x80\x80\x80x"), QByteArray("?x")},
        {"five-byte form", QByteArray("\xF8\x88\x80\x80\x80"), QByteArray("??")},
        {"six-byte form", QByteArray("\xFC\x84\x80\x80\x80\x80"), QByteArray("??")},
        {"FE FF", QByteArray("\xFE\xFF"), QByteArray("??")},
        {"FF alone", QByteArray("\xFF"), QByteArray("?")},
        // Stray continuation bytes, each the first of at most three.
        {"one stray", QByteArray("\x80"), QByteArray("?")},
        {"two strays", QByteArray("\x80\xBF"), QByteArray("?")},
        {"three strays", QByteArray("\x80\x80\x80"), QByteArray("?")},
        {"four strays", QByteArray("\x80\x80\x80\x80"), QByteArray("??")},
        {"six strays", QByteArray("\x80\x80\x80\x80\x80\x80"), QByteArray("??")},
        {"seven strays", QByteArray("\x80\x80\x80\x80\x80\x80\x80"), QByteArray("???")},
        {"stray after a character", QByteArray("\xC3\xA9\xA9"), QByteArray("\xC3\xA9?")},
        // Sequences cut short, inside the text and at its end.
        {"two-byte lead at the end", QByteArray("\xC3"), QByteArray("?")},
        {"two-byte lead before ASCII", QByteArray("\xC3x"), QByteArray("?x")},
        {"three-byte cut at the end", QByteArray("ab\xE2\x82"), QByteArray("ab?")},
        {"three-byte lead before ASCII", QByteArray("\xE2x"), QByteArray("?x")},
        {"three-byte cut before ASCII", QByteArray("\xE2\x82x"), QByteArray("?x")},
        {"four-byte cut at the end", QByteArray("\xF0\x9F\x98"), QByteArray("?")},
        {"four-byte cut before ASCII", QByteArray("\xF0\x9F\x98x"), QByteArray("?x")},
        {"four-byte lead alone", QByteArray("\xF0"), QByteArray("?")},
        {"lead before a lead", QByteArray("\xC2\xC3\xA9"), QByteArray("?\xC3\xA9")},
        {"cut short, then a bad lead", QByteArray("\xE0\xA0\xC0"), QByteArray("??")},
        {"cut short before a character", QByteArray("\xE2\x82\xE2\x82\xAC"), QByteArray("?\xE2\x82\xAC")},
        {"error before CR LF", QByteArray("\xFF\r\n"), QByteArray("?\r\n")},
        // A text in a single-byte code page.
        {"Latin-1 letter", QByteArray("caf\xE9 ok"), QByteArray("caf? ok")},
        {"Latin-1 letter at the end", QByteArray("caf\xE9"), QByteArray("caf?")},
        {"Latin-1 text", QByteArray("d\xE9j\xE0 vu"), QByteArray("d?j? vu")},
    };
    // The reference stays valid until the program's statics are destroyed, so callers may keep
    // pointers to rows or names.
    return cases;
}

} // namespace rq54::test
