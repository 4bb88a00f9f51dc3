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

// Checks one area and takes the fields it carries (RFC 2440 section 5.2.3.1).
struct AreaState {
  bool created_found = false;
  bool issuer_found = false;
  std::optional<uint32_t> expiration;  // from the hashed area only
};

bool check_area(std::span<const uint8_t> area, bool hashed, unsigned want, SigInfo& out, AreaState& st) {
  ByteCursor c(area);
  while (!c.empty()) {
    auto sp = next_subpacket(c);
    if (!sp) return false;
    if (sp->critical && (!hashed || (sp->type != kSubCreationTime && sp->type != kSubIssuer))) return false;
    switch (sp->type) {
      case kSubCreationTime:
        if (sp->data.size() != 4) return false;
        if (sp->critical && !(want & kWantCreated)) return false;
        // The signature covers only the hashed area: a time that anyone relaying the
        // signature could have added never replaces the signed one.
        if (hashed || !st.created_found) out.created = be32(sp->data);
        st.created_found = st.created_found || hashed;
        break;
      case kSubSigExpiration:
        if (sp->data.size() != 4 || !hashed || sp->critical) return false;
        st.expiration = be32(sp->data);
        break;
      case kSubIssuer:
        if (sp->data.size() < 8) return false;
        if (sp->critical && (!(want & kWantKeyId) || sp->data.size() != 8)) return false;
        std::copy(sp->data.end() - 8, sp->data.end(), out.signer.begin());
        st.issuer_found = true;
        break;
      default:
        break;
    }
  }
  return true;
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
  auto bits = c.get_u16();
  if (!bits) return OWLERR_SIG_SHORT;
  if (auto first = c.peek_u8(); first && !mpi_first_byte_ok(*bits, *first)) return OWLERR_SIG_MPI;
  if (is_rsa_algorithm(out.algorithm)) {
    size_t need = (size_t{*bits} + 7) / 8;
    if (c.left() < need) return OWLERR_SIG_SHORT;
    if (c.left() > need) return OWLERR_SIG_LONG;
  }
  return 0;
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
  auto bits = c.get_u16();
  if (!bits) return OWLERR_SIG_SHORT;
  if (auto first = c.peek_u8(); first && !mpi_first_byte_ok(*bits, *first)) return OWLERR_SIG_MPI;
  if (is_rsa_algorithm(out.algorithm)) {
    size_t need = (size_t{*bits} + 7) / 8;
    if (c.left() < need) return OWLERR_SIG_SHORT;
    if (c.left() > need) return OWLERR_SIG_LONG;
  }
  AreaState st;
  if (!check_area(areas->hashed, true, want, out, st)) return OWLERR_SIG_BADEXTRA;
  // The expiration counts from the creation time, so it applies only once the whole
  // hashed area has been read and a creation time was found there.
  if (st.expiration && st.created_found) out.validity = expiration_days(*st.expiration);
  if (!check_area(areas->unhashed, false, want, out, st)) return OWLERR_SIG_BADEXTRA;
  if ((want & kWantKeyId) && !st.issuer_found) return OWLERR_SIG_BADEXTRA;
  return 0;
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
