#include "keydb/key_packet.h"

#include <algorithm>

#include "crypto/ec_curve.h"
#include "crypto/hash.h"
#include "env/errors.h"
#include "keydb/byte_cursor.h"
#include "keydb/crc32.h"

namespace owl {
namespace {

KeyId fallback_key_id(std::span<const uint8_t> body) {
  uint32_t crc = ring_crc32(body);
  return KeyId{static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
               static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc), 0, 0, 0, 0};
}

// One MPI located in a body: its bit count and value bytes.
struct Mpi {
  uint16_t bits = 0;
  std::span<const uint8_t> value;
};

// Takes one MPI whole from the cursor, or nothing.
std::optional<Mpi> take_mpi(ByteCursor& c) {
  auto bits = c.get_u16();
  if (!bits) return std::nullopt;
  auto value = c.take((size_t{*bits} + 7) / 8);
  if (!value) return std::nullopt;
  return Mpi{*bits, *value};
}

// The public fields of a version 4 elliptic-curve key, from the byte after the algorithm.
struct EcFields {
  std::span<const uint8_t> oid;
  size_t end = 0;  // offset just past the public fields
};

// Reads them; nothing with *code set when they are cut short or malformed.
std::optional<EcFields> take_ec_fields(ByteCursor& c, uint8_t alg, int32_t* code) {
  *code = OWLERR_KEY_SHORT;
  auto oid_length = c.get_u8();
  if (!oid_length) return std::nullopt;
  if (*oid_length == 0 || *oid_length == 0xFF) {  // reserved for future extensions
    *code = OWLERR_KEY_MPI;
    return std::nullopt;
  }
  auto oid = c.take(*oid_length);
  if (!oid) return std::nullopt;
  auto bits = c.get_u16();
  if (!bits) return std::nullopt;
  if (auto first = c.peek_u8(); first && !mpi_first_byte_ok(*bits, *first)) {
    *code = OWLERR_KEY_MPI;
    return std::nullopt;
  }
  if (!c.skip((size_t{*bits} + 7) / 8)) return std::nullopt;
  if (alg == kPkEcdh) {
    // KDF parameters: their length, 1 (reserved), the hash and the key-wrap cipher.
    auto kdf_length = c.get_u8();
    if (!kdf_length) return std::nullopt;
    auto kdf = c.take(*kdf_length);
    if (!kdf) return std::nullopt;
    if (kdf->size() < 3 || (*kdf)[0] != 1) {
      *code = OWLERR_KEY_MPI;
      return std::nullopt;
    }
  }
  *code = 0;
  return EcFields{*oid, c.offset()};
}

unsigned public_mpi_count(uint8_t alg) {
  if (is_rsa_algorithm(alg)) return 2;
  if (alg == kPkElgamal) return 3;
  if (alg == kPkDsa) return 4;
  return 0;
}

// Digest of 0x99, the two-byte length and the public key body.
int32_t sha1_of_public_body(std::span<const uint8_t> pub, std::span<uint8_t, 20> out) {
  const HashDesc* sha1 = hash_by_number(kHashSha1);
  if (sha1 == nullptr) return OWLERR_BAD_HASHNUM;
  // The length field holds two bytes; key bodies are capped far below 65536 when read.
  if (pub.size() > 0xFFFF) return OWLERR_KEY_LONG;
  HashContext ctx(*sha1);
  const uint8_t head[3] = {0x99, static_cast<uint8_t>(pub.size() >> 8), static_cast<uint8_t>(pub.size())};
  ctx.update(std::span<const uint8_t>(head, 3));
  ctx.update(pub);
  auto digest = ctx.final();
  std::copy(digest.begin(), digest.end(), out.begin());
  return 20;
}

// The public part of a body: the whole body when it is public.
std::span<const uint8_t> public_part(std::span<const uint8_t> body, bool is_secret) {
  if (!is_secret) return body;
  return body.first(public_part_length(body));
}

// Key ID from the fingerprint; the fallback when it cannot be made.
KeyId fingerprint_key_id(std::span<const uint8_t> body, bool is_secret) {
  auto pub = public_part(body, is_secret);
  std::array<uint8_t, 20> fp{};
  if (pub.empty() || sha1_of_public_body(pub, fp) != 20) return fallback_key_id(body);
  KeyId id{};
  std::copy(fp.end() - 8, fp.end(), id.begin());
  return id;
}

// A version 4 public key of an algorithm whose key material is not made of the MPIs
// expected here (elliptic-curve keys, algorithms of later revisions): RFC 4880 section
// 12.2 names every version 4 key by its fingerprint, which covers the whole body, so the
// key keeps the identity its peers give it even where its fields do not parse.
bool is_foreign_v4_public(std::span<const uint8_t> body, bool is_secret) {
  return !is_secret && body.size() >= 6 && body[0] == 4 && public_mpi_count(body[5]) == 0;
}

// The identity of a key body whose fields could not be read as expected.
KeyId unparsed_key_id(std::span<const uint8_t> body, bool is_secret) {
  if (is_foreign_v4_public(body, is_secret)) return fingerprint_key_id(body, false);
  return fallback_key_id(body);
}

// A version 4 elliptic-curve key body, from the byte after the algorithm.
int32_t parse_ec_key(std::span<const uint8_t> body, bool is_secret, ByteCursor& c, KeyInfo& out) {
  int32_t code = 0;
  const size_t oid_at = c.offset();
  auto ec = take_ec_fields(c, out.algorithm, &code);
  // The curve's size, once its OID has been read, even when what follows is damaged.
  if (body.size() > oid_at && body[oid_at] != 0 && body[oid_at] != 0xFF &&
      body.size() > oid_at + body[oid_at]) {
    out.bits = curve_bits(body.subspan(oid_at + 1, body[oid_at]));
  }
  if (!ec) {
    out.key_id = unparsed_key_id(body, is_secret);
    return code;
  }
  out.key_id = fingerprint_key_id(body, is_secret);
  if (!is_secret && !c.empty()) return OWLERR_KEY_LONG;
  return 0;
}

}  // namespace

