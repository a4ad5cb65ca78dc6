#pragma once
// The instruction set of the lane series, chosen once per process.
//
// The four- and eight-lane series exist for AVX2 and for AVX-512; both give
// the same bits. Without VELMORA_SIMD the process takes the best the
// processor has; VELMORA_SIMD=avx2 or VELMORA_SIMD=avx512 names one, for
// tests and reproducible runs. Any other value, or avx512 on a processor
// without it, is refused with a message naming the accepted values and what
// the processor supports.

namespace velmora {

enum class SimdLevel { kAvx2, kAvx512 };

// In place of a SimdLevel: the process's level (process_simd_level below).
struct ProcessSimdLevel {};

inline constexpr const char* kSimdVariable = "VELMORA_SIMD";

// "avx2" or "avx512": the names VELMORA_SIMD accepts.
const char* simd_level_name(SimdLevel level);

// Whether the processor has AVX-512F and the system saves its registers.
bool processor_has_avx512();

// The level that VELMORA_SIMD's value `requested` (null: unset) selects on a
// processor with or without AVX-512. Throws std::runtime_error with the
// refusal message.
SimdLevel choose_simd_level(const char* requested, bool has_avx512);

// The process's level: VELMORA_SIMD is read on the first call and the choice
// kept for the life of the process. A refused value throws on every call.
SimdLevel process_simd_level();

}  // namespace velmora
