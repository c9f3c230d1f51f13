// SPDX-License-Identifier: MIT
#pragma once

// The benchmark's text: short lines of words, many with 'a' and 'n', some with multi-byte
// characters, each line ended by CR LF. The same bytes for the same arguments on every machine.

#include <cstdint>
#include <string>

namespace benchtext {

inline std::string make(std::size_t bytes, std::size_t lines)
{
    static const char *const words[] = {
        "banana", "Anna", "NaN", "man", "plan", "canal", "and", "an", "a", "n", "data", "line", "text", "copy",
        "file", "\xC3\xB1\x61nd\xC3\xBA", "a\xC3\xB1o", "Espa\xC3\xB1\x61", "na\xC3\xAFve", "caf\xC3\xA9",
        "\xC3\x85nn\xC3\xA5", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
        "naan", "ma\xC3\xB1\x61na", "\xE2\x82\xACuro", "ok", "zz", "Q", "\xE2\x80\x94"};
    constexpr std::size_t kWords = sizeof words / sizeof *words;
    std::uint64_t state = 0x5254353421ull; // xorshift64
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::string text;
    text.reserve(bytes + 64);
    for (std::size_t line = 0; line < lines; ++line) {
        // Aim each line at what is left over what is left to write, with some spread.
        const std::size_t left = bytes > text.size() ? bytes - text.size() : 0;
        const std::size_t average = left / (lines - line);
        const std::size_t want = average * (60 + next() % 81) / 100;
        const std::size_t start = text.size();
        while (text.size() - start + 2 < want) {
            if (text.size() > start)
                text += ' ';
            text += words[next() % kWords];
        }
        text += "\r\n";
    }
    return text;
}

} // namespace benchtext
