// Elliptic-curve key objects. The point and the OID are public; the one secret MPI lives
// in the SecKey components and is wiped with them.
#include "crypto/ec_key.h"

#include "crypto/hash.h"
#include "crypto/mpi.h"
#include "crypto/pk_internal.h"
#include "env/errors.h"

namespace owl {

namespace pk_detail {

namespace {

// Turns a std::bad_alloc from the copy into OWLERR_NOMEM, so make_public_key can report it as a
// failed Result. After a failure `to` may be half assigned; the caller drops the whole key then.
int32_t copy_fields(EcPublicFields& to, const EcPublicFields& from) {
  try {
    to = from;
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  return 0;
}

class EcPublicKey final : public PubKey {
 public:
  explicit EcPublicKey(uint8_t algorithm) : PubKey(algorithm, 0) {}

  EcPublicFields fields;

  int32_t max_encrypted_size() const override { return OWLERR_PUBKEY_UNIMP; }
  int32_t encrypt(std::span<const uint8_t>, std::span<uint8_t>, size_t*, RandomSource&) override {
    return OWLERR_PUBKEY_UNIMP;
  }

  int32_t verify(uint8_t, std::span<const uint8_t> material, const HashDesc& hash,
                 std::span<const uint8_t> digest) override {
    // ECDH keys agree on secrets and never sign, so they are refused before the signature material
    // is parsed.
    if (algorithm_ == kPkEcdh) return OWLERR_PUBKEY_UNIMP;
    const EcOps* ops = fields.curve->ops;
    if (ops == nullptr || ops->verify == nullptr) return OWLERR_PUBKEY_UNIMP;
    BigNum r, s;
    // A parse error goes back with its own code, and the curve arithmetic runs only on a complete
    // pair r, s.
    int32_t rc = read_signature_mpis(material, r, s);
    if (rc < 0) return rc;
    return ops->verify(*fields.curve, fields.point, r, s, hash, digest);
  }

  size_t material_size() const override { return ec_public_size(algorithm_, fields); }
  size_t write_material(std::span<uint8_t> out) const override { return write_ec_public(algorithm_, fields, out); }
};

class EcSecretKey final : public SecKey {
 public:
  EcSecretKey(uint8_t algorithm, uint8_t version) : SecKey(algorithm, 0, 1, version) {}

  EcPublicFields fields;

  int32_t max_decrypted_size() const override { return OWLERR_PUBKEY_UNIMP; }
  int32_t decrypt(const Env*, std::span<const uint8_t>, std::span<uint8_t>, size_t*,
                  std::span<const uint8_t>) override {
    return OWLERR_PUBKEY_UNIMP;
  }

  // Upper bound for sign: each MPI is a two-byte bit count, the field size rounded up to bytes and
  // one spare byte. 256 bits give 2 * (32 + 1 + 2) = 70, 521 bits give 2 * (66 + 1 + 2) = 138.
  int32_t max_signature_size() const override {
    if (algorithm_ == kPkEcdh || fields.curve == nullptr) return OWLERR_PUBKEY_UNIMP;
    // r and s, each below the group order (at most a byte above the field's size).
    return static_cast<int32_t>(2 * ((fields.curve->bits + 7) / 8 + 1 + 2));
  }

  int32_t sign(const HashDesc& hash, std::span<const uint8_t> digest, std::span<uint8_t> out,
               size_t* out_length, RandomSource& random) override {
    // Tested first, because components_[0] is handed to the curve below as the secret scalar.
    if (locked_) return OWLERR_KEY_ISLOCKED;
    if (algorithm_ == kPkEcdh || fields.curve == nullptr) return OWLERR_PUBKEY_UNIMP;
    const EcOps* ops = fields.curve->ops;
    if (ops == nullptr || ops->sign == nullptr) return OWLERR_PUBKEY_UNIMP;
    BigNum r, s;
    int32_t rc = ops->sign(*fields.curve, components_[0], fields.point, hash, digest, r, s, random);
    if (rc < 0) return rc;
    // The check uses the real sizes of r and s, known only after signing, so a buffer below
    // max_signature_size still serves when both fit. On failure out_length is left as it was.
    if (out.size() < mpi_size(r) + mpi_size(s)) return OWLERR_BADPARAM;
    size_t len = write_mpi(r, out);
    // s follows r directly, without a separator; len then covers both.
    len += write_mpi(s, out.subspan(len));
    *out_length = len;
    return 0;
  }

  // Copies the public fields and the key id; the secret component stays behind in this object.
  Result<std::unique_ptr<PubKey>> make_public_key() const override {
    using R = Result<std::unique_ptr<PubKey>>;
    auto key = std::make_unique<EcPublicKey>(algorithm_);
    if (copy_fields(key->fields, fields) != 0) return R::failure(OWLERR_NOMEM);
    key->key_id = key_id;
    return std::unique_ptr<PubKey>(std::move(key));
  }

  // Parses into a local, so bad material leaves `fields` as they were. With `store` false it is a
  // dry run with the same checks and the same returned end offset.
  int32_t read_public(std::span<const uint8_t> material, bool store) override {
    EcPublicFields read;
    int32_t end = read_ec_public(algorithm_, material, read);
    if (end < 0) return end;
    // The secret part must follow the public fields, so an end equal to the size is already too
    // short: 60 bytes of material with the public fields ending at 60 fail.
    if (static_cast<size_t>(end) >= material.size()) return OWLERR_KEY_SHORT;
    if (read.curve == nullptr || !ec_curve_serves(*read.curve, algorithm_)) return OWLERR_PUBKEY_UNIMP;
    if (store) fields = std::move(read);
    return end;
  }
  size_t public_size() const override { return ec_public_size(algorithm_, fields); }
  size_t write_public(std::span<uint8_t> out) const override { return write_ec_public(algorithm_, fields, out); }

 protected:
  int32_t check_secret(std::span<BigNum> secret) const override {
    // A null curve becomes a null ops here, so one test below covers a key without a curve and a
    // curve without arithmetic.
    const EcOps* ops = fields.curve != nullptr ? fields.curve->ops : nullptr;
    if (ops == nullptr || ops->check_secret == nullptr) return OWLERR_PUBKEY_UNIMP;
    // The candidate secret is judged together with the stored point, so the public fields must be
    // in place before this call.
    return ops->check_secret(*fields.curve, secret[0], fields.point);
  }
};

}  // namespace

Result<std::unique_ptr<PubKey>> create_ec_public(std::span<const uint8_t> material, uint8_t algorithm) {
  using R = Result<std::unique_ptr<PubKey>>;
  auto key = std::make_unique<EcPublicKey>(algorithm);
  int32_t rc = read_ec_public(algorithm, material, key->fields);
  if (rc < 0) return R::failure(rc);
  // A curve not known here, or one whose arithmetic is not built: nothing can be checked
  // by the key (its signatures stay unchecked rather than bad).
  const EcCurve* curve = key->fields.curve;
  if (curve == nullptr || !ec_curve_serves(*curve, algorithm)) return R::failure(OWLERR_KEY_UNSUPP);
  // An ECDH key passes without a verify function, since EcPublicKey::verify refuses that algorithm
  // anyway; the signing algorithms need one.
  if (curve->ops == nullptr || (algorithm != kPkEcdh && curve->ops->verify == nullptr)) {
    return R::failure(OWLERR_PUBKEY_UNIMP);
  }
  return std::unique_ptr<PubKey>(std::move(key));
}

// The new object has no public fields yet; read_public with `store` set fills them.
std::unique_ptr<SecKey> new_ec_secret(uint8_t algorithm, uint8_t packet_version) {
  return std::make_unique<EcSecretKey>(algorithm, packet_version);
}

// The dynamic_cast is the type test, giving null for other key classes. The pointer refers into
// the key and is valid no longer than it.
const EcPublicFields* public_fields_of(const PubKey& key) noexcept {
  auto* ec = dynamic_cast<const EcPublicKey*>(&key);
  return ec != nullptr ? &ec->fields : nullptr;
}

const EcPublicFields* public_fields_of(const SecKey& key) noexcept {
  auto* ec = dynamic_cast<const EcSecretKey*>(&key);
  return ec != nullptr ? &ec->fields : nullptr;
}

}  // namespace pk_detail

const EcPublicFields* ec_public_fields(const PubKey& key) noexcept { return pk_detail::public_fields_of(key); }
const EcPublicFields* ec_public_fields(const SecKey& key) noexcept { return pk_detail::public_fields_of(key); }

// The spans view static arrays, so they stay valid for the whole run. A 255-bit curve gets k256,
// 384 bits k384, 521 bits k512.
std::span<const uint8_t> ec_default_kdf(const EcCurve& curve) noexcept {
  static constexpr uint8_t k256[] = {1, 8, 7};   // SHA-256, AES-128
  static constexpr uint8_t k384[] = {1, 9, 8};   // SHA-384, AES-192
  static constexpr uint8_t k512[] = {1, 10, 9};  // SHA-512, AES-256
  if (curve.bits <= 256) return k256;
  if (curve.bits <= 384) return k384;
  return k512;
}

Result<std::unique_ptr<SecKey>> generate_ec_key(uint8_t algorithm, const EcCurve& curve, std::span<const uint8_t> kdf,
                                                RandomSource& random) {
  using R = Result<std::unique_ptr<SecKey>>;
  if (!ec_curve_serves(curve, algorithm)) return R::failure(OWLERR_KEY_PKALG);
  if (curve.ops == nullptr || curve.ops->generate == nullptr) return R::failure(OWLERR_PUBKEY_UNIMP);
  // ECDH needs at least three bytes starting with 1, as in {1, 8, 7}; for the signing algorithms
  // `kdf` is ignored.
  if (algorithm == kPkEcdh && (kdf.size() < 3 || kdf[0] != 1)) return R::failure(OWLERR_BADPARAM);
  auto key = std::make_unique<pk_detail::EcSecretKey>(algorithm, 4);
  BigNum secret;
  std::vector<uint8_t> point;
  int32_t rc = curve.ops->generate(curve, secret, point, random);
  if (rc < 0) return R::failure(rc);
  try {
    key->fields.oid.assign(curve.oid.begin(), curve.oid.end());
    key->fields.point = std::move(point);
    if (algorithm == kPkEcdh) key->fields.kdf.assign(kdf.begin(), kdf.end());
  } catch (const std::bad_alloc&) {
    return R::failure(OWLERR_NOMEM);
  }
  // The key keeps a pointer, not a copy, so `curve` must outlive it.
  key->fields.curve = &curve;
  key->install(std::span<BigNum>(&secret, 1));
  // Comes last because the encoding needs the public fields and the installed secret.
  if (key->reencode(nullptr, nullptr, {}) != 0) return R::failure(OWLERR_NOMEM);
  return std::unique_ptr<SecKey>(std::move(key));
}

}  // namespace owl
