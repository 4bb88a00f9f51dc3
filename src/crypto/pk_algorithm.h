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
/// Elliptic-curve algorithms (RFC 6637; EdDSA as the revisions after RFC 4880 number it).
inline constexpr uint8_t kPkEcdh = 18;
inline constexpr uint8_t kPkEcdsa = 19;
inline constexpr uint8_t kPkEddsa = 22;

inline constexpr bool is_rsa_algorithm(unsigned algorithm) { return algorithm >= 1 && algorithm <= 3; }
inline constexpr bool is_ec_algorithm(unsigned algorithm) {
  return algorithm == kPkEcdh || algorithm == kPkEcdsa || algorithm == kPkEddsa;
}

}  // namespace owl
