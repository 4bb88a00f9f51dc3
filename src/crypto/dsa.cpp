// DSA key objects (algorithm 17, FIPS 186): signatures made and checked over SHA-1 and the
// SHA-2 digests (cut to the length of q), with groups up to 1024 bits and the larger
// groups of FIPS 186-3 (2048/224, 2048/256, 3072/256). The per-signature
// secret k comes from a fresh X9.17 generator keyed from the random source, the digest and
// the secret exponent, so that a weak random source alone does not expose x.
#include <algorithm>

#include "crypto/hash.h"
#include "crypto/mpi.h"
#include "crypto/cipher.h"
#include "crypto/dsa_group.h"
#include "crypto/pk_internal.h"
#include "crypto/random_number.h"
#include "crypto/random_source.h"
#include "crypto/x917.h"
#include "env/errors.h"
#include "env/secure_mem.h"

namespace owl::pk_detail {

namespace {

enum { kP, kQ, kG, kY, kX };

bool supported_group(unsigned p_bits, unsigned q_bits) { return dsa_group_supported(p_bits, q_bits); }

// The digests a DSA signature may be made over: SHA-1 and SHA-2, at least as long as q
// (RFC 4880 section 13.6); MD5 and RIPEMD-160 never.
bool usable_digest(const HashDesc& hash, const BigNum& q) {
  const bool family = hash.number == kHashSha1 || hash.number == kHashSha224 || hash.number == kHashSha256 ||
                      hash.number == kHashSha384 || hash.number == kHashSha512;
  return family && 8 * static_cast<size_t>(hash.digest_size) >= q.bit_length();
}

// The digest as a number, cut to the leftmost bits of q's length (RFC 4880 section 13.6,
// FIPS 186-3 section 4.6).
int32_t digest_number(BigNum& h, std::span<const uint8_t> digest, const BigNum& q) {
  const size_t q_bits = q.bit_length();
  const size_t bytes = std::min(digest.size(), (q_bits + 7) / 8);
  if (h.import_be(digest.first(bytes)) != 0) return OWLERR_NOMEM;
  if (8 * bytes > q_bits) h.shift_right(8 * bytes - q_bits);
  return 0;
}

// Comb tables of a key's g and y (exponents below q), made once a key has more than one
// exponentiation to do and kept until its components may change.
struct GroupTables {
  BnFixedBase g;
  BnFixedBase y;

  // True when both tables serve the components `c`, building them when asked to.
  bool usable(std::span<const BigNum> c, bool build) {
    const size_t bits = c[kQ].bit_length();
    if (g.serves(c[kG], c[kP]) && y.serves(c[kY], c[kP]) && g.bits() == bits) return true;
    if (!build) return false;
    if (g.init(c[kG], c[kP], bits) != 0 || y.init(c[kY], c[kP], bits) != 0) {
      clear();  // out of memory: the plain exponentiations do
      return false;
    }
    return true;
  }
  void clear() noexcept {
    g.clear();
    y.clear();
  }
};

// FIPS 186 verification of (r, s) over a digest with the public components p, q, g, y
// (the first four of `c`): 1 valid, 0 not valid, OWLERR_NOMEM. With `tables` that serve
// these components, g^u1 y^u2 comes from their combs.
int32_t check_signature(std::span<const BigNum> c, const BigNum& r, const BigNum& s, std::span<const uint8_t> digest,
                        GroupTables* tables = nullptr) {
  const BigNum& p = c[kP];
  const BigNum& q = c[kQ];
  // 0 < r < q and 0 < s < q.
  if (r.is_zero() || r.compare(q) >= 0 || s.is_zero() || s.compare(q) >= 0) return 0;
  BigNum w, h, u1, u2, v;
  int inv = bn_inverse(w, s, q);
  if (inv < 0) return OWLERR_NOMEM;
  if (inv == 1) return 0;
  if (digest_number(h, digest, q) != 0) return OWLERR_NOMEM;
  if (bn_multiply(u1, h, w) != 0 || bn_remainder(u1, u1, q) != 0) return OWLERR_NOMEM;
  if (bn_multiply(u2, r, w) != 0 || bn_remainder(u2, u2, q) != 0) return OWLERR_NOMEM;
  if (tables != nullptr) {
    if (bn_fixed_base_exp2(v, tables->g, u1, tables->y, u2) != 0) return OWLERR_NOMEM;
  } else if (bn_double_mod_exp(v, c[kG], u1, c[kY], u2, p) != 0) {
    return OWLERR_NOMEM;
  }
  if (bn_remainder(v, v, q) != 0) return OWLERR_NOMEM;
  return v.compare(r) == 0 ? 1 : 0;
}

class DsaPublicKey final : public PubKey {
 public:
  DsaPublicKey() : PubKey(kPkDsa, 4) {}

