// Shared pieces of the RSA, ElGamal and DSA key objects (not part of the public interface).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "crypto/bignum.h"
#include "crypto/pubkey.h"
#include "env/errors.h"
#include "env/result.h"

namespace owl::pk_detail {

/// Reaches the component storage of the key objects from the algorithm files.
struct KeyAccess {
  static std::vector<BigNum>& components(PubKey& key) { return key.components_; }
  static std::vector<BigNum>& components(SecKey& key) { return key.components_; }
  static bool& locked(SecKey& key) { return key.locked_; }
};

inline int32_t nomem_if(int rc) { return rc < 0 ? OWLERR_NOMEM : 0; }

/// Sum modulo 65536 of the bytes.
inline uint16_t checksum16(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  return static_cast<uint16_t>(sum);
}

/// Writes the session-key block followed by the checksum of its key bytes (all but the
/// cipher algorithm byte) into out[0 .. block.size() + 1]; out must hold that much.
void write_session_block(std::span<const uint8_t> block, std::span<uint8_t> out);

/// Checks a decoded session-key block of length `length` (cipher byte, key, 2-byte
/// checksum) and copies the cipher byte and key into `out`. Returns the copied length,
/// `corrupt` when the block is too short or its checksum is wrong, or
/// OWLERR_KEYDB_BUFFERTOOSHORT when it does not fit in `out`.
int32_t finish_session_block(std::span<const uint8_t> decoded, std::span<uint8_t> out, int32_t corrupt);

Result<std::unique_ptr<PubKey>> create_rsa_public(std::span<const uint8_t> material, uint8_t algorithm);
Result<std::unique_ptr<PubKey>> create_elgamal_public(std::span<const uint8_t> material);
Result<std::unique_ptr<PubKey>> create_dsa_public(std::span<const uint8_t> material);
Result<std::unique_ptr<PubKey>> create_ec_public(std::span<const uint8_t> material, uint8_t algorithm);

std::unique_ptr<PubKey> new_rsa_public(uint8_t algorithm);
std::unique_ptr<PubKey> new_elgamal_public();
std::unique_ptr<PubKey> new_dsa_public();

std::unique_ptr<SecKey> new_rsa_secret(uint8_t algorithm, uint8_t packet_version);
std::unique_ptr<SecKey> new_elgamal_secret(uint8_t packet_version);
std::unique_ptr<SecKey> new_dsa_secret(uint8_t packet_version);
std::unique_ptr<SecKey> new_ec_secret(uint8_t algorithm, uint8_t packet_version);

/// Copies of the public components into a new PubKey of the algorithm.
Result<std::unique_ptr<PubKey>> public_from_components(uint8_t algorithm, std::span<const BigNum> components);

/// r = c^d mod n by the Chinese remainder theorem, from d, p, q and u = p^-1 mod q.
int32_t rsa_private_op(BigNum& r, const BigNum& c, const BigNum& d, const BigNum& p, const BigNum& q,
                       const BigNum& u);

/// The blinding pair of an RSA key: factor = r^e mod n and inverse = r^-1 mod n, both kept
/// in Montgomery form modulo n (times R mod n). Made on first use, then both are squared
/// before each further use (still a matching pair), so the modular inverse is paid once
/// per key object.
struct RsaBlinding {
  BigNum factor;
  BigNum inverse;
  bool ready = false;
  void clear() {
    factor.free();
    inverse.free();
    ready = false;
  }
};

/// What the private operation derives from an RSA key's components, made once per key and
/// wiped with it: Montgomery contexts for n, p and q, d mod (p - 1), d mod (q - 1), u in
/// Montgomery form modulo q, the blinding pair, and scratch numbers reused by every
/// operation (overwritten after each).
struct RsaPrivate {
  BnMont n_ctx, p_ctx, q_ctx;
  BigNum e, d, u;  // copies of the components the rest was made from
  BigNum dp, dq, u_mont;
  RsaBlinding blinding;
  BigNum x, t, m1, m2;  // scratch
  /// 0 or OWLERR_NOMEM (also for a modulus or prime that is even, or p = 1).
  int32_t init(const BigNum& n, const BigNum& e, const BigNum& d, const BigNum& p, const BigNum& q,
               const BigNum& u);
  /// True when made for these components.
  bool serves(const BigNum& n, const BigNum& e, const BigNum& d, const BigNum& p, const BigNum& q,
              const BigNum& u) const;
  /// Overwrites the values left in the scratch numbers (after each operation).
  void wipe_scratch();
  void clear();
};

/// r = c^d mod n as rsa_private_op, with the input blinded: c * factor goes through the
/// private operation and the result is multiplied by inverse. The first r is derived by
/// SHA-1 from d and c, so it is unknown to whoever chooses c; the result is the same as
/// without blinding for a key whose d inverts e modulo p - 1 and q - 1. 0 or OWLERR_NOMEM.
/// CT: the modular exponentiation still follows d's bits, but the number it works on is
/// not the one the caller chose, so its timing does not correlate with c.
int32_t rsa_private_blinded(BigNum& r, const BigNum& c, RsaPrivate& key);
/// The same from the components, with derived values made for this call only.
int32_t rsa_private_blinded(BigNum& r, const BigNum& c, const BigNum& n, const BigNum& e, const BigNum& d,
                            const BigNum& p, const BigNum& q, const BigNum& u, RsaBlinding& blinding);

}  // namespace owl::pk_detail
