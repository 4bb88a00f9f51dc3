// RSA key objects (algorithms 1, 2 and 3): PKCS #1 version 1.5 encryption of session keys
// and signatures over a DigestInfo (RFC 2313), the private operation by the Chinese
// remainder theorem.
#include <algorithm>

#include "crypto/hash.h"
#include "crypto/mpi.h"
#include "crypto/pk_internal.h"
#include "crypto/pkcs1.h"
#include "env/errors.h"
#include "env/secure_mem.h"

namespace owl::pk_detail {

namespace {

enum { kN, kE, kD, kP, kQ, kU };

// Checks that `material` is exactly one MPI: 0 when it is, `too_short` or `too_long`.
int32_t exactly_one_mpi(std::span<const uint8_t> material, int32_t too_short, int32_t too_long) {
  if (material.size() < 2) return too_short;
  size_t len = 2 + mpi_value_bytes((material[0] << 8) | material[1]);
  if (len > material.size()) return too_short;
  if (len < material.size()) return too_long;
  return 0;
}

class RsaPublicKey final : public PubKey {
 public:
  explicit RsaPublicKey(uint8_t algorithm) : PubKey(algorithm, 2) {}

  int32_t max_encrypted_size() const override { return static_cast<int32_t>(components_[kN].byte_length() + 2); }

  int32_t encrypt(std::span<const uint8_t> block, std::span<uint8_t> out, size_t* out_length,
                  RandomSource& random) override {
    const BigNum& n = components_[kN];
    if (n.bit_length() > 65535) return OWLERR_PUBKEY_TOOBIG;
    size_t k = n.byte_length();
    if (out.size() < k + 2 || out.size() < block.size() + 2) {
      return block.size() + 5 > k ? OWLERR_PUBKEY_TOOSMALL : OWLERR_BADPARAM;
    }
    std::span<uint8_t> data = out.first(block.size() + 2);
    write_session_block(block, data);
    SecureBytes padded(k);
    int32_t rc = pkcs1_encode(padded, data, 2, &random);
    BigNum m, c;
    if (rc == 0 && m.import_be(padded) != 0) rc = OWLERR_NOMEM;
    if (rc == 0 && bn_mod_exp(c, m, components_[kE], n) != 0) rc = OWLERR_NOMEM;
    secure_wipe(data);
    if (rc != 0) return rc;
    *out_length = write_mpi(c, out);
    return 0;
  }

  int32_t verify(uint8_t, std::span<const uint8_t> material, const HashDesc& hash,
                 std::span<const uint8_t> digest) override {
    int32_t rc = exactly_one_mpi(material, OWLERR_SIG_TOOSHORT, OWLERR_SIG_TOOLONG);
    if (rc != 0) return rc;
    const BigNum& n = components_[kN];
    BigNum s, m;
    if (read_mpi(s, material) <= 0) return OWLERR_NOMEM;
    // A signature representative must be below n (RFC 2313 section 10.2.1).
    if (s.compare(n) >= 0) return 0;
    if (bn_mod_exp(m, s, components_[kE], n) != 0) return OWLERR_NOMEM;
    SecureBytes block(n.byte_length());
    m.export_be(block);
    // Room for the longest DigestInfo: a 19-byte header and a SHA-512 digest.
    SecureArray<uint8_t, 19 + kMaxHashDigestSize> data;
    int32_t len = pkcs1_decode(block, 1, data.span());
    // A block that does not decode is a bad signature, not an error.
    if (len < 0) return 0;
    size_t want = hash.der_prefix_length + digest.size();
    if (static_cast<size_t>(len) > data.size() || static_cast<size_t>(len) != want) return 0;
    bool same = std::equal(hash.der_prefix, hash.der_prefix + hash.der_prefix_length, data.begin()) &&
                std::equal(digest.begin(), digest.end(), data.begin() + hash.der_prefix_length);
    return same ? 1 : 0;
  }
};

class RsaSecretKey final : public SecKey {
 public:
  RsaSecretKey(uint8_t algorithm, uint8_t version) : SecKey(algorithm, 2, 4, version) {}

