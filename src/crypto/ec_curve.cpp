/*
 * Resolves elliptic curves from a constant table and converts the public fields of an
 * elliptic-curve key between packet bytes and EcPublicFields. Reading checks each length before
 * touching the bytes it covers, then looks the OID up in the table, so an unknown curve still
 * parses but leaves a null curve pointer. Writing works from the stored bytes alone and never
 * consults that pointer. The caller sizes the output buffer with ec_public_size first, because the
 * writer does no bounds checks.
 */
#include "crypto/ec_curve.h"

#include <algorithm>
#include <iterator>

#include "crypto/ec_internal.h"
#include "crypto/pk_algorithm.h"
#include "env/errors.h"

namespace owl {

namespace {

constexpr uint8_t kOidP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};  // 1.2.840.10045.3.1.7
constexpr uint8_t kOidP384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};                    // 1.3.132.0.34
constexpr uint8_t kOidP521[] = {0x2B, 0x81, 0x04, 0x00, 0x23};                    // 1.3.132.0.35
constexpr uint8_t kOidBp256[] = {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07};  // 1.3.36.3.3.2.8.1.1.7
constexpr uint8_t kOidBp384[] = {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B};  // 1.3.36.3.3.2.8.1.1.11
constexpr uint8_t kOidBp512[] = {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D};  // 1.3.36.3.3.2.8.1.1.13
constexpr uint8_t kOidEd25519[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};  // 1.3.6.1.4.1.11591.15.1
constexpr uint8_t kOidCurve25519[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01};  // 1.3.6.1.4.1.3029.1.5.1

}  // namespace

namespace {

// In the order of EcCurveId.
const EcCurve kCurves[] = {
    {EcCurveId::nist_p256, EcCurveKind::weierstrass, "NIST P-256", kOidP256, 256, &kEcP256Ops},
    {EcCurveId::nist_p384, EcCurveKind::weierstrass, "NIST P-384", kOidP384, 384, &kEcP384Ops},
    {EcCurveId::nist_p521, EcCurveKind::weierstrass, "NIST P-521", kOidP521, 521, &kEcP521Ops},
    {EcCurveId::brainpool_p256r1, EcCurveKind::weierstrass, "brainpoolP256r1", kOidBp256, 256, &kEcBrainpoolP256Ops},
    {EcCurveId::brainpool_p384r1, EcCurveKind::weierstrass, "brainpoolP384r1", kOidBp384, 384, &kEcBrainpoolP384Ops},
    {EcCurveId::brainpool_p512r1, EcCurveKind::weierstrass, "brainpoolP512r1", kOidBp512, 512, &kEcBrainpoolP512Ops},
    {EcCurveId::ed25519, EcCurveKind::edwards, "Ed25519", kOidEd25519, 255, &kEcEd25519Ops},
    {EcCurveId::curve25519, EcCurveKind::montgomery, "Curve25519", kOidCurve25519, 255, &kEcCurve25519Ops},
};

}  // namespace

const EcCurve* ec_curve_by_oid(std::span<const uint8_t> oid) noexcept {
  for (const EcCurve& c : kCurves) {
    // Lengths must match too, so an OID that is only a prefix of a table entry finds nothing.
    if (std::ranges::equal(c.oid, oid)) return &c;
  }
  return nullptr;
}

// The enum value is the row index, unchecked: ed25519 is 6 and selects the seventh row.
const EcCurve& ec_curve(EcCurveId id) noexcept { return kCurves[static_cast<size_t>(id)]; }

std::span<const EcCurve> ec_curves() noexcept { return kCurves; }

bool ec_curve_serves(const EcCurve& curve, uint8_t algorithm) noexcept {
  switch (curve.kind) {
    case EcCurveKind::weierstrass:
      return algorithm == kPkEcdsa || algorithm == kPkEcdh;
    case EcCurveKind::edwards:
      return algorithm == kPkEddsa;
    case EcCurveKind::montgomery:
      return algorithm == kPkEcdh;
  }
  return false;
}

