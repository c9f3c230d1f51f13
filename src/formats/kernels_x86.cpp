// SPDX-License-Identifier: MIT
// The vector kernels for x86. Each group is compiled for its own instruction set through a target
// pragma, so the rest of the program keeps the plain x86-64 baseline and runs on any such CPU;
// kernels.cpp calls a group only when the CPU has it. This file includes nothing but intrinsics
// and the C library besides kernels.h and kernels_x86.h, so no shared inline function is compiled for a newer
// instruction set than its other users expect.

#include "kernels_x86.h"

#if defined(__x86_64__)

#include <array>

namespace rq54::kernels::detail {

namespace {

// How many bytes of an 8-byte group stay when mask marks its 'a's.
constexpr std::array<unsigned char, 256> makeKeepCounts() noexcept
{
    std::array<unsigned char, 256> counts{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned kept = 8;
        for (unsigned i = 0; i < 8; ++i)
            kept -= (mask >> i) & 1u;
        counts[mask] = static_cast<unsigned char>(kept);
    }
    return counts;
}
constexpr auto kKeepCounts = makeKeepCounts();

inline std::uint64_t compactIndices(unsigned mask) noexcept
{
    std::uint64_t indices;
    std::memcpy(&indices, kCompactTable[mask].index, 8);
    return indices;
}

} // namespace

// ---------------------------------------------------------------------------------------------
RQ54_TARGET_BEGIN("sse2")

std::size_t massageSse2(const char *in, std::size_t n, char *out) noexcept
{
    const __m128i a = _mm_set1_epi8('a');
    const __m128i nn = _mm_set1_epi8('n');
    const __m128i nToX = _mm_set1_epi8('n' - 'X');
    char *o = out;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const unsigned dropped = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, a)));
        v = _mm_sub_epi8(v, _mm_and_si128(_mm_cmpeq_epi8(v, nn), nToX));
        if (!dropped) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
            o += 16;
            continue;
        }
        // Without a byte shuffle the block is packed one byte at a time.
        alignas(16) char block[16];
        _mm_store_si128(reinterpret_cast<__m128i *>(block), v);
        for (unsigned k = 0; k < 16; ++k) {
            *o = block[k];
            o += !((dropped >> k) & 1u);
        }
    }
    return std::size_t(o - out) + massageScalar(in + i, n - i, o);
}

namespace {
inline std::size_t countBits(unsigned m) noexcept
{
    std::size_t count = 0;
    for (; m; m &= m - 1)
        ++count;
    return count;
}
} // namespace

std::size_t countLineBreaksSse2(const char *data, std::size_t from, std::size_t to) noexcept
{
    std::size_t count = 0;
    std::size_t i = from == 0 && to > 0 ? 1 : from; // the first byte of the data has no CR before it
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; i + 16 <= to; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i - 1));
        count += countBits(unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(before, cr)))));
    }
    return count + (i < to ? countLineBreaksScalar(data, i, to) : 0);
}

void appendLineStartsSse2(const char *data, std::size_t from, std::size_t to, std::vector<qint64> &starts)
{
    std::size_t i = from == 0 && to > 0 ? 1 : from;
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; i + 16 <= to; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i - 1));
        unsigned m = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(before, cr))));
        for (; m; m &= m - 1)
            starts.push_back(qint64(i + unsigned(__builtin_ctz(m)) + 1));
    }
    if (i < to)
        appendLineStartsScalar(data, i, to, starts);
}

RQ54_TARGET_END

// ---------------------------------------------------------------------------------------------
RQ54_TARGET_BEGIN("ssse3")

namespace {

// Packs the bytes of v whose bit in dropped is clear to o; stores 16 bytes, keeps fewer.
inline char *compact16Ssse3(__m128i v, unsigned dropped, char *o) noexcept
{
    const unsigned lo = dropped & 0xFF;
    const unsigned hi = dropped >> 8;
    const __m128i shuffle = _mm_add_epi8(_mm_set_epi64x(std::int64_t(compactIndices(hi)), std::int64_t(compactIndices(lo))),
                                         _mm_set_epi64x(0x0808080808080808, 0));
    const __m128i packed = _mm_shuffle_epi8(v, shuffle);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o), packed);
    o += kKeepCounts[lo];
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o), _mm_unpackhi_epi64(packed, packed));
    return o + kKeepCounts[hi];
}

} // namespace