  int32_t max_decrypted_size() const override {
    const BigNum& n = components_[kN];
    return n.bit_length() >= 17 ? static_cast<int32_t>(n.byte_length() - 3) : 0;
  }

  int32_t decrypt(const Env* env, std::span<const uint8_t> material, std::span<uint8_t> out,
                  size_t* out_length, std::span<const uint8_t> pass_phrase) override {
    if (locked_) {
      int32_t rc = unlock(env, pass_phrase);
      if (rc < 0) return rc;
      if (rc == 0) return OWLERR_KEY_ISLOCKED;
    }
    if (material.size() <= 1) return OWLERR_ESK_TOOSHORT;
    int32_t rc = exactly_one_mpi(material, OWLERR_ESK_TOOSHORT, OWLERR_ESK_TOOLONG);
    if (rc != 0) return rc;
    const BigNum& n = components_[kN];
    size_t k = n.byte_length();
    if (k < 3) return OWLERR_RSA_CORRUPT;
    BigNum c, m;
    if (read_mpi(c, material) <= 0) return OWLERR_NOMEM;
    if (rsa_private_blinded(m, c, n, components_[kE], components_[kD], components_[kP], components_[kQ],
                            components_[kU], blinding_) != 0) {
      return OWLERR_NOMEM;
    }
    SecureBytes block(k);
    m.export_be(block);
    SecureBytes decoded(k - 3);
    int32_t len = pkcs1_decode(block, 2, decoded);
    if (len < 0) return len;
    if (len <= 2 || static_cast<size_t>(len) > k - 3) return OWLERR_RSA_CORRUPT;
    decoded.resize(static_cast<size_t>(len));
    int32_t got = finish_session_block(decoded, out, OWLERR_RSA_CORRUPT);
    if (got < 0) return got;
    *out_length = static_cast<size_t>(got);
    return 0;
  }

  int32_t max_signature_size() const override { return static_cast<int32_t>(components_[kN].byte_length() + 2); }

  int32_t sign(const HashDesc& hash, std::span<const uint8_t> digest, std::span<uint8_t> out,
               size_t* out_length, RandomSource&) override {
    if (locked_) return OWLERR_KEY_ISLOCKED;
    const BigNum& n = components_[kN];
    size_t k = n.byte_length();
    size_t len = hash.der_prefix_length + digest.size();
    if (k + 2 < len) return OWLERR_PUBKEY_TOOSMALL;
    if (out.size() < k + 2) return OWLERR_BADPARAM;
    SecureBytes data(len);
    std::copy(hash.der_prefix, hash.der_prefix + hash.der_prefix_length, data.begin());
    std::copy(digest.begin(), digest.end(), data.begin() + hash.der_prefix_length);
    SecureBytes block(k);
    int32_t rc = pkcs1_encode(block, data, 1, nullptr);
    if (rc != 0) return rc;
    BigNum m, s;
    if (m.import_be(block) != 0) return OWLERR_NOMEM;
    if (rsa_private_blinded(s, m, n, components_[kE], components_[kD], components_[kP], components_[kQ],
                            components_[kU], blinding_) != 0) {
      return OWLERR_NOMEM;
    }
    // With one half of the Chinese remainder theorem wrong (a fault, or a u that does not
    // belong to p and q), s^e - m shares a factor with n: such an s is never handed out.
    BigNum check;
    if (bn_mod_exp(check, s, components_[kE], n) != 0) return OWLERR_NOMEM;
    if (check.compare(m) != 0) return OWLERR_SIG_ERROR;
    *out_length = write_mpi(s, out);
    return 0;
  }

 protected:
  void forget_derived() override { blinding_.clear(); }

