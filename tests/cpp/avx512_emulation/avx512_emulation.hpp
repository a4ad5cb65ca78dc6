#pragma once
// The AVX-512 intrinsics of gravity/backend_avx512.cpp on any AVX2 processor:
// SIMDe's portable implementations under the intrinsics' own names, so that
// the test build compiles the backend's unchanged source and checks its bits
// on machines without AVX-512.
//
// SIMDe implements each 512-bit operation lane by lane with the AVX2 (and
// FMA) operation of the same rounding, so every lane gets the bits the
// AVX-512 instruction gives. What SIMDe 0.7.4 lacks, or has without its
// intrinsic's name, is completed below from operations it has, with the
// instruction's documented semantics. An intrinsic missing from both would
// bind to the compiler's own AVX-512 one and fail to compile (target
// mismatch, or a builtin that needs AVX-512F), never run silently.

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

#if !defined(__FMA__)
#error "the emulated AVX-512 backend needs FMA: its fused multiply-adds must stay fused"
#endif

// vfmadd*pd with a merge mask whose unselected lanes keep the addend c:
// lane i is fma(a_i, b_i, c_i) where bit i of k is set, c_i elsewhere.
// (The compiler's own header may define these names as macros of AVX-512
// builtins, as clang's does: they are replaced, not tested for.)
#undef _mm512_mask3_fmadd_pd
static inline simde__m512d velmora_mask3_fmadd_pd(simde__m512d a, simde__m512d b, simde__m512d c,
                                                  simde__mmask8 k) {
  return simde_mm512_mask_mov_pd(c, k, simde_mm512_fmadd_pd(a, b, c));
}
#define _mm512_mask3_fmadd_pd(a, b, c, k) velmora_mask3_fmadd_pd(a, b, c, k)

// vshuf f64x2: a permutation of 128-bit blocks, which SIMDe has only under its
// own name.
#undef _mm512_shuffle_f64x2
#define _mm512_shuffle_f64x2(a, b, imm8) simde_mm512_shuffle_f64x2(a, b, imm8)
