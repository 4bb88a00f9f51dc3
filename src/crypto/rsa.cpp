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
    if (ready_private() != 0 || rsa_private_blinded(m, c, private_) != 0) return OWLERR_NOMEM;
    SecureBytes block(k);
    m.export_be(block);
    SecureBytes decoded(k - 3);
    // The layout of today's messages first, checked in constant time; a block it refuses
    // may still be one of the older layouts.
    size_t got_ct = 0;
    if (k >= 12 && pkcs1_session_block(block, decoded, &got_ct) == 0) {
      if (got_ct > out.size()) return OWLERR_KEYDB_BUFFERTOOSHORT;
      std::copy_n(decoded.begin(), got_ct, out.begin());
      *out_length = got_ct;
      return 0;
    }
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
    if (ready_private() != 0 || rsa_private_blinded(s, m, private_) != 0) return OWLERR_NOMEM;
    // With one half of the Chinese remainder theorem wrong (a fault, or a u that does not
    // belong to p and q), s^e - m shares a factor with n: such an s is never handed out.
    BigNum& check = private_.t;  // s^e holds nothing secret
    if (bn_mont_exp(check, s, components_[kE], private_.n_ctx) != 0) return OWLERR_NOMEM;
    if (check.compare(m) != 0) return OWLERR_SIG_ERROR;
    *out_length = write_mpi(s, out);
    return 0;
  }

 protected:
  void forget_derived() override { private_.clear(); }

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
  // Makes the derived values of the private operation when they are missing or were made
  // for other components. 0 or OWLERR_NOMEM.
  int32_t ready_private() {
    const std::vector<BigNum>& c = components_;
    if (private_.serves(c[kN], c[kE], c[kD], c[kP], c[kQ], c[kU])) return 0;
    return private_.init(c[kN], c[kE], c[kD], c[kP], c[kQ], c[kU]);
  }

  RsaPrivate private_;
};

}  // namespace

namespace {

// The contexts of p and q, d mod (p - 1), d mod (q - 1) and u R mod q.
int32_t make_crt(RsaPrivate& k, const BigNum& d, const BigNum& p, const BigNum& q, const BigNum& u) {
  BigNum& t = k.t;
  if (k.p_ctx.init(p) != 0 || k.q_ctx.init(q) != 0) return OWLERR_NOMEM;
  if (t.copy(p) != 0 || t.subtract_small(1) < 0 || bn_remainder(k.dp, d, t) != 0) return OWLERR_NOMEM;
  if (t.copy(q) != 0 || t.subtract_small(1) < 0 || bn_remainder(k.dq, d, t) != 0) return OWLERR_NOMEM;
  return bn_mont_to(k.u_mont, u, k.q_ctx) != 0 ? OWLERR_NOMEM : 0;
}

// r = x^d mod p q from the values of make_crt. r may be x; neither may be a scratch
// number of k other than x.
int32_t crt(BigNum& r, const BigNum& x, RsaPrivate& k) {
  const BigNum& p = k.p_ctx.modulus();
  const BigNum& q = k.q_ctx.modulus();
  BigNum& m1 = k.m1;
  BigNum& m2 = k.m2;
  BigNum& t = k.t;
  // m1 = x^(d mod (p - 1)) mod p, m2 = x^(d mod (q - 1)) mod q; the exponentiations
  // reduce x, by Montgomery reduction when x < n (both at once where the processor can).
  if (bn_mont_exp_secret_pair(m1, k.dp, k.p_ctx, p.bit_length(), m2, k.dq, k.q_ctx, q.bit_length(), x) != 0) {
    return OWLERR_NOMEM;
  }
  // h = u (m2 - m1) mod q, the difference taken modulo q when negative
  if (bn_mont_reduce(t, m1, k.q_ctx) != 0) return OWLERR_NOMEM;
  int neg = m2.subtract(t);
  if (neg < 0) return OWLERR_NOMEM;
  if (neg == 1 && !m2.is_zero()) {
    if (t.copy(q) != 0 || t.subtract(m2) < 0) return OWLERR_NOMEM;
    m2.swap(t);
  }
  // One Montgomery product with u R gives u (m2 - m1) mod q.
  if (bn_mont_product(t, m2, k.u_mont, k.q_ctx) != 0) return OWLERR_NOMEM;
  // r = m1 + h p
  if (bn_multiply(r, t, p) != 0 || r.add(m1) != 0) return OWLERR_NOMEM;
  return 0;
}

}  // namespace

