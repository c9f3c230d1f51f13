// SPDX-License-Identifier: MIT
// Makes one fault of the kind its argument names and then says it went on. Run under the
// sanitizers, each kind must end the program with a failure and the sanitizer's report, or
// findings in the suites would go by unnoticed.
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// Keeps the compiler from proving the faults away.
char *volatile g_kept = nullptr;
volatile int g_big = INT_MAX;
volatile double g_far = 1e12;

int fault(std::string_view kind)
{
    if (kind == "leak") {
        g_kept = std::make_unique<char[]>(4096).release();
        g_kept = nullptr;
        return 0;
    }
    if (kind == "heap-overflow") {
        auto block = std::make_unique<char[]>(16);
        g_kept = block.get();
        return g_kept[16];
    }
    if (kind == "use-after-free") {
        g_kept = std::make_unique<char[]>(16).get();
        return g_kept[0];
    }
    if (kind == "signed-overflow") {
        g_big = g_big + 1;
        return 0;
    }
    if (kind == "float-cast-overflow") {
        // A pixel position far past int's range, as a wide line's end gives.
        return int(g_far) > 0 ? 0 : 1;
    }
    if (kind == "misaligned") {
        alignas(8) char bytes[16] = {};
        g_kept = bytes + 1;
        int value;
        std::memcpy(&value, g_kept, sizeof value); // fine
        return *reinterpret_cast<int *>(g_kept) + value; // not fine
    }
    std::fprintf(stderr, "canary: unknown kind\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const int result = fault(argv[1]);
    std::printf("went on (%d)\n", result);
    return result == 2 ? 2 : 0;
}
