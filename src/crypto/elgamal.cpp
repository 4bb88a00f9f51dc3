// ElGamal key objects (algorithm 16): encryption of session keys only. The exponent k of
// each encryption has floor(3 E / 2) bits, E = subgroup_exponent_bits(bits of p).
#include <algorithm>

#include "crypto/mpi.h"
#include "crypto/pk_internal.h"
#include "crypto/pkcs1.h"
#include "crypto/random_number.h"
#include "env/errors.h"
#include "env/secure_mem.h"

namespace owl::pk_detail {

namespace {

enum { kP, kG, kY, kX };

class ElgamalPublicKey final : public PubKey {
 public:
  ElgamalPublicKey() : PubKey(kPkElgamal, 3) {}

  int32_t max_encrypted_size() const override { return static_cast<int32_t>(2 * components_[kP].byte_length() + 4); }

  int32_t encrypt(std::span<const uint8_t> block, std::span<uint8_t> out, size_t* out_length,
                  RandomSource& random) override {
    const BigNum& p = components_[kP];
    if (p.bit_length() > 65535) return OWLERR_PUBKEY_TOOBIG;
    size_t kp = p.byte_length();
    if (kp < block.size()) return OWLERR_PUBKEY_TOOSMALL;
    if (out.size() < 2 * kp + 4) return OWLERR_BADPARAM;
    std::span<uint8_t> data = out.first(block.size() + 2);
    write_session_block(block, data);
    unsigned kbits = 3 * subgroup_exponent_bits(static_cast<unsigned>(p.bit_length())) / 2;
    BigNum k, a, t, m, b;
    SecureBytes padded(kp);
    int32_t rc = random_number(k, random, kbits, 0, 0, kbits);
    if (rc == 0) {
      rc = OWLERR_NOMEM;
      if (bn_mod_exp_secret_bits(a, components_[kG], k, p, std::max(kbits, 1u)) == 0 &&
          bn_mod_exp_secret_bits(t, components_[kY], k, p, std::max(kbits, 1u)) == 0 &&
          pkcs1_encode(padded, data, 2, &random) == 0 && m.import_be(padded) == 0 &&
          bn_multiply(b, t, m) == 0 && bn_remainder(b, b, p) == 0) {
        rc = 0;
      }
    } else {
      rc = OWLERR_NOMEM;
    }
    secure_wipe(data);
    if (rc != 0) return rc;
    size_t len = write_mpi(a, out);
    len += write_mpi(b, out.subspan(len));
    *out_length = len;
    return 0;
  }

  int32_t verify(uint8_t, std::span<const uint8_t>, const HashDesc&, std::span<const uint8_t>) override {
    return OWLERR_PUBKEY_UNIMP;
  }
};

class ElgamalSecretKey final : public SecKey {
 public:
  explicit ElgamalSecretKey(uint8_t version) : SecKey(kPkElgamal, 3, 1, version) {}

  int32_t max_decrypted_size() const override {
    const BigNum& p = components_[kP];
    return p.bit_length() >= 17 ? static_cast<int32_t>(p.byte_length() - 3) : 0;
  }

  int32_t decrypt(const Env* env, std::span<const uint8_t> material, std::span<uint8_t> out,
                  size_t* out_length, std::span<const uint8_t> pass_phrase) override {
    if (locked_) {
      int32_t rc = unlock(env, pass_phrase);
      if (rc < 0) return rc;
      if (rc == 0) return OWLERR_KEY_ISLOCKED;
    }
    const BigNum& p = components_[kP];
    size_t kp = p.byte_length();
    BigNum a, b, t, m;
    int32_t la = read_mpi(a, material);
    if (la < 0) return la;
    if (la == 0) return OWLERR_ESK_TOOSHORT;
    int32_t lb = read_mpi(b, material.subspan(static_cast<size_t>(la)));
    if (lb < 0) return lb;
    if (lb == 0) return OWLERR_ESK_TOOSHORT;
    if (static_cast<size_t>(la + lb) != material.size()) return OWLERR_ESK_TOOLONG;
    if (kp < 3) return OWLERR_PK_CORRUPT;
    // m = b / a^x = b (a^-1)^x mod p: the inverse is that of the public a, the power of it
    // is the constant-time exponentiation, and the product a Montgomery one, so that no
    // division or inverse looks at the shared secret a^x or at m.
    const BigNum& x = components_[kX];
    BnMont mp;
    if (mp.init(p) != 0) return OWLERR_NOMEM;
    int inv = bn_inverse(m, a, p);
    if (inv < 0) return OWLERR_NOMEM;
    if (inv == 1) return OWLERR_PK_CORRUPT;
    const size_t xbits = std::max<size_t>((x.bit_length() + 63) / 64, 1) * 64;
    if (bn_mont_exp_secret_bits(t, m, x, mp, xbits) != 0 || bn_mont_to(t, t, mp) != 0) return OWLERR_NOMEM;
    if (b.compare(p) >= 0 && bn_remainder(b, b, p) != 0) return OWLERR_NOMEM;
    if (bn_mont_product(m, b, t, mp) != 0) return OWLERR_NOMEM;
    SecureBytes block(kp);
    m.export_be(block);
    SecureBytes decoded(kp - 3);
    int32_t len = pkcs1_decode(block, 2, decoded);
    if (len < 0) return len;
    if (len <= 2 || static_cast<size_t>(len) > kp - 3) return OWLERR_PK_CORRUPT;
    decoded.resize(static_cast<size_t>(len));
    int32_t got = finish_session_block(decoded, out, OWLERR_PK_CORRUPT);
    if (got < 0) return got;
    *out_length = static_cast<size_t>(got);
    return 0;
  }

  int32_t max_signature_size() const override { return OWLERR_PUBKEY_UNIMP; }
  int32_t sign(const HashDesc&, std::span<const uint8_t>, std::span<uint8_t>, size_t*, RandomSource&) override {
    return OWLERR_PUBKEY_UNIMP;
  }

 protected:
  // x < p and g^x = y (mod p): p and g come from the same packet as x and can be changed
  // by whoever can write the keyring, so the key is used only while they match y.
  int32_t check_secret(std::span<BigNum> secret) const override {
    const BigNum& p = components_[kP];
    if (secret[0].compare(p) >= 0 || !p.is_odd()) return 0;
    BigNum t;
    if (bn_mod_exp_secret(t, components_[kG], secret[0], p) != 0) return OWLERR_NOMEM;
    return t.compare(components_[kY]) == 0 ? 1 : 0;
  }
};

}  // namespace

Result<std::unique_ptr<PubKey>> create_elgamal_public(std::span<const uint8_t> material) {
  using R = Result<std::unique_ptr<PubKey>>;
  size_t off[3];
  int32_t rc = scan_mpis(material, 3, off);
  if (rc < 0) return R::failure(rc);
  if ((material[off[1] - 1] & 1) == 0) return R::failure(OWLERR_KEY_MPI);
  auto key = std::make_unique<ElgamalPublicKey>();
  std::vector<BigNum>& c = KeyAccess::components(*key);
  for (size_t i = 0; i < 3; ++i) {
    if (read_mpi(c[i], material.subspan(off[i])) <= 0) return R::failure(OWLERR_NOMEM);
  }
  return std::unique_ptr<PubKey>(std::move(key));
}

std::unique_ptr<PubKey> new_elgamal_public() { return std::make_unique<ElgamalPublicKey>(); }

std::unique_ptr<SecKey> new_elgamal_secret(uint8_t packet_version) {
  return std::make_unique<ElgamalSecretKey>(packet_version);
}

}  // namespace owl::pk_detail
