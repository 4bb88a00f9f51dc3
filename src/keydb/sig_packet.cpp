#include "keydb/sig_packet.h"

#include <algorithm>

#include "env/errors.h"
#include "keydb/byte_cursor.h"

namespace owl {
namespace {

struct Subpacket {
  uint8_t type = 0;  // bits 6..0
  bool critical = false;
  std::span<const uint8_t> data;
};

// Reads the next subpacket of an area; nothing when the area is malformed.
std::optional<Subpacket> next_subpacket(ByteCursor& area) {
  if (area.left() < 2) return std::nullopt;
  uint8_t l1 = *area.get_u8();
  size_t length = l1;
  if (l1 == 255) {
    // The five-octet form of RFC 2440 section 5.2.3.1.
    auto l4 = area.get_u32();
    if (!l4) return std::nullopt;
    length = *l4;
  } else if (l1 >= 192) {
    if (l1 > 223) return std::nullopt;
    auto l2 = area.get_u8();
    if (!l2) return std::nullopt;
    length = ((size_t{l1} - 192) << 8) + *l2 + 192;
  }
  if (length < 1) return std::nullopt;  // the length counts the type byte
  auto bytes = area.take(length);
  if (!bytes) return std::nullopt;
  Subpacket sp;
  sp.type = (*bytes)[0] & 0x7F;
  sp.critical = ((*bytes)[0] & 0x80) != 0;
  sp.data = bytes->subspan(1);
  return sp;
}

uint32_t be32(std::span<const uint8_t> d) {
  return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
}

// The two areas of a version 4 body, when they fit.
struct Areas {
  std::span<const uint8_t> hashed, unhashed;
  size_t after = 0;  // offset of the digest bytes
};

std::optional<Areas> locate_areas(std::span<const uint8_t> body) {
  ByteCursor c(body);
  if (!c.skip(4)) return std::nullopt;
  auto h = c.get_u16();
  if (!h) return std::nullopt;
  auto hashed = c.take(*h);
  if (!hashed) return std::nullopt;
  auto u = c.get_u16();
  if (!u) return std::nullopt;
  auto unhashed = c.take(*u);
  if (!unhashed) return std::nullopt;
  return Areas{*hashed, *unhashed, c.offset()};
}

// Subpacket types whose meaning this system uses or may safely pass over, so that they
// may be marked critical (RFC 2440 and RFC 4880 section 5.2.3.1; 33 is the issuer
// fingerprint that current implementations write). Critical trust signatures, regular
// expressions and revocation keys (5, 6, 12) constrain a certification in ways not
// enforced here, and a critical notation (20) may demand anything: those, and every type
// not listed, make the signature invalid.
constexpr bool known_when_critical(uint8_t type) {
  return (type >= 2 && type <= 4) || type == 7 || (type >= 9 && type <= 11) || type == 16 ||
         (type >= 21 && type <= 30) || type == 32 || type == 33;
}

// Where the issuer key ID came from: what is signed wins, and an issuer key ID subpacket
// wins over the key ID taken from an issuer fingerprint.
enum IssuerRank : uint8_t {
  kIssuerNone = 0,
  kIssuerUnhashedFingerprint,
  kIssuerUnhashedKeyId,
  kIssuerHashedFingerprint,
  kIssuerHashedKeyId,
};

struct AreaState {
  bool valid = true;
  bool created_found = false;  // in the hashed area: the only creation time that counts
  IssuerRank issuer = kIssuerNone;
  std::optional<uint32_t> expiration;  // from the hashed area only
};

void take_issuer(std::span<const uint8_t, 8> id, IssuerRank rank, SigInfo& out, AreaState& st) {
  if (rank <= st.issuer) return;
  std::copy(id.begin(), id.end(), out.signer.begin());
  st.issuer = rank;
}

// Checks one area and takes the fields it carries. A violation makes the signature
// invalid but does not stop the reading: the issuer and creation time are still taken
// where they can be read, so that a listing shows who made the signature. Only an area
// whose framing is broken is read no further.
void check_area(std::span<const uint8_t> area, bool hashed, unsigned want, SigInfo& out, AreaState& st) {
  ByteCursor c(area);
  while (!c.empty()) {
    auto sp = next_subpacket(c);
    if (!sp) {
      st.valid = false;
      return;
    }
    bool ok = true;
    if (sp->critical && (!hashed || !known_when_critical(sp->type))) ok = false;
    switch (sp->type) {
      case kSubCreationTime:
        if (sp->data.size() != 4 || (sp->critical && !(want & kWantCreated))) {
          ok = false;
        } else if (hashed && !st.created_found) {
          // The signature covers only the hashed area: a time in the unhashed area, which
          // anyone relaying the signature could add, never counts.
          out.created = be32(sp->data);
          st.created_found = true;
        }
        break;
      case kSubSigExpiration:
        if (sp->data.size() != 4 || !hashed) {
          ok = false;
        } else if (!st.expiration) {
          st.expiration = be32(sp->data);
        }
        break;
      case kSubIssuer:
        if (sp->data.size() < 8) {
          ok = false;
          break;
        }
        if (sp->critical && (!(want & kWantKeyId) || sp->data.size() != 8)) ok = false;
        take_issuer(sp->data.last<8>(), hashed ? kIssuerHashedKeyId : kIssuerUnhashedKeyId, out, st);
        break;
      case kSubIssuerFingerprint:
        // A version byte, then the fingerprint; a version 4 key's ID is its low 64 bits.
        if (sp->data.size() == 21 && sp->data[0] == 4) {
          take_issuer(sp->data.last<8>(), hashed ? kIssuerHashedFingerprint : kIssuerUnhashedFingerprint, out, st);
        }
        break;
      default:
        break;
    }
    if (!ok) st.valid = false;
  }
}

// The signature material, at c: its first MPI's length and leading byte, and for RSA
// (one MPI) that the body ends with it.
int32_t check_material(ByteCursor& c, uint8_t algorithm) {
  auto bits = c.get_u16();
  if (!bits) return OWLERR_SIG_SHORT;
  if (auto first = c.peek_u8(); first && !mpi_first_byte_ok(*bits, *first)) return OWLERR_SIG_MPI;
  if (is_rsa_algorithm(algorithm)) {
    size_t need = (size_t{*bits} + 7) / 8;
    if (c.left() < need) return OWLERR_SIG_SHORT;
    if (c.left() > need) return OWLERR_SIG_LONG;
  }
  return 0;
}

int32_t parse_v3(std::span<const uint8_t> body, SigInfo& out, unsigned want) {
  ByteCursor c(body);
  c.skip(1);
  auto l = c.get_u8();
  if (!l) return OWLERR_SIG_SHORT;
  const size_t L = *l;
  out.hashed_length = static_cast<uint32_t>(L);
  auto hashed = c.take(L);
  if (!hashed) return OWLERR_SIG_SHORT;
  ByteCursor h(*hashed);
  if (L >= 1) out.type = *h.get_u8();
  if (L >= 5) out.created = *h.get_u32();
  if (L >= 7) out.validity = *h.get_u16();
  if (!(want & kWantHashedLength) && L != 5) return OWLERR_SIG_EXTRALEN;
  auto id = c.take(8);
  if (!id) return OWLERR_SIG_SHORT;
  std::copy(id->begin(), id->end(), out.signer.begin());
  auto alg = c.get_u8();
  if (!alg) return OWLERR_SIG_SHORT;
  out.algorithm = *alg;
  auto hash = c.get_u8();
  if (!hash) return OWLERR_SIG_SHORT;
  out.hash_algorithm = *hash;
  if (!c.skip(2)) return OWLERR_SIG_SHORT;
  return check_material(c, out.algorithm);
}

int32_t parse_v4(std::span<const uint8_t> body, SigInfo& out, unsigned want) {
  if (body.size() < 8) return OWLERR_SIG_SHORT;
  out.type = body[1];
  out.algorithm = body[2];
  out.hash_algorithm = body[3];
  auto areas = locate_areas(body);
  if (!areas) return OWLERR_SIG_SHORT;
  out.hashed_length = static_cast<uint32_t>(areas->hashed.size());
  ByteCursor c(body);
  c.skip(areas->after);
  if (!c.skip(2)) return OWLERR_SIG_SHORT;
  if (const int32_t rc = check_material(c, out.algorithm); rc < 0) return rc;
  AreaState st;
  check_area(areas->hashed, true, want, out, st);
  // The expiration counts from the creation time, so it applies only once the whole
  // hashed area has been read and a creation time was found there.
  if (st.expiration && st.created_found) out.validity = expiration_days(*st.expiration);
  check_area(areas->unhashed, false, want, out, st);
  // RFC 4880 section 5.2.3.4: the creation time must be in the hashed area.
  if (!st.created_found) return OWLERR_SIG_BADEXTRA;
  if ((want & kWantKeyId) && st.issuer == kIssuerNone) return OWLERR_SIG_BADEXTRA;
  return st.valid ? 0 : OWLERR_SIG_BADEXTRA;
}

}  // namespace

uint16_t expiration_days(uint32_t seconds) {
  uint64_t days = (uint64_t{seconds} + 86399) / 86400;
  return static_cast<uint16_t>(std::min<uint64_t>(days, 0xFFFF));
}

int32_t parse_signature(std::span<const uint8_t> body, SigInfo& out, unsigned want) {
  out = SigInfo{};
  if (body.empty()) return OWLERR_SIG_SHORT;
  out.version = body[0];
  if (body[0] == 4) return parse_v4(body, out, want);
  if (body[0] != 2 && body[0] != 3) return OWLERR_SIG_VERSION;
  return parse_v3(body, out, want);
}

SubpacketSearch find_subpacket(std::span<const uint8_t> body, uint8_t type, unsigned n) {
  SubpacketSearch result;
  if (body.empty() || body[0] != 4) return result;
  auto areas = locate_areas(body);
  if (!areas) return result;
  type &= 0x7F;
  for (int pass = 0; pass < 2; ++pass) {
    ByteCursor c(pass == 0 ? areas->hashed : areas->unhashed);
    while (!c.empty()) {
      auto sp = next_subpacket(c);
      if (!sp) return SubpacketSearch{};
      if (sp->type == kSubCreationTime && sp->data.size() == 4) result.created = be32(sp->data);
      if (sp->type != type) continue;
      if (result.matches++ == n) {
        result.match = SubpacketMatch{sp->data, sp->critical, pass == 0};
        return result;
      }
    }
  }
  return result;
}

}  // namespace owl