  int32_t max_encrypted_size() const override { return OWLERR_PUBKEY_UNIMP; }
  int32_t encrypt(std::span<const uint8_t>, std::span<uint8_t>, size_t*, RandomSource&) override {
    return OWLERR_PUBKEY_UNIMP;
  }

  int32_t verify(uint8_t, std::span<const uint8_t> material, const HashDesc& hash,
                 std::span<const uint8_t> digest) override {
    if (!usable_digest(hash, components_[kQ])) return 0;
    BigNum r, s;
    if (int32_t rc = read_signature_mpis(material, r, s); rc < 0) return rc;
    // A key that checks a second signature is likely to check more: from then on its
    // combs are used.
    const bool build = verified_++ > 0;
    return check_signature(components_, r, s, digest, tables_.usable(components_, build) ? &tables_ : nullptr);
  }

 private:
  GroupTables tables_;
  unsigned verified_ = 0;
};

class DsaSecretKey final : public SecKey {
 public:
  explicit DsaSecretKey(uint8_t version) : SecKey(kPkDsa, 4, 1, version) {}

  int32_t max_decrypted_size() const override { return OWLERR_PUBKEY_UNIMP; }
  int32_t decrypt(const Env*, std::span<const uint8_t>, std::span<uint8_t>, size_t*, std::span<const uint8_t>) override {
    return OWLERR_PUBKEY_UNIMP;
  }

  int32_t max_signature_size() const override { return static_cast<int32_t>(2 * components_[kQ].byte_length() + 4); }

  int32_t sign(const HashDesc& hash, std::span<const uint8_t> digest, std::span<uint8_t> out,
               size_t* out_length, RandomSource& random) override {
    if (locked_) return OWLERR_KEY_ISLOCKED;
    const BigNum& q = components_[kQ];
    const BigNum& x = components_[kX];
    if (out.size() < 2 * q.byte_length() + 4) return OWLERR_BADPARAM;
    random.add(digest.first(std::min<size_t>(digest.size(), hash.digest_size)));
    const CipherDesc* cast5 = cipher_by_number(kCipherCast5);
    if (cast5 == nullptr) return OWLERR_BAD_CIPHERNUM;
    std::unique_ptr<X917Generator> made = X917Generator::create(cast5, random);
    if (!made) return OWLERR_NOMEM;
    RandomSource& gen = *made;
    // The secret goes into the generator, least significant byte first, 32 bytes at a time.
    {
      SecureBytes xb(x.byte_length());
      x.export_le(xb);
      for (size_t off = 0; off < xb.size(); off += 32) {
        gen.add(std::span<const uint8_t>(xb).subspan(off, std::min<size_t>(32, xb.size() - off)));
      }
    }
    unsigned qbits = static_cast<unsigned>(q.bit_length());
    // k and x meet no division and no inverse: k is reduced and multiplied by Montgomery
    // products, x r is one, and k^-1 is k^(q - 2) by the constant-time exponentiation (q is
    // prime; were it not, the check below would refuse the signature).
    BnMont mq;
    BigNum k, r, s, h, t, kinv, e;
    bool ok = mq.init(q) == 0 && e.copy(q) == 0 && e.subtract_small(2) == 0 &&
              random_number(k, gen, qbits + 8, 0, 1, qbits) == 0 && bn_mont_reduce(k, k, mq) == 0 &&
              tables_.usable(components_, true) && bn_fixed_base_exp(r, tables_.g, k) == 0 &&
              bn_remainder(r, r, q) == 0 &&
              digest_number(h, digest, q) == 0 && bn_remainder(h, h, q) == 0 &&
              // s = k^-1 (x r + H) mod q; a product with one factor in Montgomery form is the
              // plain product mod q.
              bn_mont_to(t, r, mq) == 0 && bn_mont_product(t, x, t, mq) == 0 && t.add(h) == 0 &&
              bn_remainder(t, t, q) == 0 && bn_mont_exp_secret_bits(kinv, k, e, mq, qbits) == 0 &&
              bn_mont_to(kinv, kinv, mq) == 0 && bn_mont_product(s, t, kinv, mq) == 0;
    if (!ok) return OWLERR_NOMEM;
    // A signature that does not verify (an arithmetic fault, or a y that does not belong
    // to x) is never handed out: a faulty one can reveal x.
    int32_t valid = check_signature(components_, r, s, digest, &tables_);
    if (valid < 0) return valid;
    if (valid == 0) return OWLERR_SIG_ERROR;
    size_t len = write_mpi(r, out);
    len += write_mpi(s, out.subspan(len));
    *out_length = len;
    return 0;
  }

