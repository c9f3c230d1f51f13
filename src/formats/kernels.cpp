// SPDX-License-Identifier: MIT
#include "kernels.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace rq54::kernels {

namespace detail {

namespace {

inline bool isContinuation(unsigned char c) noexcept
{
    return (c & 0xC0) == 0x80;
}

} // namespace

std::size_t massageScalar(const char *in, std::size_t n, char *out) noexcept
{
    // Branch-free: every byte is stored, and the position only moves on when it is not an 'a'.
    char *o = out;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = in[i];
        *o = c == 'n' ? 'X' : c;
        o += c != 'a';
    }
    return std::size_t(o - out);
}

// Well-formed UTF-8 after the Unicode standard's table 3-7: no overlong forms, no surrogates,
// nothing above U+10FFFF.
std::size_t wellFormedLength(const unsigned char *s, std::size_t avail) noexcept
{
    const unsigned char b = s[0];
    if (b < 0x80)
        return 1;
    if (b < 0xC2)
        return 0;
    if (b < 0xE0)
        return avail >= 2 && isContinuation(s[1]) ? 2 : 0;
    if (b < 0xF0) {
        const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
        return avail >= 3 && s[1] >= lo && s[1] <= hi && isContinuation(s[2]) ? 3 : 0;
    }
    if (b < 0xF5) {
        const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
        return avail >= 4 && s[1] >= lo && s[1] <= hi && isContinuation(s[2]) && isContinuation(s[3]) ? 4 : 0;
    }
    return 0;
}

// A malformed sequence is the byte at which decoding fails plus the continuation bytes that
// directly follow it, at most as many as that byte announces: one after C0 to DF, two after E0 to
// EF, three after F0 to FF. A stray continuation byte counts as the first of at most three.
std::size_t malformedLength(const unsigned char *s, std::size_t avail) noexcept
{
    const unsigned char b = s[0];
    const std::size_t announced = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 2;
    std::size_t len = 1;
    while (len <= announced && len < avail && isContinuation(s[len]))
        ++len;
    return len;
}

std::size_t validUtf8PrefixScalar(const char *in, std::size_t n) noexcept
{
    const auto *s = reinterpret_cast<const unsigned char *>(in);
    std::size_t i = 0;
    while (i < n) {
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080u)
                break;
            i += 8;
        }
        if (i >= n)
            break;
        const std::size_t len = wellFormedLength(s + i, n - i);
        if (!len)
            return i;
        i += len;
    }
    return n;
}

namespace {

// Calls found(offset just after it) for each CR LF whose LF lies in [from, to).
template <typename F> void forEachLineBreak(const char *data, std::size_t from, std::size_t to, F &&found)
{
    const char *p = data + from;
    const char *const end = data + to;
    while (p < end) {
        const auto *lf = static_cast<const char *>(std::memchr(p, '\n', std::size_t(end - p)));
        if (!lf)
            break;
        if (lf > data && lf[-1] == '\r')
            found(qint64(lf + 1 - data));
        p = lf + 1;
    }
}

} // namespace

NulAndAscii findNulAndAsciiScalar(const char *in, std::size_t n) noexcept
{
    const auto *nul = static_cast<const char *>(std::memchr(in, 0, n));
    const std::size_t end = nul ? std::size_t(nul - in) : n;
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= end; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, in + i, sizeof w);
        any |= w;
    }
    for (; i < end; ++i)
        any |= static_cast<unsigned char>(in[i]);
    return {end, (any & 0x8080808080808080ull) == 0};
}

std::size_t wellFormedUtf16UnitsScalar(const char *in, std::size_t n) noexcept
{
    // Eight bytes at a time: a continuation byte has its top bits 10, a four-byte character's
    // first byte its top four bits set.
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    std::size_t units = n;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, in + i, sizeof w);
        const std::uint64_t continuation = w & ~(w << 1) & kHigh;
        const std::uint64_t four = w & (w << 1) & (w << 2) & (w << 3) & kHigh;
        // Each mask holds at most the top bit of each byte: their count is the sum of the bytes
        // once moved down, gathered into the top byte by one multiplication (no popcount
        // instruction is assumed of the machine).
        constexpr std::uint64_t kOnes = 0x0101010101010101ull;
        units += std::size_t(((four >> 7) * kOnes) >> 56);
        units -= std::size_t(((continuation >> 7) * kOnes) >> 56);
    }
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        units += std::size_t(c >= 0xF0);
        units -= std::size_t((c & 0xC0) == 0x80);
    }
    return units;
}

