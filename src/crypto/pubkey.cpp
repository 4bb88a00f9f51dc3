/*
 * Shared plumbing behind the key objects: factories turn an algorithm number plus wire material
 * into a public or secret key, and base-class methods handle the components that all algorithms
 * keep in one vector, public ones first. Secret keys are built empty and locked by
 * make_seckey_object, then filled either by load, through create_secret_key, or by install after
 * generation. The session-block helpers frame and check the plaintext that carries a session key.
 */
#include "crypto/pubkey.h"

#include "crypto/ec_curve.h"
#include "crypto/mpi.h"
#include "crypto/pk_internal.h"
#include "env/errors.h"

namespace owl {

using pk_detail::KeyAccess;

unsigned subgroup_exponent_bits(unsigned b) {
  if (b <= 3840) {
    // Signed arithmetic, with both divisions truncating. For b = 1024: (13824 - 1024) / 256 = 50,
    // 149760 - 51200 = 98560, 98560 / 768 = 128, and 297 - 128 = 169.
    long lb = static_cast<long>(b);
    return static_cast<unsigned>(297 - (149760 - lb * ((13824 - lb) / 256)) / 768);
  }
  // Meets the other branch at its limit: b = 3840 gives 297 by either formula.
  return b / 32 + 177;
}

size_t PubKey::material_size() const {
  size_t n = 0;
  for (const BigNum& c : components_) n += mpi_size(c);
  return n;
}

size_t PubKey::write_material(std::span<uint8_t> out) const {
  size_t pos = 0;
  for (const BigNum& c : components_) pos += write_mpi(c, out.subspan(pos));
  return pos;
}

Result<std::unique_ptr<PubKey>> SecKey::make_public_key() const {
  // Relies on the public components being the first public_count_ entries, so no secret value
  // reaches the new key.
  auto key = pk_detail::public_from_components(algorithm_, std::span<const BigNum>(components_).first(public_count_));
  if (key.ok()) key.value()->key_id = key_id;
  return key;
}

void SecKey::lock() {
  locked_ = true;
  // Public components and encoded_ stay, so the key can still be identified, copied out and
  // unlocked again.
  for (size_t i = public_count_; i < components_.size(); ++i) components_[i].free();
  forget_derived();
}

size_t SecKey::copy_encoded(std::span<uint8_t> out) const {
  if (out.size() < encoded_.size()) return 0;
  std::copy(encoded_.begin(), encoded_.end(), out.begin());
  return encoded_.size();
}

void SecKey::install(std::span<BigNum> components) {
  // Moves the numbers out of the caller's span, whose entries must not be relied on afterwards.
  for (size_t i = 0; i < components_.size() && i < components.size(); ++i) components_[i] = std::move(components[i]);
  locked_ = false;
}

bool SecKey::older_layout() const { return is_rsa_algorithm(algorithm_) && packet_version_ < 4; }

namespace pk_detail {

void write_session_block(std::span<const uint8_t> block, std::span<uint8_t> out) {
  std::copy(block.begin(), block.end(), out.begin());
  // The leading cipher algorithm byte is left out of the checksum. `out` needs block.size() + 2
  // bytes.
  uint16_t sum = block.empty() ? 0 : checksum16(block.subspan(1));
  out[block.size()] = static_cast<uint8_t>(sum >> 8);
  out[block.size() + 1] = static_cast<uint8_t>(sum);
}

int32_t finish_session_block(std::span<const uint8_t> decoded, std::span<uint8_t> out, int32_t corrupt) {
  size_t len = decoded.size();
  // Also keeps len - 3 below from wrapping around.
  if (len <= 2) return corrupt;
  uint16_t want = static_cast<uint16_t>((decoded[len - 2] << 8) | decoded[len - 1]);
  // For a 16-byte session key len is 19: the checksum covers the 16 bytes after the cipher byte,
  // and 17 is returned. It is checked before the buffer size, so a corrupt block is reported as
  // such even when `out` is too small.
  if (checksum16(decoded.subspan(1, len - 3)) != want) return corrupt;
  if (len - 2 > out.size()) return OWLERR_KEYDB_BUFFERTOOSHORT;
  std::copy(decoded.begin(), decoded.end() - 2, out.begin());
  return static_cast<int32_t>(len - 2);
}

Result<std::unique_ptr<PubKey>> public_from_components(uint8_t algorithm, std::span<const BigNum> components) {
  std::unique_ptr<PubKey> key;
  // Elliptic-curve algorithms are not handled here and end in OWLERR_KEY_PKALG.
  if (is_rsa_algorithm(algorithm)) key = new_rsa_public(algorithm);
  else if (algorithm == kPkElgamal) key = new_elgamal_public();
  else if (algorithm == kPkDsa) key = new_dsa_public();
  else return Result<std::unique_ptr<PubKey>>::failure(OWLERR_KEY_PKALG);
  std::vector<BigNum>& dst = KeyAccess::components(*key);
  if (dst.size() != components.size()) return Result<std::unique_ptr<PubKey>>::failure(OWLERR_BADPARAM);
  for (size_t i = 0; i < dst.size(); ++i) {
    // A failed copy discards the partly filled key with its unique_ptr.
    if (dst[i].copy(components[i]) != 0) return Result<std::unique_ptr<PubKey>>::failure(OWLERR_NOMEM);
  }
  return key;
}

}  // namespace pk_detail

Result<std::unique_ptr<PubKey>> create_public_key(uint8_t algorithm, std::span<const uint8_t> material) {
  if (is_rsa_algorithm(algorithm)) return pk_detail::create_rsa_public(material, algorithm);
  if (algorithm == kPkElgamal) return pk_detail::create_elgamal_public(material);
  if (algorithm == kPkDsa) return pk_detail::create_dsa_public(material);
  if (is_ec_algorithm(algorithm)) return pk_detail::create_ec_public(material, algorithm);
  return Result<std::unique_ptr<PubKey>>::failure(OWLERR_KEY_PKALG);
}

int32_t public_material_length(uint8_t algorithm, std::span<const uint8_t> material) {
  // The MPI counts match the public components: n, e for RSA; p, g, y for ElGamal; p, q, g, y for
  // DSA.
  if (is_rsa_algorithm(algorithm)) return scan_mpis(material, 2);
  if (algorithm == kPkElgamal) return scan_mpis(material, 3);
  if (algorithm == kPkDsa) return scan_mpis(material, 4);
  if (is_ec_algorithm(algorithm)) {
    EcPublicFields fields;
    return read_ec_public(algorithm, material, fields);
  }
  return 0;
}

Result<std::unique_ptr<SecKey>> make_seckey_object(uint8_t algorithm, uint8_t packet_version) {
  if (is_rsa_algorithm(algorithm)) return pk_detail::new_rsa_secret(algorithm, packet_version);
  if (algorithm == kPkElgamal) return pk_detail::new_elgamal_secret(packet_version);
  if (algorithm == kPkDsa) return pk_detail::new_dsa_secret(packet_version);
  if (is_ec_algorithm(algorithm)) return pk_detail::new_ec_secret(algorithm, packet_version);
  return Result<std::unique_ptr<SecKey>>::failure(OWLERR_KEY_PKALG);
}

Result<std::unique_ptr<SecKey>> create_secret_key(uint8_t algorithm, std::span<const uint8_t> material,
                                                  uint8_t packet_version) {
  auto made = make_seckey_object(algorithm, packet_version);
  if (!made.ok()) return made;
  std::unique_ptr<SecKey> key = std::move(made).value();
  int32_t rc = key->load(material);
  // Only negative codes fail; a protected key that stays locked is still returned as a success.
  if (rc < 0) return Result<std::unique_ptr<SecKey>>::failure(rc);
  return key;
}

}  // namespace owl
