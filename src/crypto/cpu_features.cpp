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
};

Features probe() noexcept {
  Features f;
#if defined(__x86_64__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool ssse3_sse41 = (c & bit_SSSE3) && (c & bit_SSE4_1);
  f.aes = ssse3_sse41 && (c & bit_AES);
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.sha = ssse3_sse41 && (b & bit_SHA);
    f.bmi2 = (b & bit_BMI2) != 0;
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

}  // namespace owl::detail
