// SPDX-License-Identifier: MIT
// What the x86 kernel files share: the target pragmas that compile a group of kernels for its own
// instruction set, and the plain x86-64 helper the fused kernels stop through. Included only by
// those files.
#pragma once

#include "kernels.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

// The vector helpers below pass vectors by value between functions of the same instruction set,
// all internal to this file, so the ABI difference GCC warns about never shows.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#define RQ54_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define RQ54_TARGET_BEGIN(isa) RQ54_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define RQ54_TARGET_END RQ54_PRAGMA(clang attribute pop)
#else
#define RQ54_TARGET_BEGIN(isa) RQ54_PRAGMA(GCC push_options) RQ54_PRAGMA(GCC target(isa))
#define RQ54_TARGET_END RQ54_PRAGMA(GCC pop_options)
#endif

namespace rq54::kernels::detail {

namespace {

// A fused kernel met an error in the block at `at`: the prefix it reports ends at the validator's
// resume point, and the massaged bytes of [resume, at) are taken back off its output. Never
// inlined: it is plain x86-64 code, and clang 14, vectorising its loop inside an AVX-512 caller,
// fails to compile it. It runs once for each malformed sequence the fast pass meets.
[[gnu::noinline]] MassagedPrefix stoppedAt(std::size_t resume, const char *in, std::size_t at, std::size_t written) noexcept
{
    for (std::size_t k = resume; k < at; ++k)
        written -= in[k] != 'a';
    return {resume, written};
}

} // namespace

} // namespace rq54::kernels::detail

#endif