 protected:
  void forget_derived() override { tables_.clear(); }

  // 0 < x < q, and the group and y belong to x: q divides p - 1, 1 < g < p, g^q = 1 and
  // g^x = y (mod p). p, q and g are read from the same packet as x, and CFB lets whoever
  // can write the keyring change them; a key whose group no longer matches y would give
  // signatures that reveal x.
  int32_t check_secret(std::span<BigNum> secret) const override {
    const BigNum& p = components_[kP];
    const BigNum& q = components_[kQ];
    const BigNum& g = components_[kG];
    const BigNum& x = secret[0];
    // Groups beyond FIPS 186-3's are refused before any exponentiation, which for a hostile
    // 65535-bit p would take minutes.
    if (!supported_group(static_cast<unsigned>(p.bit_length()), static_cast<unsigned>(q.bit_length())) ||
        q.bit_length() > p.bit_length()) {
      return 0;
    }
    if (x.is_zero() || x.compare(q) >= 0 || q.compare_small(1) <= 0 || !p.is_odd()) return 0;
    if (g.compare_small(1) <= 0 || g.compare(p) >= 0) return 0;
    BigNum t, rem;
    if (t.copy(p) != 0 || t.subtract_small(1) < 0 || bn_remainder(rem, t, q) != 0) return OWLERR_NOMEM;
    if (!rem.is_zero()) return 0;
    if (bn_mod_exp(t, g, q, p) != 0) return OWLERR_NOMEM;
    if (t.compare_small(1) != 0) return 0;
    if (bn_mod_exp_secret_bits(t, g, x, p, q.bit_length()) != 0) return OWLERR_NOMEM;
    return t.compare(components_[kY]) == 0 ? 1 : 0;
  }

 private:
  GroupTables tables_;
};

}  // namespace

Result<std::unique_ptr<PubKey>> create_dsa_public(std::span<const uint8_t> material) {
  using R = Result<std::unique_ptr<PubKey>>;
  size_t off[4];
  int32_t rc = scan_mpis(material, 4, off);
  if (rc < 0) return R::failure(rc);
  // The scan guarantees each value has at least one byte; p ends before q, q before g.
  if ((material[off[1] - 1] & 1) == 0 || (material[off[2] - 1] & 1) == 0) return R::failure(OWLERR_KEY_MPI);
  auto key = std::make_unique<DsaPublicKey>();
  std::vector<BigNum>& c = KeyAccess::components(*key);
  for (size_t i = 0; i < 4; ++i) {
    if (read_mpi(c[i], material.subspan(off[i])) <= 0) return R::failure(OWLERR_NOMEM);
  }
  if (!supported_group(static_cast<unsigned>(c[kP].bit_length()), static_cast<unsigned>(c[kQ].bit_length()))) {
    return R::failure(OWLERR_KEY_UNSUPP);
  }
  return std::unique_ptr<PubKey>(std::move(key));
}

std::unique_ptr<PubKey> new_dsa_public() { return std::make_unique<DsaPublicKey>(); }

std::unique_ptr<SecKey> new_dsa_secret(uint8_t packet_version) { return std::make_unique<DsaSecretKey>(packet_version); }

}  // namespace owl::pk_detail