uint16_t curve_bits(std::span<const uint8_t> oid) {
  const EcCurve* curve = ec_curve_by_oid(oid);
  return curve != nullptr ? curve->bits : 0;
}

size_t public_part_length(std::span<const uint8_t> body) {
  if (body.empty()) return 0;
  uint8_t version = body[0];
  if (version < 2 || version > 4) return 0;
  size_t fixed = version == 4 ? 6 : 8;
  if (body.size() < fixed) return 0;
  ByteCursor c(body);
  c.skip(fixed);
  if (version == 4 && is_ec_algorithm(body[fixed - 1])) {
    int32_t code = 0;
    auto ec = take_ec_fields(c, body[fixed - 1], &code);
    return ec ? ec->end : 0;
  }
  unsigned count = public_mpi_count(body[fixed - 1]);
  if (count == 0) return 0;
  for (unsigned i = 0; i < count; ++i) {
    if (!take_mpi(c)) return 0;  // the MPIs run past the body
  }
  return c.offset();
}

int32_t parse_key(std::span<const uint8_t> body, bool is_secret, KeyInfo& out) {
  out = KeyInfo{};
  if (body.empty() || body[0] < 2 || body[0] > 4) {
    if (!body.empty()) out.version = body[0];
    out.key_id = fallback_key_id(body);
    return OWLERR_KEY_VERSION;
  }
  const uint8_t version = body[0];
  const size_t o = version == 4 ? 0 : 2;
  out.version = version;
  ByteCursor c(body);
  c.skip(1);
  if (version == 4 && body.size() >= 6 && is_ec_algorithm(body[5])) {
    out.created = *c.get_u32();
    out.algorithm = *c.get_u8();
    return parse_ec_key(body, is_secret, c, out);
  }
  // Each field is filled only when the body reaches it, in order.
  std::optional<uint16_t> bits;
  if (auto t = c.get_u32()) {
    out.created = *t;
    std::optional<uint16_t> v = o == 2 ? c.get_u16() : std::optional<uint16_t>(0);
    if (v) {
      out.validity = *v;
      if (auto a = c.get_u8()) {
        out.algorithm = *a;
        bits = c.get_u16();
        if (bits) out.bits = *bits;
      }
    }
  }
  if (!bits) {
    out.key_id = unparsed_key_id(body, is_secret);
    return OWLERR_KEY_SHORT;
  }
  if (auto first = c.peek_u8(); first && !mpi_first_byte_ok(*bits, *first)) {
    out.key_id = unparsed_key_id(body, is_secret);
    return OWLERR_KEY_MODMPI;
  }
  auto n = c.take((size_t{*bits} + 7) / 8);
  if (!n) {
    out.key_id = unparsed_key_id(body, is_secret);
    return OWLERR_KEY_SHORT;
  }
  if (c.left() < 2) {
    // The key ID is left all zero, except for a version 4 key named by its fingerprint.
    if (is_foreign_v4_public(body, is_secret)) out.key_id = fingerprint_key_id(body, false);
    return OWLERR_KEY_SHORT;
  }

  if (!is_rsa_algorithm(out.algorithm)) {
    // Nothing beyond the first MPI is checked for these algorithms.
    if (is_secret && public_part_length(body) == 0) {
      out.key_id = fallback_key_id(body);
      return public_mpi_count(out.algorithm) == 0 ? OWLERR_KEY_PKALG : OWLERR_KEY_SHORT;
    }
    out.key_id = fingerprint_key_id(body, is_secret);
    return 0;
  }

  if (version == 4) {
    out.key_id = fingerprint_key_id(body, is_secret);
  } else {
    // The low 64 bits of the modulus, right-aligned when it is shorter.
    size_t take = std::min<size_t>(n->size(), 8);
    std::copy(n->end() - static_cast<ptrdiff_t>(take), n->end(), out.key_id.end() - static_cast<ptrdiff_t>(take));
  }
  auto ebits = c.get_u16();  // present: checked above
  if (auto first = c.peek_u8(); first && !mpi_first_byte_ok(*ebits, *first)) return OWLERR_KEY_EXPMPI;
  auto e = c.take((size_t{*ebits} + 7) / 8);
  if (!e) return OWLERR_KEY_SHORT;
  if (n->empty() || (n->back() & 1) == 0) return OWLERR_KEY_MODEVEN;
  if (e->empty() || (e->back() & 1) == 0) return OWLERR_KEY_EXPEVEN;
  if (!is_secret && !c.empty()) return OWLERR_KEY_LONG;
  return 0;
}

