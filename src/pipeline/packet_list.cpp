/*
 * Checks signature and session-key packet bodies, reads single fields out of signatures, and keeps
 * copies of packet bodies in an owned, forward-linked list. The signature functions tell three
 * layouts apart in the same order: one-pass by its exact size, then version 4, then the older
 * layout with a length byte before the hashed material. A successful signature check returns the
 * class, which signature_entry_type joins with the public-key algorithm. The field readers test
 * bounds themselves instead of relying on an earlier check.
 */
#include "pipeline/packet_list.h"

#include <algorithm>
#include <new>

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/string_to_key.h"
#include "env/errors.h"

namespace owl {

namespace {

constexpr uint8_t kPkRsa = 1;
constexpr uint8_t kPkRsaEncrypt = 2;
constexpr uint8_t kPkRsaSign = 3;

bool is_rsa(uint8_t alg) { return alg == kPkRsa || alg == kPkRsaEncrypt || alg == kPkRsaSign; }

/// Checks that `mpi` is exactly one RSA integer: bit count, then ceil(bits/8) bytes whose
/// top byte has its highest bit where the count says.
int32_t check_single_mpi(std::span<const uint8_t> mpi, int32_t too_short, int32_t too_long, int32_t bits_wrong) {
  if (mpi.size() < 2) return too_short;
  unsigned bits = (unsigned{mpi[0]} << 8) | mpi[1];
  size_t bytes = (bits + 7) / 8;
  if (mpi.size() - 2 < bytes) return too_short;
  if (mpi.size() - 2 > bytes) return too_long;
  if (bytes == 0) return 0;
  // A count of 9 bits gives 2 bytes and top_bits 1, so the top byte must be 0x01; 13 bits give
  // top_bits 5 and a top byte of 0x10 to 0x1F.
  unsigned top_bits = bits - (bytes - 1) * 8;  // 1..8
  uint8_t top = mpi[2];
  if ((top >> (top_bits - 1)) != 1) return bits_wrong;
  return 0;
}

}  // namespace

int32_t PacketList::add(uint32_t type, std::span<const uint8_t> body) {
  try {
    auto entry = std::make_unique<PacketListEntry>();
    entry->type = type;
    entry->body.assign(body.begin(), body.end());
    PacketListEntry* raw = entry.get();
    entries_.push_back(std::move(entry));
    // Entries sit behind owning pointers, so a link to one stays valid when entries_ grows.
    if (entries_.size() > 1) entries_[entries_.size() - 2]->next = raw;
    return 0;
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
}

int32_t signature_packet_check(std::span<const uint8_t> body) {
  if (body.empty()) return OWLERR_SIG_TOOSHORT;
  if (body.size() == kOnePassBodySize) {
    if (hash_by_number(body[2]) == nullptr) return OWLERR_BAD_HASHNUM;
    // The class goes into bits 8 to 15 and the low byte stays zero for the public-key algorithm:
    // class 0x10 gives 0x1000.
    return int32_t{body[1]} << 8;
  }
  uint8_t version = body[0];
  if (version == 4) {
    if (body.size() < 6) return OWLERR_SIG_TOOSHORT;
    size_t hashed = (size_t{body[4]} << 8) | body[5];
    if (body.size() < 6 + hashed + 2) return OWLERR_SIG_TOOSHORT;
    return int32_t{body[1]} << 8;
  }
  if (version != 2 && version != 3) return OWLERR_SIG_BADVERSION;
  if (body.size() < 2) return OWLERR_SIG_TOOSHORT;
  size_t extra = body[1];
  // version, length, hashed material, key ID (8), public-key and hash algorithm, 2 check bytes
  size_t fixed = 2 + extra + 8 + 1 + 1 + 2;
  if (body.size() < fixed) return OWLERR_SIG_TOOSHORT;
  // The class is the first hashed byte; without hashed bytes, body[2] would be the start of the
  // key ID.
  if (extra == 0) return OWLERR_SIG_BADEXTRA;
  // With 5 hashed bytes the key ID starts at 7, the two algorithms sit at 15 and 16, and the
  // integer starts at 19.
  uint8_t pk = body[2 + extra + 8];
  uint8_t hash = body[2 + extra + 9];
  if (hash_by_number(hash) == nullptr) return OWLERR_BAD_HASHNUM;
  if (is_rsa(pk)) {
    int32_t e = check_single_mpi(body.subspan(fixed), OWLERR_SIG_TOOSHORT, OWLERR_SIG_TOOLONG, OWLERR_SIG_BITSWRONG);
    if (e != 0) return e;
  }
  return int32_t{body[2]} << 8;
}

uint32_t signature_entry_type(std::span<const uint8_t> body, int32_t check) {
  uint8_t pk = 0;
  if (body.size() == kOnePassBodySize) {
    pk = body[3];
  } else if (!body.empty() && body[0] == 4 && body.size() > 2) {
    pk = body[2];
  } else if (body.size() >= 2 && body.size() > size_t{body[1]} + 10) {
    pk = body[2 + body[1] + 8];
  }
  // A check value of 0x1000 with algorithm 1 gives 0x1001; an algorithm byte out of reach leaves
  // the low byte 0.
  return (static_cast<uint32_t>(check) & ~0xFFu) | pk;
}

uint8_t signature_hash_algorithm(std::span<const uint8_t> body) {
  if (body.size() == kOnePassBodySize) return body[2];
  if (!body.empty() && body[0] == 4) return body.size() > 3 ? body[3] : 0;
  if (body.size() >= 2 && body.size() > size_t{body[1]} + 11) return body[2 + body[1] + 9];
  return 0;
}

// Appends to out and keeps what is already there; a one-pass body adds nothing and succeeds.
int32_t signature_hashed_material(std::span<const uint8_t> body, std::vector<uint8_t>& out) {
  if (body.size() == kOnePassBodySize) return 0;
  if (body.empty()) return OWLERR_SIG_TOOSHORT;
  if (body[0] == 4) {
    if (body.size() < 6) return OWLERR_SIG_TOOSHORT;
    size_t count = 6 + ((size_t{body[4]} << 8) | body[5]);
    if (body.size() < count) return OWLERR_SIG_TOOSHORT;
    out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(count));
    // The trailer carries the number of bytes hashed from the version byte on, high byte first: 10
    // bytes of subpackets make 16, hence 04 FF 00 00 00 10.
    const uint8_t trailer[6] = {0x04, 0xFF, static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                                static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    out.insert(out.end(), trailer, trailer + 6);
    return 0;
  }
  if (body.size() < 2 || body.size() < 2 + size_t{body[1]}) return OWLERR_SIG_TOOSHORT;
  out.insert(out.end(), body.begin() + 2, body.begin() + 2 + body[1]);
  return 0;
}

namespace {

/// Looks for the issuer in one subpacket area (RFC 2440 section 5.2.3.1).
bool issuer_in_area(std::span<const uint8_t> area, std::span<uint8_t, 8> out) {
  size_t pos = 0;
  while (pos < area.size()) {
    size_t len = area[pos];
    size_t head = 1;
    if (len >= 192 && len < 255) {
      if (pos + 1 >= area.size()) return false;
      // Length bytes 193 and 5 give 256 + 5 + 192 = 453.
      len = ((len - 192) << 8) + area[pos + 1] + 192;
      head = 2;
    } else if (len == 255) {
      if (pos + 4 >= area.size()) return false;
      len = (size_t{area[pos + 1]} << 24) | (size_t{area[pos + 2]} << 16) | (size_t{area[pos + 3]} << 8) |
            area[pos + 4];
      head = 5;
    }
    // The length includes the type byte, so zero leaves no type to read. The checks above keep pos
    // + head within the area, so the subtraction cannot wrap.
    if (len == 0 || len > area.size() - pos - head) return false;
    std::span<const uint8_t> sub = area.subspan(pos + head, len);
    uint8_t type = sub[0] & 0x7F;
    if (type == 16 && sub.size() == 9) {
      std::copy(sub.begin() + 1, sub.end(), out.begin());
      return true;
    }
    if (type == 33 && sub.size() >= 10) {
      // The last eight bytes are taken as the key ID, which is where a version 4 fingerprint has
      // it.
      std::copy(sub.end() - 8, sub.end(), out.begin());
      return true;
    }
    pos += head + len;
  }
  return false;
}

}  // namespace

bool signature_key_id(std::span<const uint8_t> body, std::span<uint8_t, 8> out) {
  if (body.size() == kOnePassBodySize) {
    std::copy(body.begin() + 4, body.begin() + 12, out.begin());
    return true;
  }
  if (body.empty()) return false;
  if (body[0] == 4) {
    if (body.size() < 6) return false;
    size_t hashed = (size_t{body[4]} << 8) | body[5];
    if (body.size() < 6 + hashed + 2) return false;
    // The hashed area is searched first, so an issuer covered by the signature wins over one in
    // the unhashed area.
    if (issuer_in_area(body.subspan(6, hashed), out)) return true;
    size_t unhashed = (size_t{body[6 + hashed]} << 8) | body[7 + hashed];
    if (body.size() < 8 + hashed + unhashed) return false;
    return issuer_in_area(body.subspan(8 + hashed, unhashed), out);
  }
  if (body.size() < 2 || body.size() < 2 + size_t{body[1]} + 8) return false;
  std::copy(body.begin() + 2 + body[1], body.begin() + 2 + body[1] + 8, out.begin());
  return true;
}

int32_t session_key_packet_check(const Env* env, unsigned tag, std::span<const uint8_t> body) {
  (void)env;  // string-to-key settings do not change what a specifier may be
  if (tag == 1) {
    if (body.size() < 10) return OWLERR_ESK_TOOSHORT;
    if (body[0] < 2 || body[0] > 4) return OWLERR_ESK_BADVERSION;
    uint8_t alg = body[9];
    if (is_rsa(alg)) {
      int32_t e = check_single_mpi(body.subspan(10), OWLERR_ESK_TOOSHORT, OWLERR_ESK_TOOLONG, OWLERR_ESK_BITSWRONG);
      // A wrong top bit is not checked for session keys: only the size.
      if (e == OWLERR_ESK_BITSWRONG) e = 0;
      if (e != 0) return e;
    }
    // The added 0x100 keeps these values apart from the 1 returned for a passphrase packet:
    // algorithm 1 gives 0x101.
    return static_cast<int32_t>(0x100 + alg);
  }
  if (body.empty()) return 0;
  if (body.size() < 3) return OWLERR_ESK_TOOSHORT;
  if (body[0] != 4) return OWLERR_ESK_BADVERSION;
  const CipherDesc* cipher = cipher_by_number(body[1]);
  if (cipher == nullptr) return OWLERR_ESK_BADALGORITHM;
  int32_t s2k = StringToKey::parse_length(body.subspan(2));
  if (s2k < 0) return s2k;
  if (s2k == 0) return OWLERR_ESK_BADALGORITHM;
  size_t rest = body.size() - 2 - static_cast<size_t>(s2k);
  // With no encrypted key, the key derived from the passphrase is the session key itself.
  // Otherwise a cipher byte precedes the key, so a 16-byte key needs exactly 17 bytes here.
  if (rest == 0) return 1;
  if (rest > cipher->key_size + 1) return OWLERR_ESK_TOOLONG;
  if (rest < cipher->key_size + 1) return OWLERR_ESK_TOOSHORT;
  return 1;
}

}  // namespace owl