std::size_t countLineBreaksScalar(const char *data, std::size_t from, std::size_t to) noexcept
{
    std::size_t count = 0;
    forEachLineBreak(data, from, to, [&count](qint64) { ++count; });
    return count;
}

void appendLineStartsScalar(const char *data, std::size_t from, std::size_t to, std::vector<qint64> &starts)
{
    forEachLineBreak(data, from, to, [&starts](qint64 start) { starts.push_back(start); });
}

} // namespace detail

#if defined(__x86_64__)
#define RQ54_X86_KERNELS 1
#else
#define RQ54_X86_KERNELS 0
#endif

const char *isaName(Isa isa) noexcept
{
    switch (isa) {
    case Isa::Scalar:
        return "scalar";
    case Isa::Sse2:
        return "sse2";
    case Isa::Ssse3:
        return "ssse3";
    case Isa::Avx2:
        return "avx2";
    case Isa::Avx512:
        return "avx512";
    }
    return "?";
}

const std::vector<Isa> &availableIsas()
{
    // Asked once: the CPU does not change while the program runs.
    static const std::vector<Isa> found = [] {
        std::vector<Isa> isas{Isa::Scalar};
#if RQ54_X86_KERNELS
        __builtin_cpu_init();
        if (__builtin_cpu_supports("sse2"))
            isas.push_back(Isa::Sse2);
        if (__builtin_cpu_supports("sse2") && __builtin_cpu_supports("ssse3"))
            isas.push_back(Isa::Ssse3);
        // The AVX2 kernels also use POPCNT and BMI, which AVX2 processors have; checked all the same.
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi") &&
            __builtin_cpu_supports("ssse3"))
            isas.push_back(Isa::Avx2);
        // Byte compress (VBMI2) for the massage, byte compares and masks (BW) for the rest; the
        // library's check also asks whether the system saves the wide registers.
        if (isas.back() == Isa::Avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2"))
            isas.push_back(Isa::Avx512);
#endif
        if (const char *cap = std::getenv("RQ54_KERNELS")) {
            for (std::size_t k = 0; k < isas.size(); ++k) {
                if (std::strcmp(cap, isaName(isas[k])) == 0) {
                    isas.resize(k + 1);
                    break;
                }
            }
        }
        return isas;
    }();
    return found;
}

Isa bestIsa() noexcept
{
    static const Isa best = [] {
        try {
            return availableIsas().back();
        } catch (...) {
            return Isa::Scalar;
        }
    }();
    return best;
}

std::size_t massage(const char *in, std::size_t n, char *out, Isa isa) noexcept
{
    switch (isa) {
#if RQ54_X86_KERNELS
    case Isa::Avx512:
        return detail::massageAvx512(in, n, out);
    case Isa::Avx2:
        return detail::massageAvx2(in, n, out);
    case Isa::Ssse3:
        return detail::massageSsse3(in, n, out);
    case Isa::Sse2:
        return detail::massageSse2(in, n, out);
#endif
    default:
        return detail::massageScalar(in, n, out);
    }
}

std::size_t validUtf8Prefix(const char *in, std::size_t n, Isa isa) noexcept
{
    switch (isa) {
#if RQ54_X86_KERNELS
    case Isa::Avx512:
        return detail::validUtf8PrefixAvx512(in, n);
    case Isa::Avx2:
        return detail::validUtf8PrefixAvx2(in, n);
    case Isa::Ssse3:
        return detail::validUtf8PrefixSsse3(in, n);
#endif
    default:
        // Validation needs a byte shuffle, which SSE2 lacks: it uses the plain version.
        return detail::validUtf8PrefixScalar(in, n);
    }
}