std::size_t massageSsse3(const char *in, std::size_t n, char *out) noexcept
{
    const __m128i a = _mm_set1_epi8('a');
    const __m128i nn = _mm_set1_epi8('n');
    const __m128i nToX = _mm_set1_epi8('n' - 'X');
    char *o = out;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const unsigned dropped = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, a)));
        v = _mm_sub_epi8(v, _mm_and_si128(_mm_cmpeq_epi8(v, nn), nToX));
        if (!dropped) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
            o += 16;
        } else {
            o = compact16Ssse3(v, dropped, o);
        }
    }
    return std::size_t(o - out) + massageScalar(in + i, n - i, o);
}

namespace {
namespace ssse3 {
struct V
{
    using Reg = __m128i;
    static constexpr std::size_t kWidth = 16;
    static Reg zero() noexcept { return _mm_setzero_si128(); }
    static Reg load(const char *p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static bool isAscii(Reg v) noexcept { return _mm_movemask_epi8(v) == 0; }
    static bool isZero(Reg v) noexcept { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF; }
    static Reg orr(Reg a, Reg b) noexcept { return _mm_or_si128(a, b); }
    static Reg andd(Reg a, Reg b) noexcept { return _mm_and_si128(a, b); }
    static Reg xorr(Reg a, Reg b) noexcept { return _mm_xor_si128(a, b); }
    static Reg subsSat(Reg a, Reg b) noexcept { return _mm_subs_epu8(a, b); }
    static Reg set1(int c) noexcept { return _mm_set1_epi8(static_cast<char>(c)); }
    static Reg table(const unsigned char (&t)[16]) noexcept { return _mm_load_si128(reinterpret_cast<const __m128i *>(t)); }
    static Reg high(Reg v) noexcept { return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F)); }
    static Reg low(Reg v) noexcept { return _mm_and_si128(v, _mm_set1_epi8(0x0F)); }
    static Reg lookup(Reg index, Reg t) noexcept { return _mm_shuffle_epi8(t, index); }
    template <int N> static Reg prev(Reg input, Reg previous) noexcept { return _mm_alignr_epi8(input, previous, 16 - N); }
};
#include "utf8lookup.inc"
} // namespace ssse3
} // namespace

std::size_t validUtf8PrefixSsse3(const char *in, std::size_t n) noexcept
{
    return ssse3::lookup::validPrefix(in, n);
}

RQ54_TARGET_END

// ---------------------------------------------------------------------------------------------
RQ54_TARGET_BEGIN("avx2,popcnt,bmi")

namespace {

inline char *compact16Avx2(__m128i v, unsigned dropped, char *o) noexcept
{
    const unsigned lo = dropped & 0xFF;
    const unsigned hi = dropped >> 8;
    const __m128i shuffle = _mm_add_epi8(_mm_set_epi64x(std::int64_t(compactIndices(hi)), std::int64_t(compactIndices(lo))),
                                         _mm_set_epi64x(0x0808080808080808, 0));
    const __m128i packed = _mm_shuffle_epi8(v, shuffle);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o), packed);
    o += 8 - _mm_popcnt_u32(lo);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(o), _mm_unpackhi_epi64(packed, packed));
    return o + 8 - _mm_popcnt_u32(hi);
}

} // namespace