  // d < n; p, q odd; p q = n; d e = 1 mod (p - 1) and mod (q - 1); u < q and p u = 1 mod q.
  int32_t check_secret(std::span<BigNum> secret) const override {
    const BigNum& n = components_[kN];
    const BigNum& e = components_[kE];
    const BigNum& d = secret[0];
    const BigNum& p = secret[1];
    const BigNum& q = secret[2];
    const BigNum& u = secret[3];
    if (d.compare(n) >= 0 || !p.is_odd() || !q.is_odd()) return 0;
    BigNum t, de, pm1;
    if (bn_multiply(t, p, q) != 0) return OWLERR_NOMEM;
    if (t.compare(n) != 0) return 0;
    if (bn_multiply(de, d, e) != 0) return OWLERR_NOMEM;
    for (const BigNum* f : {&p, &q}) {
      if (pm1.copy(*f) != 0 || pm1.subtract_small(1) < 0) return OWLERR_NOMEM;
      if (pm1.is_zero()) return 0;
      if (bn_remainder(t, de, pm1) != 0) return OWLERR_NOMEM;
      if (t.compare_small(1) != 0) return 0;
    }
    if (u.compare(q) >= 0) return 0;
    if (bn_multiply(t, p, u) != 0 || bn_remainder(t, t, q) != 0) return OWLERR_NOMEM;
    return t.compare_small(1) == 0 ? 1 : 0;
  }

