// ECDSA (FIPS 186-4 section 6, RFC 6637 section 5) and the scalar multiplications of ECDH
// on the NIST curves P-256, P-384, P-521 and the Brainpool curves of RFC 5639.
//
// Nonces are those of RFC 6979 section 3.2 (the hash of the signature as HMAC's digest),
// hedged as its section 3.6 allows: 32 bytes of the random source join the secret and
// the digest as the additional data k' of steps d and f. A weak or failing random source
// therefore cannot expose the secret key (k is never worse than deterministic), and a
// fault provoked while the same digest is signed twice never yields two signatures with
// one nonce (each signing draws its own k'). The purely deterministic form serves the
// known answers (ecdsa_sign_deterministic).
//
// A signature is not verified before it is handed out (that would cost more than the
// signing); instead the cheap checks that catch the faults that matter: k G in affine
// form lies on the curve (a fault in the scalar multiplication lands off it), r and s
// are not 0, and s k = e + r d mod n is recomputed from the secret (a fault in the
// inverse or the products of s). A check that fails refuses the signature.
//
// Everything that touches the secret scalar, the nonce or their products runs in
// constant time (ec_field.h, ec_weierstrass.h); verification works on public data only.
#include <algorithm>
#include <type_traits>

#include "crypto/bignum.h"
#include "crypto/ec_internal.h"
#include "crypto/ec_nist_base.h"
#include "crypto/ec_window_base.h"
#include "crypto/ec_weierstrass.h"
#include "crypto/hash.h"
#include "crypto/random_source.h"
#include "env/errors.h"
#include "env/secure_mem.h"

