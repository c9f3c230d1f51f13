// SPDX-License-Identifier: MIT
// The AVX-512 kernels (BW and VBMI2, whose byte compress drops the 'a's in one instruction), apart
// from the older groups in kernels_x86.cpp for the same reasons: each group is compiled for its own
// instruction set, and kernels.cpp calls this one only when the CPU has it.

#include "kernels_x86.h"

#if defined(__x86_64__)

namespace rq54::kernels::detail {

// ---------------------------------------------------------------------------------------------
RQ54_TARGET_BEGIN("avx512f,avx512bw,avx512vbmi2,avx2,popcnt,bmi,bmi2")

namespace {

struct Packed
{
    __m512i bytes;
    std::size_t count;
};

// The block massaged, the bytes kept (those under valid that are not 'a') packed at its start.
inline Packed massageBlockAvx512(__m512i v, __mmask64 valid) noexcept
{
    const __mmask64 kept = _mm512_mask_cmpneq_epi8_mask(valid, v, _mm512_set1_epi8('a'));
    v = _mm512_mask_mov_epi8(v, _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('n')), _mm512_set1_epi8('X'));
    return {_mm512_maskz_compress_epi8(kept, v), std::size_t(_mm_popcnt_u64(kept))};
}

} // namespace

std::size_t massageAvx512(const char *in, std::size_t n, char *out) noexcept
{
    // VBMI2's byte compress packs the kept bytes in a register in one instruction; the whole block
    // is stored and the position moves on by what was kept: no table, no branch on the 'a's. Its
    // form that stores to memory is not used: on some processors it is many times slower.
    char *o = out;
    std::size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        const Packed p0 = massageBlockAvx512(_mm512_loadu_si512(in + i), ~__mmask64(0));
        const Packed p1 = massageBlockAvx512(_mm512_loadu_si512(in + i + 64), ~__mmask64(0));
        _mm512_storeu_si512(o, p0.bytes);
        o += p0.count;
        _mm512_storeu_si512(o, p1.bytes);
        o += p1.count;
    }
    // The rest under masks: loads that stop at the text's end, stores that stop at the last byte
    // kept, so that this kernel never needs the slack.
    for (; i < n; i += 64) {
        const std::size_t left = n - i < 64 ? n - i : 64;
        const __mmask64 valid = _bzhi_u64(~std::uint64_t(0), unsigned(left));
        const Packed p = massageBlockAvx512(_mm512_maskz_loadu_epi8(valid, in + i), valid);
        _mm512_mask_storeu_epi8(o, _bzhi_u64(~std::uint64_t(0), unsigned(p.count)), p.bytes);
        o += p.count;
    }
    return std::size_t(o - out);
}

namespace {
namespace avx512 {
struct V
{
    using Reg = __m512i;
    static constexpr std::size_t kWidth = 64;
    static Reg zero() noexcept { return _mm512_setzero_si512(); }
    static Reg load(const char *p) noexcept { return _mm512_loadu_si512(p); }
    static bool isAscii(Reg v) noexcept { return _mm512_movepi8_mask(v) == 0; }
    static bool isZero(Reg v) noexcept { return _mm512_test_epi8_mask(v, v) == 0; }
    static Reg orr(Reg a, Reg b) noexcept { return _mm512_or_si512(a, b); }
    static Reg andd(Reg a, Reg b) noexcept { return _mm512_and_si512(a, b); }
    static Reg xorr(Reg a, Reg b) noexcept { return _mm512_xor_si512(a, b); }
    static Reg subsSat(Reg a, Reg b) noexcept { return _mm512_subs_epu8(a, b); }
    static Reg set1(int c) noexcept { return _mm512_set1_epi8(static_cast<char>(c)); }
    static Reg table(const unsigned char (&t)[16]) noexcept
    {
        // The masked forms, here and in prev(): GCC 12's unmasked ones start from an undefined
        // register, which its own uninitialised-use warning then flags.
        return _mm512_maskz_broadcast_i32x4(__mmask16(0xFFFF), _mm_load_si128(reinterpret_cast<const __m128i *>(t)));
    }
    static Reg high(Reg v) noexcept { return _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi8(0x0F)); }
    static Reg low(Reg v) noexcept { return _mm512_and_si512(v, _mm512_set1_epi8(0x0F)); }
    static Reg lookup(Reg index, Reg t) noexcept { return _mm512_shuffle_epi8(t, index); }
    // The byte shift works within each 16-byte lane; each lane first gets the lane before it (the
    // first one the previous block's last) to fill from.
    template <int N> static Reg prev(Reg input, Reg previous) noexcept
    {
        return _mm512_alignr_epi8(input, _mm512_maskz_alignr_epi64(__mmask8(0xFF), input, previous, 6), 16 - N);
    }
};
#include "utf8lookup.inc"
} // namespace avx512
} // namespace

std::size_t validUtf8PrefixAvx512(const char *in, std::size_t n) noexcept
{
    return avx512::lookup::validPrefix(in, n);
}

MassagedPrefix massageValidPrefixAvx512(const char *in, std::size_t n, char *out) noexcept
{
    // Each block is checked, then massaged from the same register: the bytes are read once.
    avx512::lookup::State state{avx512::V::zero(), avx512::V::zero()};
    char *o = out;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i v = _mm512_loadu_si512(in + i);
        if (!avx512::V::isZero(avx512::lookup::blockErrors(v, state)))
            return stoppedAt(avx512::lookup::resumePoint(in, i), in, i, std::size_t(o - out));
        const Packed p = massageBlockAvx512(v, ~__mmask64(0));
        _mm512_storeu_si512(o, p.bytes);
        o += p.count;
    }
    if (i < n) {
        // Padded with spaces, as validPrefix() does, which the mask then leaves out of the text.
        const __mmask64 valid = _bzhi_u64(~std::uint64_t(0), unsigned(n - i));
        const __m512i v = _mm512_mask_loadu_epi8(_mm512_set1_epi8(' '), valid, in + i);
        if (!avx512::V::isZero(avx512::lookup::blockErrors(v, state)))
            return stoppedAt(avx512::lookup::resumePoint(in, i), in, i, std::size_t(o - out));
        const Packed p = massageBlockAvx512(v, valid);
        _mm512_mask_storeu_epi8(o, _bzhi_u64(~std::uint64_t(0), unsigned(p.count)), p.bytes);
        return {n, std::size_t(o - out) + p.count};
    }
    if (!avx512::V::isZero(state.prevIncomplete))
        return stoppedAt(avx512::lookup::resumePoint(in, n), in, n, std::size_t(o - out));
    return {n, std::size_t(o - out)};
}

RQ54_TARGET_END

} // namespace rq54::kernels::detail

#endif
