/*
 * Builds a JSON listing of keys by appending to one string, with no document tree in between.
 * print_json_report calls append_key_json for each key, which nests subkeys, user IDs and their
 * certifications through append_array, while the small helpers write single fields. The helpers
 * add no comma after themselves, so the caller must put one between two fields. Text values go
 * through append_json_string, which escapes them and replaces bytes that are not UTF-8.
 */
#include "frontend/key_json.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "crypto/ec_curve.h"
#include "crypto/hash.h"
#include "env/output.h"
#include "frontend/property_of.h"
#include "frontend/report_text.h"
#include "keydb/key_ops.h"

namespace owl {

namespace {

// A property that cannot be read comes back as empty bytes, the same as one that is empty. Hex
// fields then show "" and the curve shows null, so the object keeps its full set of fields.
template <typename H>
std::vector<uint8_t> data_of(H* handle, int property) {
  auto r = get_data(handle, property);
  return r.ok() ? std::move(*r) : std::vector<uint8_t>();
}

// High half first, two digits a byte: 0x0A becomes 0A.
void append_hex(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

void append_number(std::string& out, int64_t value) {
  // The longest int64_t takes 20 characters with its sign, plus the terminating null.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
  out.append(buf);
}

void append_text(std::string& out, std::string_view text) {
  (void)append_json_string(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

// "name":
void key(std::string& out, std::string_view name) {
  // The name is written without escaping, so it must hold no quote, backslash or control
  // character.
  out.push_back('"');
  out.append(name);
  out.append("\":");
}

// "name":"HEX"
void append_hex_field(std::string& out, std::string_view name, std::span<const uint8_t> bytes) {
  key(out, name);
  out.push_back('"');
  append_hex(out, bytes);
  out.push_back('"');
}

// A number and beside it its word: "name":N,"name_name":"word".
void append_named_number(std::string& out, std::string_view name, uint32_t value, std::string_view word) {
  key(out, name);
  append_number(out, value);
  out.push_back(',');
  key(out, std::string(name) + "_name");
  append_text(out, word);
}

// "name":[...], one element a handle that is there and not deleted, written by each.
template <typename H, typename F>
void append_array(std::string& out, std::string_view name, std::span<H* const> handles, F each) {
  key(out, name);
  out.push_back('[');
  // The comma depends on what was written, not on the position: if the first of three handles is
  // deleted, the result is still [b,c] with no leading comma.
  bool first = true;
  for (H* handle : handles) {
    if (handle == nullptr || handle->deleted()) continue;
    if (!first) out.push_back(',');
    first = false;
    each(handle);
  }
  out.push_back(']');
}

// A time as ISO 8601 UTC, null for 0, and beside it the seconds.
void append_time(std::string& out, std::string_view name, int64_t seconds) {
  key(out, name);
  if (seconds == 0) {
    out.append("null");
  } else {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // Stays null when gmtime_r fails, as for a year that does not fit in tm_year; the seconds
    // field still carries the number.
    char buf[80] = "null";
    if (gmtime_r(&t, &tm) != nullptr) {
      std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02dZ\"", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    out.append(buf);
  }
  out.push_back(',');
  key(out, std::string(name) + "_seconds");
  append_number(out, seconds);
}

// The fields keys and subkeys share.
template <typename H>
void append_key_fields(std::string& out, H* handle) {
  append_hex_field(out, "key_id", data_of(handle, kPropKeyId));
  out.push_back(',');
  append_hex_field(out, "fingerprint", data_of(handle, kPropFingerprint));
  out.push_back(',');
  const uint32_t algorithm = number_of(handle, kPropAlgorithm);
  append_named_number(out, "algorithm", algorithm, algorithm_text(static_cast<int>(algorithm)));
  out.push_back(',');
  key(out, "bits");
  append_number(out, number_of(handle, kPropBits));
  out.push_back(',');
  key(out, "curve");
  const std::vector<uint8_t> oid = data_of(handle, kPropCurve);
  // Empty means no curve or an unreadable property. An OID that the curve table lacks is shown in
  // hex, so the key can still be told apart.
  if (oid.empty()) {
    out.append("null");
  } else if (const EcCurve* curve = ec_curve_by_oid(oid)) {
    append_text(out, curve->name);
  } else {
    out.append("\"OID ");
    append_hex(out, oid);
    out.push_back('"');
  }
  out.push_back(',');
  append_time(out, "created", time_of(handle, kPropCreated));
  out.push_back(',');
  append_time(out, "expires", time_of(handle, kPropExpiration));
  out.push_back(',');
  key(out, "usage");
  out.push_back('[');
  const bool sign = flag_of(handle, kPropCanSign);
  const bool encrypt = flag_of(handle, kPropCanEncrypt);
  if (sign) out.append("\"sign\"");
  // The comma is needed only when both words appear; a key with neither use gets [].
  if (sign && encrypt) out.push_back(',');
  if (encrypt) out.append("\"encrypt\"");
  out.append("],");
  key(out, "revoked");
  append_bool(out, flag_of(handle, kPropRevoked));
  out.push_back(',');
  key(out, "expired");
  append_bool(out, flag_of(handle, kPropExpired));
  out.push_back(',');
  key(out, "secret");
  append_bool(out, flag_of(handle, kPropHasSecret));
}

// What the verification of a certification says, as the listing's mark does.
std::string_view check_word(CertHandle* cert, KeyHandle* signer) {
  // The order decides the word. A malformed certification is reported as such even when its signer
  // is missing, and "bad" is reached only by one that was checked and is not good.
  if (!flag_of(cert, kPropCertParsesCleanly)) return "malformed";
  if (signer == nullptr) return "unknown signer";
  if (flag_of(cert, kPropCertGood)) return "good";
  if (flag_of(cert, kPropCertChecked)) return "bad";
  return "unchecked";
}

void append_user_id_text(std::string& out, UserIdHandle* name) {
  const std::vector<uint8_t> text = data_of(name, kPropUserIdText);
  key(out, "text");
  // The text field is complete either way; the return value only says whether bytes were replaced
  // in it and the hex copy is needed to recover them.
  if (!append_json_string(out, text)) {
    // Not UTF-8 (an old key in another character set): the bytes as they are, too.
    out.push_back(',');
    append_hex_field(out, "text_hex", text);
  }
}

void append_certification(std::string& out, CertHandle* cert) {
  KeyHandle* signer = key_cert_signer(cert);
  // A deleted signer counts as absent: its user ID becomes null and the check can say "unknown
  // signer", while the signer's ID still comes from the certification itself.
  if (signer != nullptr && signer->deleted()) signer = nullptr;
  out.push_back('{');
  append_hex_field(out, "signer", data_of(cert, kPropCertSignerId));
  out.push_back(',');
  key(out, "signer_user_id");
  UserIdHandle* signer_name = signer != nullptr ? signer->primary_user_id() : nullptr;
  if (signer_name == nullptr) {
    out.append("null");
  } else {
    (void)append_json_string(out, data_of(signer_name, kPropUserIdText));
  }
  out.push_back(',');
  key(out, "type");
  append_number(out, number_of(cert, kPropCertType));
  out.push_back(',');
  append_time(out, "created", time_of(cert, kPropCertCreated));
  out.push_back(',');
  const uint32_t digest = number_of(cert, kPropCertDigest);
  key(out, "digest");
  append_number(out, digest);
  out.push_back(',');
  key(out, "digest_name");
  if (const HashDesc* d = hash_by_number(digest)) {
    append_text(out, d->name);
  } else {
    out.append("null");
  }
  out.push_back(',');
  const std::string_view check = check_word(cert, signer);
  const bool revoked = flag_of(cert, kPropCertRevoked);
  key(out, "status");
  // Revocation hides the check result here, so the next field repeats it: a revoked certification
  // with a good signature has status "revoked" and check "good".
  append_text(out, revoked ? "revoked" : check);
  out.push_back(',');
  key(out, "check");
  append_text(out, check);
  out.push_back(',');
  key(out, "revoked");
  append_bool(out, revoked);
  out.push_back(',');
  key(out, "by_own_key");
  append_bool(out, flag_of(cert, kPropCertSignerSecret));
  out.push_back('}');
}

// Decodes one UTF-8 sequence at text[i]; its length, or 0 when it is not valid (overlong
// forms, surrogates and values above U+10FFFF are not).
size_t utf8_length(std::span<const uint8_t> text, size_t i) {
  const uint8_t b = text[i];
  if (b < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end on a sequence cut short.
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((text[i + k] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (text[i + k] & 0x3F);
  }
  // Indexed by sequence length, the smallest value that needs that many bytes. E2 82 AC gives
  // 0x20AC, above 0x800, and is accepted as 3; C0 AF gives 0x2F, below 0x80, and is refused as
  // overlong.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// Accepts the words in any ASCII letter case and takes an empty setting as text. On false, *format
// is left as it was.
bool listing_format_from(std::string_view setting, ListingFormat* format) {
  auto is = [setting](std::string_view word) {
    if (setting.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      char c = setting[i];
      // Only the setting is lowered, so the words passed to this lambda must be lower case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != word[i]) return false;
    }
    return true;
  };
  if (setting.empty() || is("text")) {
    *format = ListingFormat::text;
    return true;
  }
  if (is("json")) {
    *format = ListingFormat::json;
    return true;
  }
  return false;
}

// Appends text as a quoted JSON string. The result is well-formed even when this returns false,
// which means that at least one byte was replaced.
bool append_json_string(std::string& out, std::span<const uint8_t> text) {
  bool valid = true;
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const uint8_t b = text[i];
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b < 0x20 || b == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", b);
      out.append(buf);
      ++i;
    } else if (const size_t n = utf8_length(text, i); n > 0) {
      out.append(reinterpret_cast<const char*>(text.data() + i), n);
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      valid = false;
      // Moves on by one byte, so valid text after a bad byte is kept and each bad byte gets its
      // own mark: a lone E9 at the end of a name gives one, a cut-off E2 82 gives two.
      ++i;
    }
  }
  out.push_back('"');
  return valid;
}

// Appends one key as an object on a line of its own; a null or deleted key adds nothing, not even
// an empty line. The listing is thus a run of separate objects, not one JSON array.
void append_key_json(std::string& out, KeyHandle* k) {
  if (k == nullptr || k->deleted()) return;
  out.push_back('{');
  append_key_fields(out, k);
  out.push_back(',');
  key(out, "axiomatic");
  append_bool(out, flag_of(k, kPropAxiomatic));
  out.push_back(',');
  key(out, "disabled");
  append_bool(out, flag_of(k, kPropDisabled));
  out.push_back(',');
  const uint32_t trust = number_of(k, kPropOwnerTrust);
  append_named_number(out, "owner_trust", trust, owner_trust_word(static_cast<int>(trust)));
  out.push_back(',');
  const uint32_t validity = number_of(k, kPropValidity);
  append_named_number(out, "validity", validity, validity_word(static_cast<int>(validity)));
  out.push_back(',');
  append_array(out, "subkeys", k->subkeys(), [&out](SubKeyHandle* sub) {
    out.push_back('{');
    append_key_fields(out, sub);
    out.push_back('}');
  });
  out.push_back(',');
  append_array(out, "user_ids", k->user_ids(), [&out](UserIdHandle* name) {
    out.push_back('{');
    append_user_id_text(out, name);
    out.push_back(',');
    const uint32_t v = number_of(name, kPropUserIdValidity);
    append_named_number(out, "validity", v, validity_word(static_cast<int>(v)));
    out.push_back(',');
    key(out, "revoked");
    append_bool(out, number_of(name, kPropUserIdRevoked) != 0);
    out.push_back(',');
    append_array(out, "certifications", name->certs(), [&out](CertHandle* cert) { append_certification(out, cert); });
    out.push_back('}');
  });
  out.append("}\n");
}

void print_json_report(std::span<KeyHandle* const> keys) {
  std::string out;
  for (KeyHandle* k : keys) {
    append_key_json(out, k);
    // Tested only between keys, so an object is never split over two print calls; a single large
    // key may take the buffer well past 32 KiB.
    if (out.size() >= 32 * 1024) {
      print_bytes(OUT_PRI, out);
      out.clear();
    }
  }
  // Prints what is left under the limit, which is nothing when the last key caused a flush or no
  // key was written.
  print_bytes(OUT_PRI, out);
}

}  // namespace owl
