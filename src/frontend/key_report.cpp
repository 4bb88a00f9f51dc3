/*
 * Builds fixed-column key listings as text and prints them at the primary level. list_keys makes a
 * list if it was given none; print_report then runs report_keys with a callback that writes out
 * and empties the buffer as it grows. report_keys adds a block per live key and ends with the key
 * count or, in check mode, with a second pass over the same keys for the trust table. Columns line
 * up by literal blank counts, so a width changed in one place has to be changed in the others.
 */
#include "frontend/key_report.h"

#include "env/output.h"
#include "env/shown_text.h"

#include <array>

#include "env/output.h"
#include "frontend/property_of.h"
#include "frontend/report_text.h"
#include "keydb/key_ops.h"

namespace owl {

namespace {

constexpr std::string_view kNoDate = "---------- ";
constexpr std::string_view kUnnamed = "*** This key is unnamed ***";

template <typename H>
std::array<uint8_t, 8> key_id_of(H* handle, int property) {
  // Zeroed first because the result of get_data is dropped: the ID has defined bytes even when the
  // property cannot be read.
  std::array<uint8_t, 8> id{};
  (void)get_data(handle, property, std::span<uint8_t>(id));
  return id;
}

// The user-ID text of name, unlimited width, no quotes; as UTF-8 where the run shows
// user IDs so.
void append_name(std::string& out, UserIdHandle* name) {
  // A text that cannot be read appends nothing; the caller's line keeps its prefix and line feed
  // but shows no name.
  auto text = get_data(name, kPropUserIdText);
  if (!text.ok()) return;
  const bool utf8 = user_ids_in_utf8(name->key()->db()->pool().context().env);
  (void)print_user_id(out, *text, kNoWidthLimit, 0, utf8);
}

void append_primary_name(std::string& out, KeyHandle* key) {
  UserIdHandle* name = key->primary_user_id();
  if (name == nullptr) {
    out.append(kUnnamed);
    return;
  }
  append_name(out, name);
}

// Creation date and blank, or the dashes.
void append_date_column(std::string& out, int64_t t) {
  if (t == 0) {
    out.append(kNoDate);
    return;
  }
  format_date(t, out);
  out.push_back(' ');
}

template <typename H>
void append_fingerprint_line(std::string& out, H* handle) {
  // A failed read or a length above 20 bytes gives no line at all rather than a cut fingerprint.
  std::array<uint8_t, 20> fp{};
  auto len = get_data(handle, kPropFingerprint, std::span<uint8_t>(fp));
  if (!len.ok() || *len > fp.size()) return;
  if (append_fingerprint(out, std::span<const uint8_t>(fp.data(), *len))) out.push_back('\n');
}

void append_subkey_line(std::string& out, SubKeyHandle* sub, bool key_revoked, int mode) {
  out.append("sub  ");
  append_unsigned(out, number_of(sub, kPropBits), 4);
  out.push_back(' ');
  print_key_id(out, key_id_of(sub, kPropKeyId));
  out.push_back(' ');
  append_date_column(out, time_of(sub, kPropCreated));
  // Each form is 11 columns wide, so the algorithm stays in place: 11 blanks, "*REVOKED*" (9) and
  // 2 blanks, or a date or dashes (10) and 1. A revoked key blanks the column even for a subkey
  // that is itself revoked.
  if (key_revoked) {
    append_blanks(out, 11);
  } else if (flag_of(sub, kPropRevoked)) {
    out.append("*REVOKED*  ");
  } else {
    append_date_column(out, time_of(sub, kPropExpiration));
  }
  append_padded(out, algorithm_text(static_cast<int>(number_of(sub, kPropAlgorithm))), 8);
  append_blanks(out, 2 + 15);
  out.push_back('\n');
  // Both tests are for equality, so kReportChecks (3) gets neither the fingerprint nor the binding
  // notice.
  if (mode == kReportLong) append_fingerprint_line(out, sub);
  if (mode == kReportCheck && !flag_of(sub, kPropBound)) {
    out.append("     (no good binding signature by its key: this subkey is never used)\n");
  }
}

bool is_live(const CertHandle* c) { return c != nullptr && !c->deleted(); }

}  // namespace

void print_signature_line(std::string& out, CertHandle* cert, bool show_checks) {
  if (cert == nullptr || cert->deleted()) return;
  KeyHandle* signer = key_cert_signer(cert);
  // From here on a deleted signer is handled like an unknown one, and its name is not printed.
  if (signer != nullptr && signer->deleted()) signer = nullptr;
  if (flag_of(cert, kPropCertRevoked)) {
    out.append("ret");
  } else if (flag_of(cert, kPropCertSignerSecret)) {
    out.append("SIG");
  } else {
    out.append("sig");
  }
  // The first condition that holds sets the mark: "%" for a certification that does not parse
  // cleanly, "?" for an unknown signer, then, with show_checks, "!" for a good one and "*" for one
  // checked but not good. A known signer's unchecked certification keeps the blank.
  char mark = ' ';
  if (!flag_of(cert, kPropCertParsesCleanly)) {
    mark = '%';
  } else if (signer == nullptr) {
    mark = '?';
  } else if (show_checks) {
    if (flag_of(cert, kPropCertGood)) {
      mark = '!';
    } else if (flag_of(cert, kPropCertChecked)) {
      mark = '*';
    }
  }
  out.push_back(mark);
  // Word (3), mark (1) and 6 blanks make 10 columns, as do "pub  " (5), the size (4) and a blank
  // in the key line, so the key IDs stand under each other.
  append_blanks(out, 6);
  print_key_id(out, key_id_of(cert, kPropCertSignerId));
  out.push_back(' ');
  int64_t created = time_of(cert, kPropCertCreated);
  if (created == 0) {
    out.append("----------");
  } else {
    format_date(created, out);
  }
  if (signer != nullptr) {
    out.push_back(' ');
    append_primary_name(out, signer);
    out.push_back('\n');
  } else {
    out.append("   (Unknown signator, can't be checked)\n");
  }
}

void print_user_id_signatures(std::string& out, UserIdHandle* name, int mode) {
  if (name == nullptr || name->deleted()) return;
  // The mode only switches the marks here. Whether signatures are listed at all is decided by the
  // caller, as print_key_block does.
  bool checks = mode == kReportChecks || mode == kReportCheck;
  for (CertHandle* c : name->certs()) {
    if (is_live(c)) print_signature_line(out, c, checks);
  }
}

void print_key_block(std::string& out, KeyHandle* key, int mode) {
  if (key == nullptr || key->deleted()) return;
  out.append(flag_of(key, kPropHasSecret) ? "sec" : "pub");
  if (flag_of(key, kPropAxiomatic)) {
    out.append("+ ");
  } else if (flag_of(key, kPropDisabled)) {
    out.append("@ ");
  } else {
    out.append("  ");
  }
  append_unsigned(out, number_of(key, kPropBits), 4);
  out.push_back(' ');
  print_key_id(out, key_id_of(key, kPropKeyId));
  out.push_back(' ');
  append_date_column(out, time_of(key, kPropCreated));
  bool revoked = flag_of(key, kPropRevoked);
  if (revoked) {
    out.append("*REVOKED*  ");
  } else {
    append_date_column(out, time_of(key, kPropExpiration));
  }
  append_padded(out, algorithm_text(static_cast<int>(number_of(key, kPropAlgorithm))), 14);
  append_blanks(out, 2);
  append_padded(out, key_use_word(flag_of(key, kPropCanSign), flag_of(key, kPropCanEncrypt)), 15);
  out.push_back('\n');
  if (mode == kReportLong) append_fingerprint_line(out, key);

  for (SubKeyHandle* sub : key->subkeys()) {
    if (sub != nullptr && !sub->deleted()) append_subkey_line(out, sub, revoked, mode);
  }

  // Set only by a live user ID, so a key whose user IDs are all deleted still gets one uid line.
  bool named = false;
  for (UserIdHandle* name : key->user_ids()) {
    if (name == nullptr || name->deleted()) continue;
    named = true;
    out.append("uid  ");
    append_name(out, name);
    if (number_of(name, kPropUserIdRevoked) != 0) out.append("  *REVOKED*");
    out.push_back('\n');
    if (mode > kReportShort) print_user_id_signatures(out, name, mode);
  }
  if (!named) {
    out.append("uid  ");
    out.append(kUnnamed);
    out.push_back('\n');
  }
}

void print_key_summary(std::string& out, KeyHandle* key) {
  if (key == nullptr || key->deleted()) return;
  append_unsigned(out, number_of(key, kPropBits), 6);
  out.append(" bits, Key ID ");
  print_key_id(out, key_id_of(key, kPropKeyId));
  int64_t created = time_of(key, kPropCreated);
  if (created != 0) {
    out.append(", created ");
    format_date(created, out);
  }
  out.push_back('\n');
}

namespace {

// The word before a signer's name in the trust table.
std::string_view signer_word(KeyHandle* key, CertHandle* cert, KeyHandle* signer) {
  // The order decides: a revoked certification is "retired" even if the signer's key is revoked
  // too. Owner trust is shown only for a signer whose validity is exactly 3; at any other value
  // the word is "untrusted", whatever trust was set.
  if (signer == nullptr || signer == key) return "";
  if (flag_of(cert, kPropCertRevoked)) return "retired";
  if (flag_of(signer, kPropRevoked)) return "revoked";
  if (number_of(signer, kPropValidity) == 3) {
    return owner_trust_word(static_cast<int>(number_of(signer, kPropOwnerTrust)));
  }
  return "untrusted";
}

void append_trust_entry(std::string& out, KeyHandle* key) {
  if (key == nullptr || key->deleted()) return;
  if (flag_of(key, kPropRevoked)) {
    out.append("# ");
  } else if (flag_of(key, kPropAxiomatic)) {
    out.append("* ");
  } else {
    out.append("  ");
  }
  print_key_id(out, key_id_of(key, kPropKeyId));
  out.push_back(' ');
  append_padded(out, owner_trust_word(static_cast<int>(number_of(key, kPropOwnerTrust))), 10);
  bool first = true;
  for (UserIdHandle* name : key->user_ids()) {
    if (name == nullptr || name->deleted()) continue;
    // The first user ID continues the key's line. Later ones are indented to the same column: mark
    // (2), key ID (8), blank (1) and trust word (10) make 21.
    if (!first) append_blanks(out, 21);
    first = false;
    append_padded(out, validity_word(static_cast<int>(number_of(name, kPropUserIdValidity))), 10);
    append_name(out, name);
    out.push_back('\n');
    for (CertHandle* cert : name->certs()) {
      if (!is_live(cert)) continue;
      KeyHandle* signer = key_cert_signer(cert);
      if (signer != nullptr && signer->deleted()) signer = nullptr;
      // The signer's word goes under the trust column, after 2 + 8 + 1 = 11 columns. With 10 for
      // the word and 12 blanks the name starts after 33, two further in than a user ID at 21 + 10
      // = 31.
      append_blanks(out, 11);
      append_padded(out, signer_word(key, cert, signer), 10);
      append_blanks(out, 12);
      if (signer != nullptr) {
        append_primary_name(out, signer);
        out.push_back('\n');
      } else {
        out.append("         (KeyID:");
        print_key_id(out, key_id_of(cert, kPropCertSignerId));
        out.append(")\n");
      }
    }
  }
  if (first) {
    append_blanks(out, 21);
    out.append(kUnnamed);
    out.push_back('\n');
  }
}

constexpr size_t kFlushAt = 32 * 1024;

void maybe_flush(std::string& out, const ReportFlush& flush) {
  // Checked between whole keys, so the text can pass 32768 bytes by part of an entry. The callback
  // must clear the text, or the same lines would be written again after the next key.
  if (flush && out.size() >= kFlushAt) flush(out);
}

void trust_table(std::string& out, std::span<KeyHandle* const> keys, const ReportFlush& flush) {
  out.append("\n\n  KeyID    Trust     Validity  User ID\n");
  for (KeyHandle* key : keys) {
    append_trust_entry(out, key);
    maybe_flush(out, flush);
  }
}

}  // namespace

void print_trust_table(std::string& out, std::span<KeyHandle* const> keys) {
  trust_table(out, keys, nullptr);
}

void report_keys(std::string& out, std::span<KeyHandle* const> keys, const char* ring_name,
                 int mode, const ReportFlush& flush) {
  if (ring_name != nullptr) {
    out.append("Key ring: '");
    append_shown_text(out, ring_name, output_shown_utf8());  // a file name: any bytes
    out.append("'\n");
  }
  out.append("Type Bits KeyID    Created    Expires    Algorithm       Use\n");
  // Counts live keys only, so null and deleted entries do not show in the total. Zero takes the
  // plural form.
  size_t count = 0;
  for (KeyHandle* key : keys) {
    if (key == nullptr || key->deleted()) continue;
    print_key_block(out, key, mode);
    out.push_back('\n');
    ++count;
    maybe_flush(out, flush);
  }
  if (mode == kReportCheck) {
    trust_table(out, keys, flush);
  } else if (count == 1) {
    out.append("1 matching key found\n");
  } else {
    append_unsigned(out, count, 0);
    out.append(" matching keys found\n");
  }
}

void print_report(std::span<KeyHandle* const> keys, const char* ring_name, int mode) {
  std::string out;
  report_keys(out, keys, ring_name, mode, [](std::string& text) {
    print_bytes(OUT_PRI, text);
    text.clear();
  });
  // Prints what was added since the last flush; a report that stayed under the limit is printed
  // here as a whole.
  print_bytes(OUT_PRI, out);
}

int list_keys(KeyList* list, KeySet* set, const char* ring_name, int mode) {
  // Declared outside the block so that a list made here lives until the report is printed; list
  // then merely points to it.
  Ref<KeyList> made;
  if (list == nullptr) {
    if (set == nullptr) return OWLERR_BADPARAM;
    auto l = KeyList::create(set, KeyOrder::none);
    if (!l.ok()) return l.code();
    made = std::move(*l);
    list = made.get();
  }
  print_report(list->keys(), ring_name, mode);
  return 0;
}

}  // namespace owl