std::size_t massageAvx2(const char *in, std::size_t n, char *out) noexcept
{
    const __m256i a = _mm256_set1_epi8('a');
    const __m256i nn = _mm256_set1_epi8('n');
    const __m256i nToX = _mm256_set1_epi8('n' - 'X');
    char *o = out;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        const unsigned dropped = unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, a)));
        v = _mm256_sub_epi8(v, _mm256_and_si256(_mm256_cmpeq_epi8(v, nn), nToX));
        if (!dropped) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), v);
            o += 32;
        } else {
            o = compact16Avx2(_mm256_castsi256_si128(v), dropped & 0xFFFF, o);
            o = compact16Avx2(_mm256_extracti128_si256(v, 1), dropped >> 16, o);
        }
    }
    return std::size_t(o - out) + massageScalar(in + i, n - i, o);
}

namespace {

// The CR LF pairs among the 64 bytes from data + i (i >= 1), one bit for each LF.
inline std::uint64_t lineBreakMaskAvx2(const char *data, std::size_t i) noexcept
{
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m256i lf = _mm256_set1_epi8('\n');
    const auto at = [&](std::size_t k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + k));
        const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + k - 1));
        return std::uint32_t(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(before, cr))));
    };
    return std::uint64_t(at(i)) | std::uint64_t(at(i + 32)) << 32;
}

} // namespace

NulAndAscii findNulAndAsciiAvx2(const char *in, std::size_t n) noexcept
{
    // 64 bytes a step; the high bits are gathered without a branch, the NUL looked for at once.
    __m256i any = _mm256_setzero_si256();
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + 32));
        const __m256i nul = _mm256_or_si256(_mm256_cmpeq_epi8(a, zero), _mm256_cmpeq_epi8(b, zero));
        if (!_mm256_testz_si256(nul, nul))
            break; // the NUL is in these 64 bytes: the plain version finds it
        any = _mm256_or_si256(any, _mm256_or_si256(a, b));
    }
    const NulAndAscii rest = findNulAndAsciiScalar(in + i, n - i);
    return {i + rest.nul, rest.ascii && _mm256_movemask_epi8(any) == 0};
}

std::size_t wellFormedUtf16UnitsAvx2(const char *in, std::size_t n) noexcept
{
    // Signed, a continuation byte (0x80 to 0xBF) is below -64 and a four-byte character's first
    // byte (0xF0 to 0xF4 in well-formed text) from -16 up to -1.
    const __m256i belowC0 = _mm256_set1_epi8(-64);
    const __m256i fromF0 = _mm256_set1_epi8(-17);
    const __m256i zero = _mm256_setzero_si256();
    std::size_t units = 0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        const __m256i continuation = _mm256_cmpgt_epi8(belowC0, b);
        const __m256i four = _mm256_and_si256(_mm256_cmpgt_epi8(b, fromF0), _mm256_cmpgt_epi8(zero, b));
        units += 32 + std::size_t(_mm_popcnt_u32(unsigned(_mm256_movemask_epi8(four))));
        units -= std::size_t(_mm_popcnt_u32(unsigned(_mm256_movemask_epi8(continuation))));
    }
    return units + wellFormedUtf16UnitsScalar(in + i, n - i);
}

std::size_t countLineBreaksAvx2(const char *data, std::size_t from, std::size_t to) noexcept
{
    std::size_t count = 0;
    std::size_t i = from == 0 && to > 0 ? 1 : from; // the first byte of the data has no CR before it
    for (; i + 64 <= to; i += 64)
        count += std::size_t(_mm_popcnt_u64(lineBreakMaskAvx2(data, i)));
    return count + (i < to ? countLineBreaksScalar(data, i, to) : 0);
}

void appendLineStartsAvx2(const char *data, std::size_t from, std::size_t to, std::vector<qint64> &starts)
{
    // The starts are gathered in a small buffer, four written for every block whether it has them
    // or not, and moved to the table in bulk: a branch for each start would mispredict at every
    // block, as lines end at no regular distance.
    constexpr std::size_t kBuffer = 256;
    qint64 buffer[kBuffer + 64];
    std::size_t held = 0;
    std::size_t i = from == 0 && to > 0 ? 1 : from;
    for (; i + 64 <= to; i += 64) {
        std::uint64_t m = lineBreakMaskAvx2(data, i);
        const std::size_t count = std::size_t(_mm_popcnt_u64(m));
        const qint64 base = qint64(i) + 1;
        qint64 *const out = buffer + held;
        for (int k = 0; k < 4; ++k) {
            out[k] = base + qint64(_tzcnt_u64(m));
            m = _blsr_u64(m);
        }
        for (std::size_t k = 4; k < count; ++k) {
            out[k] = base + qint64(_tzcnt_u64(m));
            m = _blsr_u64(m);
        }
        held += count;
        if (held >= kBuffer) {
            starts.insert(starts.end(), buffer, buffer + held);
            held = 0;
        }
    }
    starts.insert(starts.end(), buffer, buffer + held);
    if (i < to)
        appendLineStartsScalar(data, i, to, starts);
}

