// What the processor offers the digests, ciphers and word kernels: asked once through
// CPUID on x86-64, never on other hosts. Internal to crypto/.
#pragma once

namespace owl::detail {

/// The SHA extensions (SHA-1 and SHA-256 rounds) together with SSSE3 and SSE4.1.
bool cpu_has_sha() noexcept;
/// AES-NI together with SSSE3 and SSE4.1.
bool cpu_has_aes() noexcept;
/// BMI2 (three-operand shifts and rotations).
bool cpu_has_bmi2() noexcept;
/// ADX (ADCX and ADOX, two independent carry chains).
bool cpu_has_adx() noexcept;
/// AVX2 with the operating system saving the YMM registers.
bool cpu_has_avx2() noexcept;
/// AVX-512 IFMA with AVX-512F and VL (52-bit multiply-add on 256-bit vectors), the
/// operating system saving the AVX-512 state.
bool cpu_has_avx512ifma() noexcept;

}  // namespace owl::detail