 private:
  RsaBlinding blinding_;
};

}  // namespace

int32_t rsa_private_op(BigNum& r, const BigNum& c, const BigNum& d, const BigNum& p, const BigNum& q,
                       const BigNum& u) {
  BigNum dp, m1, m2, h, t;
  // m1 = c^(d mod (p - 1)) mod p
  if (t.copy(p) != 0 || t.subtract_small(1) < 0 || bn_remainder(dp, d, t) != 0) return OWLERR_NOMEM;
  if (bn_remainder(h, c, p) != 0 || bn_mod_exp_secret_bits(m1, h, dp, p, p.bit_length()) != 0) return OWLERR_NOMEM;
  // m2 = c^(d mod (q - 1)) mod q
  if (t.copy(q) != 0 || t.subtract_small(1) < 0 || bn_remainder(dp, d, t) != 0) return OWLERR_NOMEM;
  if (bn_remainder(h, c, q) != 0 || bn_mod_exp_secret_bits(m2, h, dp, q, q.bit_length()) != 0) return OWLERR_NOMEM;
  // h = u (m2 - m1) mod q, the difference taken modulo q when negative
  if (bn_remainder(t, m1, q) != 0) return OWLERR_NOMEM;
  int neg = m2.subtract(t);
  if (neg < 0) return OWLERR_NOMEM;
  if (neg == 1 && !m2.is_zero()) {
    if (t.copy(q) != 0 || t.subtract(m2) < 0) return OWLERR_NOMEM;
    m2.swap(t);
  }
  if (bn_multiply(h, u, m2) != 0 || bn_remainder(h, h, q) != 0) return OWLERR_NOMEM;
  // r = m1 + h p
  if (bn_multiply(t, h, p) != 0 || t.add(m1) != 0) return OWLERR_NOMEM;
  r.swap(t);
  return 0;
}

namespace {

// The first blinding pair: r from SHA-1(seed, counter) blocks filling k bytes, mod n, with
// seed = SHA-1(d, c); factor = r^e, inverse = r^-1.
int32_t make_blinding(RsaBlinding& b, const BigNum& c, const BigNum& n, const BigNum& e, const BigNum& d) {
  const size_t k = n.byte_length();
  SecureBytes bytes(std::max(d.byte_length(), c.byte_length()) + k + kSha1Desc.digest_size);
  SecureArray<uint8_t, 20> seed;
  {
    HashContext h(kSha1Desc);
    std::span<uint8_t> db = std::span<uint8_t>(bytes).first(d.byte_length());
    d.export_be(db);
    h.update(db);
    std::span<uint8_t> cb = std::span<uint8_t>(bytes).first(c.byte_length());
    c.export_be(cb);
    h.update(cb);
    std::span<const uint8_t> out = h.final();
    std::copy(out.begin(), out.end(), seed.begin());
  }
  BigNum r;
  uint8_t counter = 0;
  for (int attempt = 0;; ++attempt) {
    // An r without an inverse shares a prime with n; another one is made (in practice
    // never needed).
    if (attempt == 8) return OWLERR_NOMEM;
    for (size_t off = 0; off < k; off += kSha1Desc.digest_size) {
      HashContext h(kSha1Desc);
      h.update(seed.span());
      h.update(&counter, 1);
      ++counter;
      std::span<const uint8_t> out = h.final();
      std::copy(out.begin(), out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(off));
    }
    if (r.import_be(std::span<const uint8_t>(bytes).first(k)) != 0 || bn_remainder(r, r, n) != 0) {
      return OWLERR_NOMEM;
    }
    if (r.compare_small(1) <= 0) continue;
    int inv = bn_inverse(b.inverse, r, n);
    if (inv < 0) return OWLERR_NOMEM;
    if (inv == 0) break;
  }
  if (bn_mod_exp(b.factor, r, e, n) != 0) return OWLERR_NOMEM;
  b.ready = true;
  return 0;
}

}  // namespace

int32_t rsa_private_blinded(BigNum& r, const BigNum& c, const BigNum& n, const BigNum& e, const BigNum& d,
                            const BigNum& p, const BigNum& q, const BigNum& u, RsaBlinding& blinding) {
  if (n.is_zero()) return OWLERR_NOMEM;
  BigNum t, x;
  if (!blinding.ready) {
    if (make_blinding(blinding, c, n, e, d) != 0) {
      blinding.clear();
      return OWLERR_NOMEM;
    }
  } else {
    // (r^2)^e = factor^2 and (r^2)^-1 = inverse^2: a fresh pair for this use.
    if (bn_square(t, blinding.factor) != 0 || bn_remainder(blinding.factor, t, n) != 0 ||
        bn_square(t, blinding.inverse) != 0 || bn_remainder(blinding.inverse, t, n) != 0) {
      blinding.clear();
      return OWLERR_NOMEM;
    }
  }
  // x = c r^e mod n; t = x^d = c^d r mod n; result t r^-1 mod n
  if (bn_multiply(x, c, blinding.factor) != 0 || bn_remainder(x, x, n) != 0) return OWLERR_NOMEM;
  if (rsa_private_op(t, x, d, p, q, u) != 0) return OWLERR_NOMEM;
  if (bn_multiply(x, t, blinding.inverse) != 0 || bn_remainder(r, x, n) != 0) return OWLERR_NOMEM;
  return 0;
}

Result<std::unique_ptr<PubKey>> create_rsa_public(std::span<const uint8_t> material, uint8_t algorithm) {
  using R = Result<std::unique_ptr<PubKey>>;
  if (material.size() < 4) return R::failure(OWLERR_KEY_SHORT);
  unsigned nbits = (material[0] << 8) | material[1];
  if (nbits == 0 || !mpi_well_formed(material)) return R::failure(OWLERR_KEY_MODMPI);
  size_t nb = mpi_value_bytes(nbits);
  if (material.size() < nb + 4) return R::failure(OWLERR_KEY_SHORT);
  if ((material[1 + nb] & 1) == 0) return R::failure(OWLERR_KEY_MODEVEN);
  std::span<const uint8_t> rest = material.subspan(2 + nb);
  unsigned ebits = (rest[0] << 8) | rest[1];
  if (ebits == 0 || !mpi_well_formed(rest)) return R::failure(OWLERR_KEY_EXPMPI);
  size_t eb = mpi_value_bytes(ebits);
  if (material.size() < nb + eb + 4) return R::failure(OWLERR_KEY_SHORT);
  auto key = std::make_unique<RsaPublicKey>(algorithm);
  std::vector<BigNum>& c = KeyAccess::components(*key);
  if (read_mpi(c[kN], material) <= 0 || read_mpi(c[kE], rest) <= 0) return R::failure(OWLERR_NOMEM);
  return std::unique_ptr<PubKey>(std::move(key));
}

std::unique_ptr<PubKey> new_rsa_public(uint8_t algorithm) { return std::make_unique<RsaPublicKey>(algorithm); }

std::unique_ptr<SecKey> new_rsa_secret(uint8_t algorithm, uint8_t packet_version) {
  return std::make_unique<RsaSecretKey>(algorithm, packet_version);
}

}  // namespace owl::pk_detail