namespace {
namespace avx2 {
struct V
{
    using Reg = __m256i;
    static constexpr std::size_t kWidth = 32;
    static Reg zero() noexcept { return _mm256_setzero_si256(); }
    static Reg load(const char *p) noexcept { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    static bool isAscii(Reg v) noexcept { return _mm256_movemask_epi8(v) == 0; }
    static bool isZero(Reg v) noexcept { return _mm256_testz_si256(v, v) != 0; }
    static Reg orr(Reg a, Reg b) noexcept { return _mm256_or_si256(a, b); }
    static Reg andd(Reg a, Reg b) noexcept { return _mm256_and_si256(a, b); }
    static Reg xorr(Reg a, Reg b) noexcept { return _mm256_xor_si256(a, b); }
    static Reg subsSat(Reg a, Reg b) noexcept { return _mm256_subs_epu8(a, b); }
    static Reg set1(int c) noexcept { return _mm256_set1_epi8(static_cast<char>(c)); }
    static Reg table(const unsigned char (&t)[16]) noexcept
    {
        return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(t)));
    }
    static Reg high(Reg v) noexcept { return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F)); }
    static Reg low(Reg v) noexcept { return _mm256_and_si256(v, _mm256_set1_epi8(0x0F)); }
    static Reg lookup(Reg index, Reg t) noexcept { return _mm256_shuffle_epi8(t, index); }
    // The N bytes before each byte: the block shifted by N, filled from the end of the previous one.
    template <int N> static Reg prev(Reg input, Reg previous) noexcept
    {
        return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
    }
};
#include "utf8lookup.inc"
} // namespace avx2
} // namespace

std::size_t validUtf8PrefixAvx2(const char *in, std::size_t n) noexcept
{
    return avx2::lookup::validPrefix(in, n);
}

MassagedPrefix massageValidPrefixAvx2(const char *in, std::size_t n, char *out) noexcept
{
    // Each block is checked, then massaged from the same register: the bytes are read once.
    const __m256i a = _mm256_set1_epi8('a');
    const __m256i nn = _mm256_set1_epi8('n');
    const __m256i nToX = _mm256_set1_epi8('n' - 'X');
    avx2::lookup::State state{avx2::V::zero(), avx2::V::zero()};
    char *o = out;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        if (!avx2::V::isZero(avx2::lookup::blockErrors(v, state)))
            return stoppedAt(avx2::lookup::resumePoint(in, i), in, i, std::size_t(o - out));
        const unsigned dropped = unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, a)));
        v = _mm256_sub_epi8(v, _mm256_and_si256(_mm256_cmpeq_epi8(v, nn), nToX));
        if (!dropped) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), v);
            o += 32;
        } else {
            o = compact16Avx2(_mm256_castsi256_si128(v), dropped & 0xFFFF, o);
            o = compact16Avx2(_mm256_extracti128_si256(v, 1), dropped >> 16, o);
        }
    }
    // The short last block as validPrefix() takes it, then the plain massage.
    const std::size_t tail = avx2::lookup::validPrefix(in, n, i, state);
    if (tail < n)
        return stoppedAt(tail, in, i, std::size_t(o - out));
    return {n, std::size_t(o - out) + massageScalar(in + i, n - i, o)};
}

RQ54_TARGET_END


} // namespace rq54::kernels::detail

#endif