MassagedPrefix massageValidPrefix(const char *in, std::size_t n, char *out, Isa isa) noexcept
{
    switch (isa) {
#if RQ54_X86_KERNELS
    case Isa::Avx512:
        return detail::massageValidPrefixAvx512(in, n, out);
    case Isa::Avx2:
        return detail::massageValidPrefixAvx2(in, n, out);
#endif
    default: {
        // Without the wide registers the two passes cost about what one would.
        const std::size_t valid = validUtf8Prefix(in, n, isa);
        return {valid, massage(in, valid, out, isa)};
    }
    }
}

std::size_t decodeUtf8InPlace(char *data, std::size_t n, Isa isa, std::size_t knownValid) noexcept
{
    return decodeUtf8Piece(data, n, true, isa, knownValid).written;
}

DecodedPiece decodeUtf8Piece(char *data, std::size_t n, bool last, Isa isa, std::size_t knownValid) noexcept
{
    // Long well-formed runs are found by the vector validator and moved down in one piece; the
    // bytes around each malformed sequence are decoded one character at a time. After an error the
    // plain loop goes on for a while, so a text full of errors does not bounce between the two.
    // A well-formed run may end past the limit: its characters are whole whatever follows.
    constexpr std::size_t kPlainRun = 64;
    constexpr std::size_t kLookAhead = 3;
    const std::size_t limit = last ? n : n > kLookAhead ? n - kLookAhead : 0;
    auto *s = reinterpret_cast<unsigned char *>(data);
    std::size_t r = 0;
    std::size_t w = 0;
    bool first = true;
    while (r < limit) {
        const std::size_t valid = first && knownValid ? knownValid : validUtf8Prefix(data + r, n - r, isa);
        first = false;
        if (w != r && valid)
            std::memmove(s + w, s + r, valid);
        r += valid;
        w += valid;
        if (r >= limit)
            break;
        const std::size_t stop = r + kPlainRun;
        bool replaced = false;
        while (r < limit && (!replaced || r < stop)) {
            std::size_t len = detail::wellFormedLength(s + r, n - r);
            if (len) {
                // w <= r, so copying forward never overwrites a byte not yet read.
                for (std::size_t k = 0; k < len; ++k)
                    s[w++] = s[r++];
            } else {
                len = detail::malformedLength(s + r, n - r);
                s[w++] = '?';
                r += len;
                replaced = true;
            }
        }
    }
    return {w, r};
}

NulAndAscii findNulAndAscii(const char *in, std::size_t n, Isa isa) noexcept
{
    switch (isa) {
#if RQ54_X86_KERNELS
    case Isa::Avx512:
    case Isa::Avx2:
        return detail::findNulAndAsciiAvx2(in, n);
#endif
    default:
        return detail::findNulAndAsciiScalar(in, n);
    }
}

std::size_t wellFormedUtf16Units(const char *in, std::size_t n, Isa isa) noexcept
{
    switch (isa) {
#if RQ54_X86_KERNELS
    case Isa::Avx512:
    case Isa::Avx2:
        return detail::wellFormedUtf16UnitsAvx2(in, n);
#endif
    default:
        return detail::wellFormedUtf16UnitsScalar(in, n);
    }
}

std::size_t countLineBreaks(const char *data, std::size_t from, std::size_t to, Isa isa) noexcept
{
    switch (isa) {
#if RQ54_X86_KERNELS
    case Isa::Avx512:
    case Isa::Avx2:
        return detail::countLineBreaksAvx2(data, from, to);
    case Isa::Ssse3:
    case Isa::Sse2:
        return detail::countLineBreaksSse2(data, from, to);
#endif
    default:
        return detail::countLineBreaksScalar(data, from, to);
    }
}

void appendLineStarts(const char *data, std::size_t from, std::size_t to, std::vector<qint64> &starts, Isa isa)
{
    switch (isa) {
#if RQ54_X86_KERNELS
    case Isa::Avx512:
    case Isa::Avx2:
        return detail::appendLineStartsAvx2(data, from, to, starts);
    case Isa::Ssse3:
    case Isa::Sse2:
        return detail::appendLineStartsSse2(data, from, to, starts);
#endif
    default:
        return detail::appendLineStartsScalar(data, from, to, starts);
    }
}

} // namespace rq54::kernels