namespace owl {

namespace {

using namespace ec_detail;

constexpr Curve<4> kP256{make_curve<4>(
    "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
    "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
    "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"),
    kP256SignedWindowMultiples, kP256OddBaseMultiples};

constexpr Curve<6> kP384{make_curve<6>(
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000fffffffc",
    "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
    "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
    "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f",
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973"),
    kP384SignedWindowMultiples, kP384OddBaseMultiples};

constexpr Curve<9> kP521{make_curve<9>(
    "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "fffffffffffffffffffffffffffffffffff",
    "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffc",
    "51953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0bd3bb1bf"
    "073573df883d2c34f1ef451fd46b503f00",
    "c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8"
    "de3348b3c1856a429bf97e7e31c2e5bd66",
    "11839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0"
    "761353c7086a272c24088be94769fd16650",
    "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a"
    "5d03bb5c9b8899c47aebb6fb71e91386409"),
    kP521SignedWindowMultiples, kP521OddBaseMultiples};

constexpr Curve<4> kBrainpoolP256{make_curve<4>(
    "a9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5377",
    "7d5a0975fc2c3057eef67530417affe7fb8055c126dc5c6ce94a4b44f330b5d9",
    "26dc5c6ce94a4b44f330b5d9bbd77cbf958416295cf7e1ce6bccdc18ff8c07b6",
    "8bd2aeb9cb7e57cb2c4b482ffc81b7afb9de27e1e3bd23c23a4453bd9ace3262",
    "547ef835c3dac4fd97f8461a14611dc9c27745132ded8e545c1d54c72f046997",
    "a9fb57dba1eea9bc3e660a909d838d718c397aa3b561a6f7901e0e82974856a7"),
    kBp256SignedWindowMultiples};

constexpr Curve<6> kBrainpoolP384{make_curve<6>(
    "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b412b1da197fb71123acd3a729901d1a71874700133107ec53",
    "7bc382c63d8c150c3c72080ace05afa0c2bea28e4fb22787139165efba91f90f8aa5814a503ad4eb04a8c7dd22ce2826",
    "4a8c7dd22ce28268b39b55416f0447c2fb77de107dcd2a62e880ea53eeb62d57cb4390295dbc9943ab78696fa504c11",
    "1d1c64f068cf45ffa2a63a81b7c13f6b8847a3e77ef14fe3db7fcafe0cbd10e8e826e03436d646aaef87b2e247d4af1e",
    "8abe1d7520f9c2a45cb1eb8e95cfd55262b70b29feec5864e19c054ff99129280e4646217791811142820341263c5315",
    "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b31f166e6cac0425a7cf3ab6af6b7fc3103b883202e9046565")};

constexpr Curve<8> kBrainpoolP512{make_curve<8>(
    "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca703308717d4d9b009bc66842aecda12ae6a380e62881ff2f2d82c6"
    "8528aa6056583a48f3",
    "7830a3318b603b89e2327145ac234cc594cbdd8d3df91610a83441caea9863bc2ded5d5aa8253aa10a2ef1c98b9ac8b57f1117a72bf2c7"
    "b9e7c1ac4d77fc94ca",
    "3df91610a83441caea9863bc2ded5d5aa8253aa10a2ef1c98b9ac8b57f1117a72bf2c7b9e7c1ac4d77fc94cadc083e67984050b75ebae5"
    "dd2809bd638016f723",
    "81aee4bdd82ed9645a21322e9c4c6a9385ed9f70b5d916c1b43b62eef4d0098eff3b1f78e2d0d48d50d1687b93b97d5f7c6d5047406a5e"
    "688b352209bcb9f822",
    "7dde385d566332ecc0eabfa9cf7822fdf209f70024a57b1aa000c55b881f8111b2dcde494a5f485e5bca4bd88a2763aed1ca2b2fa8f054"
    "0678cd1e0f3ad80892",
    "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca70330870553e5c414ca92619418661197fac10471db1d381085dda"
    "ddb58796829ca90069")};

static_assert((kP256.params().order_bits + 6) / 6 == std::extent_v<decltype(kP256SignedWindowMultiples)>,
              "a row of base multiples for every signed window of P-256");
static_assert((kP384.params().order_bits + 6) / 6 == std::extent_v<decltype(kP384SignedWindowMultiples)>,
              "a row of base multiples for every signed window of P-384");
static_assert((kP521.params().order_bits + 6) / 6 == std::extent_v<decltype(kP521SignedWindowMultiples)>,
              "a row of base multiples for every signed window of P-521");
static_assert((kBrainpoolP256.params().order_bits + 6) / 6 == std::extent_v<decltype(kBp256SignedWindowMultiples)>,
              "a row of base multiples for every signed window of brainpoolP256r1");
static_assert(base_on_curve(kP256.params()) && base_on_curve(kP384.params()) && base_on_curve(kP521.params()));
static_assert(base_on_curve(kBrainpoolP256.params()) && base_on_curve(kBrainpoolP384.params()) &&
              base_on_curve(kBrainpoolP512.params()));

// Words wiped when they go out of scope (secret scalars and their products).
template <size_t N>
struct SecretLimbs {
  Limbs<N> v{};
  SecretLimbs() = default;
  SecretLimbs(const SecretLimbs&) = delete;
  SecretLimbs& operator=(const SecretLimbs&) = delete;
  ~SecretLimbs() { secure_wipe(v.data(), sizeof v); }
};

// A number below 2^(64 N) into words; false when it is longer.
template <size_t N>
bool to_limbs(const BigNum& a, Limbs<N>& out) {
  if (a.byte_length() > 8 * N) return false;
  SecureArray<uint8_t, 8 * N> buf;
  a.export_be(buf.span());
  out = limbs_from_be<N>(buf.span());
  return true;
}

template <size_t N>
int32_t from_limbs(BigNum& r, const Limbs<N>& a) {
  SecureArray<uint8_t, 8 * N> buf;
  limbs_to_be(a, buf.span());
  if (r.set_small(0) != 0 || r.import_be(buf.span()) != 0) return OWLERR_NOMEM;
  return 0;
}

// The leftmost bits of the digest, as many as the order has, reduced modulo the order
// (FIPS 186-4 section 6.4; RFC 6979 bits2int, then the one subtraction it can need).
template <size_t N>
Limbs<N> digest_scalar(const Curve<N>& c, std::span<const uint8_t> digest) {
  const size_t qbits = c.params().order_bits;
  const size_t bytes = std::min(digest.size(), (qbits + 7) / 8);
  Limbs<N> e = limbs_from_be<N>(digest.first(bytes));
  if (8 * bytes > qbits) {
    const size_t shift = 8 * bytes - qbits;  // below 8
    for (size_t i = 0; i < N; ++i) e[i] = (e[i] >> shift) | (i + 1 < N ? e[i + 1] << (64 - shift) : 0);
  }
  Limbs<N> t{};
  const u64 borrow = sub_words(t, e, c.fn().m);
  select(e, 0 - borrow, t, e);
  return e;
}

// The digests a signature may be made over: SHA-1 and SHA-2.
bool usable_digest(const HashDesc& hash) {
  return hash.number == kHashSha1 || hash.number == kHashSha224 || hash.number == kHashSha256 ||
         hash.number == kHashSha384 || hash.number == kHashSha512;
}

template <size_t N>
bool in_scalar_range(const Curve<N>& c, const Limbs<N>& v) {
  return is_zero_mask(v) == 0 && c.fn().reduced_mask(v) != 0;
}

template <size_t N>
int32_t verify_limbs(const Curve<N>& c, const Jacobian<N>& q, const Limbs<N>& r, const Limbs<N>& s,
                     std::span<const uint8_t> digest) {
  if (!in_scalar_range(c, r) || !in_scalar_range(c, s)) return 0;
  const ModField<N>& fn = c.fn();
  const Limbs<N> e = digest_scalar(c, digest);
  // s^-1 R (n is prime and 0 < s < n; s is public, so the division steps stop when done).
  const Limbs<N> w = fn.inv_public(fn.to_mont(s));
  // A plain number times one in Montgomery form is the plain product.
  const Limbs<N> u1 = fn.mul(e, w);
  const Limbs<N> u2 = fn.mul(r, w);
  const Jacobian<N> p = c.mul2_vt(u1, q, u2);
  if (is_zero_mask(p.z) != 0) return 0;
  // x(P) mod n = r, without an inverse: X = x Z^2 for x = r or (below p) x = r + n.
  const ModField<N>& fp = c.fp();
  const Limbs<N> zz = fp.sqr(p.z);
  auto matches = [&](const Limbs<N>& x) {
    Limbs<N> d{};
    sub_words(d, fp.mul(fp.to_mont(x), zz), p.x);
    return is_zero_mask(d) != 0;
  };
  if (matches(r)) return 1;
  Limbs<N> rn{};
  if (add_words(rn, r, fn.m) == 0 && fp.reduced_mask(rn) != 0 && matches(rn)) return 1;
  return 0;
}

template <const auto& C>
int32_t ecdsa_verify(const EcCurve&, std::span<const uint8_t> point, const BigNum& r, const BigNum& s,
                     const HashDesc& hash, std::span<const uint8_t> digest) {
  constexpr size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(C.params().a)>>;
  if (!usable_digest(hash)) return 0;
  Jacobian<N> q;
  if (!C.decode(point, q)) return 0;
  Limbs<N> rl{}, sl{};
  if (!to_limbs(r, rl) || !to_limbs(s, sl)) return 0;
  return verify_limbs(C, q, rl, sl, digest);
}

// HMAC (RFC 2104) over one of the registered digests.
class Hmac {
 public:
  Hmac(const HashDesc& hash, std::span<const uint8_t> key) : inner_(hash), outer_(hash) {
    const size_t block = hash.digest_size > 32 ? 128 : 64;
    SecureArray<uint8_t, 128> pad;
    std::fill(pad.begin(), pad.end(), 0);
    if (key.size() > block) {
      hash_bytes(hash, key, pad.begin());
    } else {
      std::copy(key.begin(), key.end(), pad.begin());
    }
    for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
    inner_.update(pad.begin(), block);
    for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
    outer_.update(pad.begin(), block);
  }
  void update(std::span<const uint8_t> bytes) { inner_.update(bytes); }
  // Writes the MAC (digest_size bytes).
  void final(std::span<uint8_t> out) {
    const std::span<const uint8_t> in = inner_.final();
    outer_.update(in);
    const std::span<const uint8_t> mac = outer_.final();
    std::copy(mac.begin(), mac.end(), out.begin());
  }

 private:
  HashContext inner_;
  HashContext outer_;
};

// The nonce generator of RFC 6979 section 3.2 (steps b to h), for a secret x and a
// digest h1: each next() gives the following candidate.
template <size_t N>
class NonceGenerator {
 public:
  // `extra` is the additional data k' of section 3.6 (empty: the deterministic form).
  NonceGenerator(const Curve<N>& c, const HashDesc& hash, const Limbs<N>& x, std::span<const uint8_t> h1,
                 std::span<const uint8_t> extra)
      : c_(c), hash_(hash), len_(hash.digest_size), rlen_((c.params().order_bits + 7) / 8) {
    std::fill(v_.begin(), v_.end(), 0x01);
    std::fill(k_.begin(), k_.end(), 0x00);
    // int2octets(x) || bits2octets(h1): the digest as a scalar below n, as rlen bytes.
    SecureArray<uint8_t, 8 * N> xb, hb;
    limbs_to_be(x, xb.span().first(rlen_));
    const Limbs<N> e = digest_scalar(c, h1);
    limbs_to_be(e, hb.span().first(rlen_));
    for (uint8_t sep = 0; sep < 2; ++sep) {
      Hmac mk(hash_, key());
      mk.update(value());
      mk.update(std::span<const uint8_t>(&sep, 1));
      mk.update(xb.span().first(rlen_));
      mk.update(hb.span().first(rlen_));
      mk.update(extra);
      mk.final(k_.span());
      Hmac mv(hash_, key());
      mv.update(value());
      mv.final(v_.span());
    }
  }

  // The next candidate below 2^qlen (bits2int of T).
  void next(Limbs<N>& k) {
    if (started_) {
      const uint8_t zero = 0;
      Hmac mk(hash_, key());
      mk.update(value());
      mk.update(std::span<const uint8_t>(&zero, 1));
      mk.final(k_.span());
      Hmac mv(hash_, key());
      mv.update(value());
      mv.final(v_.span());
    }
    started_ = true;
    SecureArray<uint8_t, 8 * N + 64> t;
    size_t have = 0;
    while (have < rlen_) {
      Hmac mv(hash_, key());
      mv.update(value());
      mv.final(v_.span());
      const size_t take = std::min(len_, rlen_ - have);
      std::copy_n(v_.begin(), take, t.begin() + static_cast<std::ptrdiff_t>(have));
      have += take;
    }
    // bits2int: the leftmost qlen bits.
    const size_t qbits = c_.params().order_bits;
    k = limbs_from_be<N>(t.span().first(rlen_));
    const size_t shift = 8 * rlen_ - qbits;
    if (shift != 0) {
      for (size_t i = 0; i < N; ++i) k[i] = (k[i] >> shift) | (i + 1 < N ? k[i + 1] << (64 - shift) : 0);
    }
  }

 private:
  std::span<const uint8_t> key() const { return std::span<const uint8_t>(k_.begin(), len_); }
  std::span<const uint8_t> value() const { return std::span<const uint8_t>(v_.begin(), len_); }

  const Curve<N>& c_;
  const HashDesc& hash_;
  size_t len_, rlen_;
  bool started_ = false;
  SecureArray<uint8_t, kMaxHashDigestSize> k_, v_;
};

// The signature with the nonce k: r the x coordinate of k G reduced modulo n, s =
// k^-1 (e + r d) mod n, all in constant time, then the checks of a fault (see the top of
// the file). 1 made, 0 when r or s is 0 (the next nonce is taken then), -1 on a fault.
template <size_t N>
int sign_with_nonce(const Curve<N>& c, const Limbs<N>& d, const Limbs<N>& k, const Limbs<N>& e, Limbs<N>& r,
                    Limbs<N>& s) {
  const ModField<N>& fn = c.fn();
  const ModField<N>& fp = c.fp();
  Jacobian<N> p = c.mul_base_ct(k);
  SecretLimbs<N> x, y;
  c.to_affine(p, x.v, y.v);
  secure_wipe(&p, sizeof p);
  Limbs<N> t{};
  const u64 borrow = sub_words(t, x.v, fn.m);
  select(r, 0 - borrow, t, x.v);
  SecretLimbs<N> km, dm, kinv, rd, sum;
  km.v = fn.to_mont(k);
  dm.v = fn.to_mont(d);
  kinv.v = fn.inv(km.v);          // k^-1 R
  rd.v = fn.mul(r, dm.v);         // r d
  sum.v = fn.add(e, rd.v);        // e + r d
  s = fn.mul(sum.v, kinv.v);      // (e + r d) k^-1
  // Whether r or s is 0 is public (such a signature is never made).
  if (is_zero_mask(r) != 0 || is_zero_mask(s) != 0) return 0;
  // The checks: (x, y) on the curve, and s k against e + r d computed afresh.
  SecretLimbs<N> xm, ym, lhs, rhs;
  xm.v = fp.to_mont(x.v);
  ym.v = fp.to_mont(y.v);
  const u64 on_curve = c.on_curve_mask(xm.v, ym.v);
  lhs.v = fn.mul(s, km.v);
  rhs.v = fn.add(fn.mul(dm.v, r), e);
  Limbs<N> diff{};
  sub_words(diff, lhs.v, rhs.v);
  const u64 consistent = is_zero_mask(diff);
  return (on_curve & consistent) != 0 ? 1 : -1;
}

// ECDSA over a digest with the nonces of RFC 6979, hedged by `extra` when it is not empty.
template <const auto& C>
int32_t sign_digest(const BigNum& secret, std::span<const uint8_t> point, const HashDesc& hash,
                    std::span<const uint8_t> digest, BigNum& r, BigNum& s, std::span<const uint8_t> extra) {
  constexpr size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(C.params().a)>>;
  if (!usable_digest(hash) || digest.size() < hash.digest_size) return OWLERR_BADPARAM;
  digest = digest.first(hash.digest_size);
  SecretLimbs<N> d, k;
  if (!to_limbs(secret, d.v) || !in_scalar_range(C, d.v)) return OWLERR_SIG_ERROR;
  // The point is not used to sign (the secret was checked against it when unlocked), but
  // one that is no point refuses the signature.
  Jacobian<N> q;
  if (!C.decode(point, q)) return OWLERR_SIG_ERROR;
  const Limbs<N> e = digest_scalar(C, digest);
  NonceGenerator<N> nonces(C, hash, d.v, digest, extra);
  Limbs<N> rl{}, sl{};
  for (;;) {
    nonces.next(k.v);
    if (!in_scalar_range(C, k.v)) continue;
    const int made = sign_with_nonce(C, d.v, k.v, e, rl, sl);
    if (made < 0) return OWLERR_SIG_ERROR;
    if (made > 0) break;
  }
  if (from_limbs(r, rl) != 0 || from_limbs(s, sl) != 0) return OWLERR_NOMEM;
  return 0;
}

template <const auto& C>
int32_t ecdsa_sign(const EcCurve&, const BigNum& secret, std::span<const uint8_t> point, const HashDesc& hash,
                   std::span<const uint8_t> digest, BigNum& r, BigNum& s, RandomSource& random) {
  SecureArray<uint8_t, 32> extra;
  random.get(extra.span(), 0);  // k' of the hedged nonce; k does not rest on its entropy
  return sign_digest<C>(secret, point, hash, digest, r, s, extra.span());
}

template <const auto& C>
int32_t ec_check_secret(const EcCurve&, const BigNum& secret, std::span<const uint8_t> point) {
  constexpr size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(C.params().a)>>;
  SecretLimbs<N> d;
  if (!to_limbs(secret, d.v) || !in_scalar_range(C, d.v)) return 0;
  Jacobian<N> q;
  if (!C.decode(point, q)) return 0;
  SecureArray<uint8_t, 1 + 16 * N> mine;
  const size_t len = 1 + 2 * C.params().field_bytes;
  C.encode(C.mul_base_ct(d.v), mine.span().first(len));
  return std::equal(point.begin(), point.end(), mine.begin()) ? 1 : 0;
}

// A secret d in [1, n - 1] by FIPS 186-4 appendix B.4.2 (candidates of n's length are
// drawn until one is at most n - 2; d is that plus 1), and its point.
template <const auto& C>
int32_t ec_generate(const EcCurve&, BigNum& secret, std::vector<uint8_t>& point, RandomSource& random) {
  constexpr size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(C.params().a)>>;
  const size_t bits = C.params().order_bits;
  const size_t bytes = (bits + 7) / 8;
  SecretLimbs<N> d;
  SecureArray<uint8_t, 8 * N> buf;
  Limbs<N> limit = C.fn().m;  // n - 1: candidates below it are at most n - 2
  Limbs<N> one{};
  one[0] = 1;
  sub_words(limit, limit, one);
  for (;;) {
    random.get_accounted(buf.span().first(bytes));
    if (bits % 8 != 0) buf[0] = static_cast<uint8_t>(buf[0] & ((1u << (bits % 8)) - 1));
    d.v = limbs_from_be<N>(buf.span().first(bytes));
    if (less_mask(d.v, limit) != 0) break;
  }
  add_words(d.v, d.v, one);
  try {
    point.assign(1 + 2 * C.params().field_bytes, 0);
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  C.encode(C.mul_base_ct(d.v), point);
  return from_limbs(secret, d.v);
}

template <const auto& C>
int32_t ec_agree(const EcCurve&, const BigNum& secret, std::span<const uint8_t> point, SecureBytes& shared) {
  constexpr size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(C.params().a)>>;
  SecretLimbs<N> d, x, y;
  if (!to_limbs(secret, d.v) || !in_scalar_range(C, d.v)) return OWLERR_BADPARAM;
  Jacobian<N> q;
  if (!C.decode(point, q)) return OWLERR_KEY_MPI;
  Jacobian<N> p = C.mul_signed_ct(q, d.v);
  C.to_affine(p, x.v, y.v);
  secure_wipe(&p, sizeof p);
  try {
    shared.assign(C.params().field_bytes, 0);
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  limbs_to_be(x.v, shared);
  return 0;
}

template <const auto& C>
constexpr EcOps weierstrass_ops() {
  return EcOps{&ecdsa_verify<C>, &ecdsa_sign<C>, &ec_check_secret<C>, &ec_generate<C>, &ec_agree<C>};
}

}  // namespace

int32_t ecdsa_sign_deterministic(const EcCurve& curve, const BigNum& secret, std::span<const uint8_t> point,
                                 const HashDesc& hash, std::span<const uint8_t> digest, BigNum& r, BigNum& s) {
  switch (curve.id) {
    case EcCurveId::nist_p256:
      return sign_digest<kP256>(secret, point, hash, digest, r, s, {});
    case EcCurveId::nist_p384:
      return sign_digest<kP384>(secret, point, hash, digest, r, s, {});
    case EcCurveId::nist_p521:
      return sign_digest<kP521>(secret, point, hash, digest, r, s, {});
    case EcCurveId::brainpool_p256r1:
      return sign_digest<kBrainpoolP256>(secret, point, hash, digest, r, s, {});
    case EcCurveId::brainpool_p384r1:
      return sign_digest<kBrainpoolP384>(secret, point, hash, digest, r, s, {});
    case EcCurveId::brainpool_p512r1:
      return sign_digest<kBrainpoolP512>(secret, point, hash, digest, r, s, {});
    default:
      return OWLERR_PUBKEY_UNIMP;
  }
}

const EcOps kEcP256Ops = weierstrass_ops<kP256>();
const EcOps kEcP384Ops = weierstrass_ops<kP384>();
const EcOps kEcP521Ops = weierstrass_ops<kP521>();
const EcOps kEcBrainpoolP256Ops = weierstrass_ops<kBrainpoolP256>();
const EcOps kEcBrainpoolP384Ops = weierstrass_ops<kBrainpoolP384>();
const EcOps kEcBrainpoolP512Ops = weierstrass_ops<kBrainpoolP512>();

}  // namespace owl
