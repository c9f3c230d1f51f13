// SPDX-License-Identifier: MIT
// Writes the benchmark's text file: make-bench-text FILE [BYTES [LINES]].

#include "benchtext.h"

#include <cstdio>
#include <cstdlib>

// Generates the whole text in memory before writing it; exits with 2 on a wrong argument count or
// zero LINES, 1 when writing fails.
int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        std::fputs("usage: make-bench-text FILE [BYTES [LINES]]\n", stderr);
        return 2;
    }
    const std::size_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000000;
    const std::size_t lines = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2100000;
    // strtoull gives 0 for a non-number, so that ends here too.
    if (lines == 0) {
        std::fputs("make-bench-text: LINES must be at least 1\n", stderr);
        return 2;
    }
    const std::string text = benchtext::make(bytes, lines);
    std::FILE *f = std::fopen(argv[1], "wb");
    // fclose flushes buffered bytes, so a full disk may first show there.
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
