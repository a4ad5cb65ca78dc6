#include "gravity/simd_level.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velmora {
namespace {

std::string supported(bool has_avx512) { return has_avx512 ? "avx2, avx512" : "avx2"; }

// The choice, or the message refusing it; made once.
struct ProcessChoice {
  SimdLevel level = SimdLevel::kAvx2;
  std::string refusal;
};

ProcessChoice make_process_choice() {
  ProcessChoice choice;
  try {
    choice.level = choose_simd_level(std::getenv(kSimdVariable), processor_has_avx512());
  } catch (const std::runtime_error& e) {
    choice.refusal = e.what();
  }
  return choice;
}

}  // namespace

const char* simd_level_name(SimdLevel level) {
  return level == SimdLevel::kAvx512 ? "avx512" : "avx2";
}

bool processor_has_avx512() {
#if defined(VELMORA_AVX512_EMULATED)
  // The test build's emulated backend runs on any processor with AVX2.
  return true;
#else
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
#endif
}

SimdLevel choose_simd_level(const char* requested, bool has_avx512) {
  if (requested == nullptr) return has_avx512 ? SimdLevel::kAvx512 : SimdLevel::kAvx2;
  if (std::strcmp(requested, "avx2") == 0) return SimdLevel::kAvx2;
  if (std::strcmp(requested, "avx512") == 0 && has_avx512) return SimdLevel::kAvx512;
  const std::string value = std::string(kSimdVariable) + "=\"" + requested + "\"";
  if (std::strcmp(requested, "avx512") == 0) {
    throw std::runtime_error(value + " is not available: this processor supports " +
                             supported(has_avx512) + "; accepted values: avx2, avx512");
  }
  throw std::runtime_error(value + " is not an accepted value (accepted: avx2, avx512; " +
                           "this processor supports " + supported(has_avx512) + ")");
}

SimdLevel process_simd_level() {
  static const ProcessChoice choice = make_process_choice();
  if (!choice.refusal.empty()) throw std::runtime_error(choice.refusal);
  return choice.level;
}

}  // namespace velmora
