// Public-key algorithm numbers as they appear in packets (RFC 2440 section 9.1), shared by
// the key objects and the packet parsers of the key database.
#pragma once

#include <cstdint>

namespace owl {

inline constexpr uint8_t kPkRsa = 1;
inline constexpr uint8_t kPkRsaEncryptOnly = 2;
inline constexpr uint8_t kPkRsaSignOnly = 3;
inline constexpr uint8_t kPkElgamal = 16;
inline constexpr uint8_t kPkDsa = 17;

inline constexpr bool is_rsa_algorithm(unsigned algorithm) { return algorithm >= 1 && algorithm <= 3; }

}  // namespace owl