int32_t rsa_private_op(BigNum& r, const BigNum& c, const BigNum& d, const BigNum& p, const BigNum& q,
                       const BigNum& u) {
  RsaPrivate k;
  if (make_crt(k, d, p, q, u) != 0) return OWLERR_NOMEM;
  return crt(r, c, k);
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

int32_t RsaPrivate::init(const BigNum& n, const BigNum& e_in, const BigNum& d_in, const BigNum& p,
                         const BigNum& q, const BigNum& u_in) {
  clear();
  if (e.copy(e_in) != 0 || d.copy(d_in) != 0 || u.copy(u_in) != 0 || n_ctx.init(n) != 0 ||
      make_crt(*this, d_in, p, q, u_in) != 0) {
    clear();
    return OWLERR_NOMEM;
  }
  return 0;
}

bool RsaPrivate::serves(const BigNum& n, const BigNum& e_in, const BigNum& d_in, const BigNum& p,
                        const BigNum& q, const BigNum& u_in) const {
  return n_ctx.serves(n) && p_ctx.serves(p) && q_ctx.serves(q) && e.compare(e_in) == 0 && d.compare(d_in) == 0 &&
         u.compare(u_in) == 0;
}

void RsaPrivate::wipe_scratch() {
  // Setting 0 overwrites every word in use and keeps the storage for the next operation.
  for (BigNum* v : {&x, &t, &m1, &m2}) (void)v->set_small(0);
}

void RsaPrivate::clear() {
  for (BnMont* ctx : {&n_ctx, &p_ctx, &q_ctx}) ctx->clear();
  for (BigNum* v : {&e, &d, &u, &dp, &dq, &u_mont, &x, &t, &m1, &m2}) v->free();
  blinding.clear();
}

int32_t rsa_private_blinded(BigNum& r, const BigNum& c, RsaPrivate& k) {
  BnMont& nc = k.n_ctx;
  const BigNum& n = nc.modulus();
  if (!nc.ready()) return OWLERR_NOMEM;
  RsaBlinding& b = k.blinding;
  if (!b.ready) {
    if (make_blinding(b, c, n, k.e, k.d) != 0 || bn_mont_to(b.factor, b.factor, nc) != 0 ||
        bn_mont_to(b.inverse, b.inverse, nc) != 0) {
      b.clear();
      return OWLERR_NOMEM;
    }
  } else {
    // (r^2)^e = factor^2 and (r^2)^-1 = inverse^2: a fresh pair for this use. The Montgomery
    // square of x R is x^2 R.
    if (bn_mont_product(b.factor, b.factor, b.factor, nc) != 0 ||
        bn_mont_product(b.inverse, b.inverse, b.inverse, nc) != 0) {
      b.clear();
      return OWLERR_NOMEM;
    }
  }
  // x = c r^e mod n; x = x^d = c^d r mod n; result x r^-1 mod n
  const BigNum* in = &c;
  if (c.compare(n) >= 0) {
    if (bn_mont_reduce(k.t, c, nc) != 0) return OWLERR_NOMEM;
    in = &k.t;
  }
  int32_t rc = 0;
  if (bn_mont_product(k.x, *in, b.factor, nc) != 0 || crt(k.x, k.x, k) != 0) rc = OWLERR_NOMEM;
  // Below n unless p q is not n (components installed unchecked).
  if (rc == 0 && k.x.compare(n) >= 0 && bn_mont_reduce(k.x, k.x, nc) != 0) rc = OWLERR_NOMEM;
  if (rc == 0 && bn_mont_product(r, k.x, b.inverse, nc) != 0) rc = OWLERR_NOMEM;
  k.wipe_scratch();
  return rc;
}

int32_t rsa_private_blinded(BigNum& r, const BigNum& c, const BigNum& n, const BigNum& e, const BigNum& d,
                            const BigNum& p, const BigNum& q, const BigNum& u, RsaBlinding& blinding) {
  RsaPrivate k;
  if (k.init(n, e, d, p, q, u) != 0) return OWLERR_NOMEM;
  k.blinding.factor.swap(blinding.factor);
  k.blinding.inverse.swap(blinding.inverse);
  std::swap(k.blinding.ready, blinding.ready);
  int32_t rc = rsa_private_blinded(r, c, k);
  k.blinding.factor.swap(blinding.factor);
  k.blinding.inverse.swap(blinding.inverse);
  std::swap(k.blinding.ready, blinding.ready);
  return rc;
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
