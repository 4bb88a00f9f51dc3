#include "crypto/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace owl::detail {

namespace {

struct Features {
  bool sha = false;
  bool aes = false;
  bool bmi2 = false;
  bool adx = false;
  bool avx2 = false;
  bool avx512ifma = false;
};

Features probe() noexcept {
  Features f;
#if defined(__x86_64__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool ssse3_sse41 = (c & bit_SSSE3) && (c & bit_SSE4_1);
  f.aes = ssse3_sse41 && (c & bit_AES);
  // AVX registers are usable only when the operating system saves them (XCR0 bits 1, 2).
  bool ymm_state = false;
  if ((c & bit_OSXSAVE) && (c & bit_AVX)) {
    unsigned xcr0_low, xcr0_high;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    ymm_state = (xcr0_low & 6) == 6;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.sha = ssse3_sse41 && (b & bit_SHA);
    f.bmi2 = (b & bit_BMI2) != 0;
    f.adx = (b & bit_ADX) != 0;
    f.avx2 = ymm_state && (b & bit_AVX2);
    // IFMA on 256-bit vectors needs AVX-512F, VL and IFMA, and the operating system saving
    // the opmask and upper ZMM state (XCR0 bits 5 to 7) as well.
    bool zmm_state = false;
    if (ymm_state) {
      unsigned xcr0_low, xcr0_high;
      __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
      zmm_state = (xcr0_low & 0xE6) == 0xE6;
    }
    f.avx512ifma = zmm_state && (b & bit_AVX512F) && (b & bit_AVX512VL) && (b & bit_AVX512IFMA) && f.avx2;
  }
#endif
  return f;
}

const Features& features() noexcept {
  static const Features f = probe();
  return f;
}

}  // namespace

bool cpu_has_sha() noexcept { return features().sha; }
bool cpu_has_aes() noexcept { return features().aes; }
bool cpu_has_bmi2() noexcept { return features().bmi2; }
bool cpu_has_adx() noexcept { return features().adx; }
bool cpu_has_avx2() noexcept { return features().avx2; }
bool cpu_has_avx512ifma() noexcept { return features().avx512ifma; }

}  // namespace owl::detail