int32_t fingerprint16(std::span<const uint8_t> body, std::span<uint8_t, 16> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  if (body.size() < 8 || (body[0] != 2 && body[0] != 3) || !is_rsa_algorithm(body[7])) {
    KeyInfo info;
    return parse_key(body, false, info);
  }
  ByteCursor c(body);
  c.skip(8);
  auto n = take_mpi(c);
  auto e = n ? take_mpi(c) : std::nullopt;
  if (!e) {
    KeyInfo info;
    int32_t rc = parse_key(body, false, info);
    return rc < 0 ? rc : OWLERR_KEY_SHORT;
  }
  const HashDesc* md5 = hash_by_number(kHashMd5);
  if (md5 == nullptr) return OWLERR_BAD_HASHNUM;
  HashContext ctx(*md5);
  ctx.update(n->value);
  ctx.update(e->value);
  auto digest = ctx.final();
  std::copy(digest.begin(), digest.end(), out.begin());
  return 16;
}

int32_t fingerprint20(std::span<const uint8_t> body, bool is_secret, std::span<uint8_t, 20> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  auto pub = public_part(body, is_secret);
  if (pub.empty()) return OWLERR_KEY_SHORT;
  return sha1_of_public_body(pub, out);
}

int32_t key_fingerprint(std::span<const uint8_t> body, bool is_secret, std::span<uint8_t, 20> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  if (body.size() >= 8 && (body[0] == 2 || body[0] == 3) && is_rsa_algorithm(body[7])) {
    return fingerprint16(body, out.first<16>());
  }
  return fingerprint20(body, is_secret, out);
}

}  // namespace owl
