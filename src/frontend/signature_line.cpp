/*
 * Decides whether a document signature holds and words the answer as one status line. The packet
 * body is parsed into SignatureFacts, whose key ID and fingerprint then pick a key or subkey from
 * the key set. The caller's digest must match the two digest bytes kept in the packet before the
 * public-key check runs. Each failure returns early with its own wording, so revocation,
 * web-of-trust validity and expiry are looked at only after the signature has verified.
 */
#include "frontend/signature_line.h"

#include <ctime>
#include <memory>

#include "crypto/hash.h"
#include "env/env.h"
#include "env/shown_text.h"
#include "crypto/pubkey.h"
#include "keydb/key_db.h"
#include "keydb/ring_pubkey.h"

namespace owl {

namespace {

uint32_t be16(std::span<const uint8_t> b, size_t at) { return (uint32_t{b[at]} << 8) | b[at + 1]; }
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Subpackets of one area (RFC 4880 section 5.2.3.1): the creation time, the issuer key ID
// and the issuer fingerprint. False when a length runs past the area.
bool read_subpackets(std::span<const uint8_t> area, SignatureFacts& out, bool hashed) {
  size_t at = 0;
  while (at < area.size()) {
    size_t length = area[at];
    size_t head = 1;
    // A first octet of 192 to 254 starts a two-octet length: 193 then 10 gives (1 << 8) + 10 + 192
    // = 458. 255 announces four more octets; anything lower is the length itself.
    if (length >= 192 && length < 255) {
      if (at + 2 > area.size()) return false;
      length = ((length - 192) << 8) + area[at + 1] + 192;
      head = 2;
    } else if (length == 255) {
      if (at + 5 > area.size()) return false;
      length = be32(area, at + 1);
      head = 5;
    }
    // The length counts the type octet, so zero would leave sub[0] nothing to read. at + head is
    // within the area by now, so the subtraction cannot wrap.
    if (length == 0 || length > area.size() - at - head) return false;
    std::span<const uint8_t> sub = area.subspan(at + head, length);
    const uint8_t kind = sub[0] & 0x7F;
    std::span<const uint8_t> data = sub.subspan(1);
    if (kind == 2 && data.size() == 4 && hashed) {
      // Only the hashed area may set the time, since the signature does not cover the other one.
      // Without it, created stays 0 and prints as 1970-01-01 00:00:00 UTC.
      out.created = be32(data, 0);
    } else if (kind == 16 && data.size() == 8 && !out.has_key_id) {
      // The first issuer key ID wins, and the hashed area is read first, so an unhashed one cannot
      // replace it.
      std::copy(data.begin(), data.end(), out.key_id.begin());
      out.has_key_id = true;
    } else if (kind == 33 && data.size() == 21 && data[0] == 4) {
      std::copy(data.begin() + 1, data.end(), out.fingerprint.begin());
      out.has_fingerprint = true;
    }
    at += head + length;
  }
  return true;
}

std::string time_text(uint32_t t) {
  const std::time_t when = static_cast<std::time_t>(t);
  std::tm parts{};
  if (gmtime_r(&when, &parts) == nullptr) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string user_id_of(KeyHandle* key) {
  UserIdHandle* name = key->primary_user_id();
  if (name == nullptr) return "(no user ID)";
  auto text = get_data(name, kPropUserIdText);
  if (!text.ok()) return "(no user ID)";
  return shown(std::string_view(reinterpret_cast<const char*>(text.value().data()), text.value().size()));
}

const char* digest_name(uint8_t number) {
  const HashDesc* desc = hash_by_number(number);
  return desc != nullptr ? desc->name : "unknown digest";
}

// A flag that cannot be read counts as not set.
bool flag_of(KeyHandle* key, int property) {
  auto f = get_flag(key, property);
  return f.ok() && f.value();
}

}  // namespace

std::string shown(std::string_view text) {
  std::string out;
  append_shown_text(out, text, user_ids_in_utf8(global_env()));
  return out;
}

std::string hex_of(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// out.material points into body instead of copying it, so body must outlive out. After false, out
// may be partly filled.
bool read_signature_facts(std::span<const uint8_t> body, SignatureFacts& out) {
  out = SignatureFacts{};
  if (body.empty()) return false;
  out.version = body[0];
  if (body[0] == 4) {
    if (body.size() < 6) return false;
    out.type = body[1];
    out.public_key_algorithm = body[2];
    out.hash_algorithm = body[3];
    const size_t hashed = be16(body, 4);
    // Each size test includes the two-byte field behind the area, which is read next. With hashed
    // = 29 and unhashed = 10, the second count sits at 35, its area at 37, the digest prefix at 47
    // and the material at 49.
    if (body.size() < 6 + hashed + 2) return false;
    const size_t unhashed = be16(body, 6 + hashed);
    if (body.size() < 8 + hashed + unhashed + 2) return false;
    if (!read_subpackets(body.subspan(6, hashed), out, true)) return false;
    if (!read_subpackets(body.subspan(8 + hashed, unhashed), out, false)) return false;
    // A version 4 key ID is the last 8 bytes of the fingerprint, so a signature that names only
    // the fingerprint can still be looked up.
    if (!out.has_key_id && out.has_fingerprint) {
      std::copy(out.fingerprint.end() - 8, out.fingerprint.end(), out.key_id.begin());
      out.has_key_id = true;
    }
    const size_t at = 8 + hashed + unhashed;
    out.digest_prefix = {body[at], body[at + 1]};
    out.material = body.subspan(at + 2);
    return true;
  }
  // Versions 2 and 3 have fixed offsets. body[1] counts the hashed octets and must be 5: one of
  // type, four of time. More than 19 bytes means at least one byte of material.
  if ((body[0] == 2 || body[0] == 3) && body.size() > 19 && body[1] == 5) {
    out.type = body[2];
    out.created = be32(body, 3);
    std::copy(body.begin() + 7, body.begin() + 15, out.key_id.begin());
    out.has_key_id = true;
    out.public_key_algorithm = body[15];
    out.hash_algorithm = body[16];
    out.digest_prefix = {body[17], body[18]};
    out.material = body.subspan(19);
    return true;
  }
  return false;
}

SignatureCheck check_document_signature(KeySet* keys, std::span<const uint8_t> body,
                                        std::span<const uint8_t> digest) {
  SignatureCheck result;
  SignatureFacts facts;
  if (!read_signature_facts(body, facts)) {
    result.line = "Damaged signature: its packet cannot be read, or the signature itself is missing.";
    return result;
  }
  const std::string made = " made " + time_text(facts.created) + ", digest " + digest_name(facts.hash_algorithm);
  if (!facts.has_key_id) {
    result.verdict = SignatureVerdict::kNoKey;
    result.line = "Signature cannot be checked: it does not name its key;" + made + ".";
    return result;
  }
  const std::string id_text = hex_of(facts.key_id);
  const std::string fp_text = facts.has_fingerprint ? hex_of(facts.fingerprint) : std::string();

  // The signer: the key or subkey of that key ID (and fingerprint, when the signature
  // names one).
  KeyHandle* key = nullptr;
  // For a subkey signature, signer is the subkey while key stays its primary, which supplies the
  // user ID, revocation, validity and expiry. bound starts true because a primary key needs no
  // binding.
  RingKey* signer = nullptr;
  bool subkey = false;
  bool bound = true;
  if (keys != nullptr) {
    auto found = keys->filter_key_id(facts.key_id);
    if (found.ok()) {
      for (KeyHandle* k : found.value()->db()->keys()) {
        if (!found.value()->is_member(k) || k->deleted()) continue;
        auto matches = [&](auto* object) {
          auto id = get_data(object, kPropKeyId);
          if (!id.ok() || id.value().size() != 8 || !std::equal(id.value().begin(), id.value().end(), facts.key_id.begin()))
            return false;
          // The fingerprint, when the packet has one, tells apart two keys that share a key ID.
          if (!facts.has_fingerprint) return true;
          auto fp = get_data(object, kPropFingerprint);
          return fp.ok() && fp.value().size() == 20 &&
                 std::equal(fp.value().begin(), fp.value().end(), facts.fingerprint.begin());
        };
        if (matches(k)) {
          key = k;
          signer = k->ring();
          break;
        }
        for (SubKeyHandle* s : k->subkeys()) {
          if (s->deleted() || !matches(s)) continue;
          key = k;
          signer = s->ring();
          subkey = true;
          auto b = get_flag(s, kPropBound);
          // An unreadable binding flag counts as unbound, which makes the verdict bad below.
          bound = b.ok() && b.value();
          break;
        }
        if (key != nullptr) break;
      }
    }
  }
  if (key == nullptr || signer == nullptr) {
    result.verdict = SignatureVerdict::kNoKey;
    result.line = "Signature cannot be checked: no public key " + id_text +
                  (fp_text.empty() ? std::string() : " (fingerprint " + fp_text + ")") + " on the keyring;" + made + ".";
    return result;
  }

  const HashDesc* hash = hash_by_number(facts.hash_algorithm);
  int32_t verified = 0;
  std::string why;
  // This branch and the next leave verified at 0, so the verdict is bad without a public-key
  // operation.
  if (hash == nullptr || digest.size() != hash->digest_size) {
    why = " (unknown digest)";
  } else if (digest.size() < 2 || digest[0] != facts.digest_prefix[0] || digest[1] != facts.digest_prefix[1]) {
    why = "";
  } else {
    auto pub = ring_public_key(key->db()->pool(), signer, KeyUse::sign);
    // A key that cannot be loaded for signing use gives kNoKey, not kBad: nothing has been shown
    // against the signature.
    if (!pub.ok()) {
      result.verdict = SignatureVerdict::kNoKey;
      result.line = "Signature cannot be checked: the key " + id_text + " cannot verify it (error " +
                    std::to_string(pub.code()) + ");" + made + ".";
      return result;
    }
    verified = pub.value()->verify(facts.type, facts.material, *hash, digest);
  }
  const std::string who = "\"" + user_id_of(key) + "\", key ID " + id_text + (subkey ? " (a subkey)" : "");
  // Only exactly 1 from verify passes. An unbound subkey fails even then, since nothing ties it to
  // the named owner, and that reason replaces why.
  if (verified != 1 || !bound) {
    result.verdict = SignatureVerdict::kBad;
    result.line = "BAD signature from " + who + "," + made + (bound ? why : " (the subkey is not bound to its key)") + ".";
    return result;
  }
  result.verdict = SignatureVerdict::kGood;
  std::string trust;
  if (flag_of(key, kPropRevoked)) {
    // Revocation turns the verdict bad although the line still opens with "Good signature"; low
    // validity and expiry only add text and leave it good.
    result.verdict = SignatureVerdict::kBad;
    trust = "; WARNING: the key has been revoked";
  } else {
    auto validity = get_number(key, kPropValidity);
    const uint32_t v = validity.ok() ? validity.value() : 0;
    if (v >= 3) {
      trust = "; the key is valid (web of trust)";
    } else if (v == 2) {
      trust = "; the key is only marginally valid: signed good, signer not fully certified";
    } else {
      trust = "; the key is not certified: signed good, but the signer is unknown";
    }
    if (flag_of(key, kPropExpired)) trust += "; the key has expired";
  }
  result.line = "Good signature from " + who + "," + made + trust + ".";
  return result;
}

}  // namespace owl