// The fields in out are filled as parsing proceeds, so they are meaningful only after a
// non-negative return.
int32_t read_ec_public(uint8_t algorithm, std::span<const uint8_t> m, EcPublicFields& out) {
  size_t pos = 0;
  if (m.empty()) return OWLERR_KEY_SHORT;
  const size_t oid_length = m[pos++];
  if (oid_length == 0 || oid_length == 0xFF) return OWLERR_KEY_MPI;  // reserved for extensions
  // The extra 2 covers the point's bit count, read right after the OID.
  if (m.size() - pos < oid_length + 2) return OWLERR_KEY_SHORT;
  out.oid.assign(m.begin() + 1, m.begin() + 1 + static_cast<std::ptrdiff_t>(oid_length));
  pos += oid_length;
  const unsigned bits = (unsigned{m[pos]} << 8) | m[pos + 1];
  pos += 2;
  const size_t bytes = (bits + 7) / 8;
  // Zero must be refused here: bits - 1 would wrap below, and no value byte would be guaranteed to
  // exist.
  if (bits == 0) return OWLERR_KEY_MPI;
  if (m.size() - pos < bytes) return OWLERR_KEY_SHORT;
  // The top set bit must sit exactly where the count says. For 515 bits the value takes 65 bytes
  // and 514 % 8 is 2, so a first byte of 0x04 shifts to 1 and passes.
  if ((m[pos] >> ((bits - 1) % 8)) != 1) return OWLERR_KEY_MPI;
  out.point.assign(m.begin() + static_cast<std::ptrdiff_t>(pos), m.begin() + static_cast<std::ptrdiff_t>(pos + bytes));
  pos += bytes;
  // Drops parameters left from an earlier use of the same object.
  out.kdf.clear();
  if (algorithm == kPkEcdh) {
    if (pos >= m.size()) return OWLERR_KEY_SHORT;
    const size_t kdf_length = m[pos++];
    if (m.size() - pos < kdf_length) return OWLERR_KEY_SHORT;
    if (kdf_length < 3 || m[pos] != 1) return OWLERR_KEY_MPI;
    out.kdf.assign(m.begin() + static_cast<std::ptrdiff_t>(pos),
                   m.begin() + static_cast<std::ptrdiff_t>(pos + kdf_length));
    pos += kdf_length;
  }
  out.curve = ec_curve_by_oid(out.oid);
  return static_cast<int32_t>(pos);
}

// An upper bound when the point has leading zero bytes, since the writer strips them.
size_t ec_public_size(uint8_t algorithm, const EcPublicFields& f) {
  size_t n = 1 + f.oid.size() + 2 + f.point.size();
  if (algorithm == kPkEcdh) n += 1 + f.kdf.size();
  return n;
}

size_t write_ec_public(uint8_t algorithm, const EcPublicFields& f, std::span<uint8_t> out) {
  size_t pos = 0;
  out[pos++] = static_cast<uint8_t>(f.oid.size());
  pos = static_cast<size_t>(std::ranges::copy(f.oid, out.begin() + 1).out - out.begin());
  // The bit count from the first non-zero byte (point encodings start with 0x04 or 0x40).
  size_t skip = 0;
  while (skip < f.point.size() && f.point[skip] == 0) ++skip;
  const std::span<const uint8_t> value = std::span<const uint8_t>(f.point).subspan(skip);
  unsigned bits = 0;
  if (!value.empty()) {
    // A 65-byte value starting with 0x04 gives 8 * 64 = 512, plus 3 for the first byte: 515,
    // stored as 0x02 0x03.
    bits = static_cast<unsigned>(8 * (value.size() - 1));
    for (uint8_t b = value[0]; b != 0; b >>= 1) ++bits;
  }
  out[pos++] = static_cast<uint8_t>(bits >> 8);
  out[pos++] = static_cast<uint8_t>(bits);
  pos = static_cast<size_t>(std::ranges::copy(value, out.begin() + static_cast<std::ptrdiff_t>(pos)).out - out.begin());
  if (algorithm == kPkEcdh) {
    out[pos++] = static_cast<uint8_t>(f.kdf.size());
    pos = static_cast<size_t>(std::ranges::copy(f.kdf, out.begin() + static_cast<std::ptrdiff_t>(pos)).out - out.begin());
  }
  return pos;
}

}  // namespace owl
