// The JSON listing (+format=json): every line parses as one JSON object, and on the
// keyrings other implementations wrote it says field by field what the text listing says
// (-ll and -c), with the key IDs, fingerprints, times and check results in full.
#include "frontend/key_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/json_value_util.h"
#include "frontend/owlk_run_util.h"
#include "frontend/report_text.h"
#include "keydb/packet_util.h"

namespace owl {
namespace {

namespace fs = std::filesystem;
using testing::JsonValue;
using testing::OwlkHome;
using testing::OwlkRun;

// ---- The text listing, read back column by column.

struct TextSig {
  // A revoked certification is "ret" even when the key's own signature made it; compare() derives
  // the same three words from the JSON flags in that order of precedence.
  std::string kind;  // sig, SIG, ret
  // Holds one of the characters mark_of() can return: '!' good, '*' bad, '?' unknown signer, '%'
  // malformed, or a space for no result shown.
  char mark = ' ';
  std::string signer;  // 8 hex digits
  std::string date;
};
struct TextUid {
  std::string text;
  std::vector<TextSig> sigs;
  std::string validity;  // from the trust table of -c
};
// All columns stay text, so a missing date keeps its dashes and a revoked subkey keeps "*REVOKED*"
// where the expiry date would be. The fingerprint is empty when the listing printed none.
struct TextSubkey {
  std::string bits, id, created, expires, algorithm, fingerprint;
};
// The type is four characters wide: "pub" or "sec" and then '+', '@' or a space. Trust is filled
// only from the table that follows the keys, and compare() takes an empty trust or fingerprint as
// not shown and skips that check.
struct TextKey {
  std::string type, bits, id, created, expires, algorithm, use, fingerprint, trust;
  std::vector<TextSubkey> subkeys;
  std::vector<TextUid> uids;
};

// Strips spaces only, at both ends; a string of nothing but spaces becomes empty, which the
// callers rely on to tell a blank column from a filled one.
std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// Keeps what follows the '=' and drops the grouping spaces, so "B4ED 3739 90F4" becomes
// "B4ED373990F4", the unbroken form the JSON field has.
std::string hex_of_fingerprint_line(const std::string& line) {
  std::string hex;
  for (char c : line.substr(line.find('=') + 1)) {
    if (c != ' ') hex += c;
  }
  return hex;
}

// "bits id created expires rest" after the type columns.
void read_columns(const std::string& rest, std::string& bits, std::string& id, std::string& created,
                  std::string& expires, std::string& tail) {
  // The bit count is the one column of varying width, so every other offset is taken from the
  // space after it. With "2048 08E92B33 2018-01-11 ----------", j is 4: the ID starts at 5, the
  // creation date at 14, the expiry column at 25 and the rest at 36. The line must reach the
  // expiry column, since substr throws for a start beyond the end.
  size_t i = 0;
  while (i < rest.size() && rest[i] == ' ') ++i;
  size_t j = rest.find(' ', i);
  bits = rest.substr(i, j - i);
  id = rest.substr(j + 1, 8);
  created = rest.substr(j + 10, 10);
  expires = rest.substr(j + 21, 10);
  tail = rest.size() > j + 32 ? rest.substr(j + 32) : "";
}

// A reader with two states. Until the heading of the trust table it builds keys, and each
// fingerprint, subkey, user ID or signature line attaches to the latest entry above it, so line
// order matters. After the heading it adds no keys and only fills in trust and validity on those
// already read.
std::vector<TextKey> read_text_listing(const std::string& out) {
  std::vector<TextKey> keys;
  std::istringstream in(out);
  std::string line;
  bool in_trust = false;
  // Points into the vector keys. It stays valid because keys are appended only before the table
  // heading, and in_trust is never reset.
  TextKey* trust_key = nullptr;
  size_t trust_uid = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("  KeyID    Trust")) {
      in_trust = true;
      continue;
    }
    if (in_trust) {
      // The validity column covers positions 21 to 30, so a shorter line has no full row to read.
      if (line.size() < 31) continue;
      if (line[0] != ' ' || line[1] != ' ' || line.substr(2, 8) != "        ") {
        if (line.substr(0, 11) == std::string(11, ' ') && line.substr(0, 21) != std::string(21, ' ')) continue;
        if (line.substr(0, 21) == std::string(21, ' ')) {
          // A further user ID of the key above.
          if (trust_key != nullptr && trust_uid < trust_key->uids.size()) {
            trust_key->uids[trust_uid++].validity = trim(line.substr(21, 10));
          }
          continue;
        }
        const std::string id = line.substr(2, 8);
        trust_key = nullptr;
        for (TextKey& k : keys) {
          // Short IDs need not be unique, so a key that already has its trust is passed over and a
          // second row with the same ID goes to the next key carrying it.
          if (k.id == id && k.trust.empty()) {
            trust_key = &k;
            break;
          }
        }
        // Text below the heading whose ID column matches no listed key is ignored rather than
        // taken for a row.
        if (trust_key == nullptr) continue;
        trust_key->trust = trim(line.substr(11, 10));
        trust_uid = 0;
        // An unnamed key has a placeholder among its user IDs but no validity to record, so that
        // field stays empty.
        if (!trust_key->uids.empty() && line.find("*** This key is unnamed ***") == std::string::npos) {
          trust_key->uids[trust_uid++].validity = trim(line.substr(21, 10));
        }
      }
      continue;
    }
    if (line.starts_with("pub") || line.starts_with("sec")) {
      TextKey k;
      k.type = line.substr(0, 4);
      std::string tail;
      read_columns(line.substr(4), k.bits, k.id, k.created, k.expires, tail);
      // Algorithm and use are separated by at least two spaces, which lets an algorithm name
      // contain single ones. Without such a gap the whole tail is the algorithm and the use is
      // empty.
      const size_t gap = tail.find("  ");
      k.algorithm = trim(tail.substr(0, gap));
      k.use = gap == std::string::npos ? "" : trim(tail.substr(gap));
      keys.push_back(k);
    } else if (keys.empty()) {
      // Skips the column headings and whatever else comes before the first key; the branches below
      // call keys.back(), which needs a key to be there.
      continue;
    } else if (line.starts_with("f20 ") || line.starts_with("f16 ")) {
      // A fingerprint line belongs to the key or subkey line above it: before the first subkey it
      // is the key's own, afterwards that of the latest subkey.
      TextKey& k = keys.back();
      (k.subkeys.empty() ? k.fingerprint : k.subkeys.back().fingerprint) = hex_of_fingerprint_line(line);
    } else if (line.starts_with("sub  ")) {
      TextSubkey s;
      std::string tail;
      read_columns(line.substr(4), s.bits, s.id, s.created, s.expires, tail);
      s.algorithm = trim(tail);
      keys.back().subkeys.push_back(s);
    } else if (line.starts_with("uid  ")) {
      keys.back().uids.push_back({line.substr(5), {}, ""});
    } else if (line.size() >= 29 && (line.starts_with("sig") || line.starts_with("SIG") || line.starts_with("ret"))) {
      // A signature above the first user ID is not a certification of one, and there is no entry
      // to hold it.
      if (keys.back().uids.empty()) continue;
      // Fixed columns: the mark directly after the kind, the signer's ID at 10 to 17 and the date
      // at 19 to 28, hence the minimum length of 29 tested above.
      keys.back().uids.back().sigs.push_back({line.substr(0, 3), line[3], line.substr(10, 8), line.substr(19, 10)});
    }
  }
  return keys;
}

// ---- The JSON listing.

std::vector<JsonValue> read_json_lines(const std::string& out) {
  std::vector<JsonValue> keys;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto v = testing::parse_json(line);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. A
    // line that fails to parse, even an empty one, is reported here and left out, so compare()
    // then sees a differing count too.
    EXPECT_TRUE(v.has_value()) << "not one JSON value: " << line;
    if (!v) continue;
    EXPECT_EQ(v->kind, JsonValue::kObject) << line;
    keys.push_back(std::move(*v));
  }
  return keys;
}

// Turns a JSON time into the text column: "2018-01-11T..." becomes "2018-01-11", and null becomes
// ten dashes.
std::string date_column(const JsonValue& iso) {
  return iso.kind == JsonValue::kNull ? "----------" : iso.text.substr(0, 10);
}

// Reduces the usage array to the two flags the text column can express; other entries have no
// effect. The word itself comes from key_use_word, so this checks the flags and not the wording.
std::string use_word(const JsonValue& usage) {
  bool sign = false, encrypt = false;
  for (const JsonValue& u : usage.items) {
    sign |= u.text == "sign";
    encrypt |= u.text == "encrypt";
  }
  return std::string(key_use_word(sign, encrypt));
}

// When the bytes are not UTF-8, "text" holds replacement characters and the original is lost, so
// "text_hex" is preferred where present. Each pair of digits gives one byte: "4AFC" becomes 4A FC.
std::vector<uint8_t> user_id_bytes(const JsonValue& uid) {
  if (uid.has("text_hex")) {
    std::vector<uint8_t> bytes;
    const std::string& h = uid["text_hex"].text;
    for (size_t i = 0; i + 1 < h.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return bytes;
  }
  return std::vector<uint8_t>(uid["text"].text.begin(), uid["text"].text.end());
}

// Malformed and unknown-signer marks appear in both listings and are decided first. Good and bad
// are shown only by the check report, so without checks they become a space; with checks, anything
// left over must be "unchecked".
char mark_of(const JsonValue& cert, bool checks) {
  const std::string& check = cert["check"].text;
  if (check == "malformed") return '%';
  if (check == "unknown signer") return '?';
  if (!checks) return ' ';
  if (check == "good") return '!';
  if (check == "bad") return '*';
  EXPECT_EQ(check, "unchecked");
  return ' ';
}

// Pairs the two listings by position, so they must agree in order as well as content. The ASSERTs
// on sizes protect the indexing after them and leave only this function; the caller goes on to its
// next comparison.
void compare(const std::vector<TextKey>& text, const std::vector<JsonValue>& json, bool checks,
             const std::string& where) {
  ASSERT_EQ(json.size(), text.size()) << where;
  for (size_t i = 0; i < text.size(); ++i) {
    const TextKey& t = text[i];
    const JsonValue& j = json[i];
    SCOPED_TRACE(where + " key " + t.id);
    EXPECT_EQ(j["key_id"].text.size(), 16u);
    // The text shows the low half of the key ID: of 11A847CD08E92B33 it prints 08E92B33.
    EXPECT_EQ(j["key_id"].text.substr(8), t.id);
    if (!t.fingerprint.empty()) {
      EXPECT_EQ(j["fingerprint"].text, t.fingerprint);
    }
    // A version 4 fingerprint ends with the key ID. A version 3 fingerprint is 16 bytes, 32
    // digits, and does not contain it, so only its length is checked.
    EXPECT_TRUE(j["fingerprint"].text.ends_with(j["key_id"].text) || j["fingerprint"].text.size() == 32);
    std::string type = j["secret"].boolean ? "sec" : "pub";
    // The text has one column for both states, and axiomatic wins when a key is also disabled.
    type += j["axiomatic"].boolean ? '+' : j["disabled"].boolean ? '@' : ' ';
    EXPECT_EQ(type, t.type);
    // Numbers are parsed as doubles; without the cast to_string would give "2048.000000".
    EXPECT_EQ(std::to_string(static_cast<long>(j["bits"].number)), t.bits);
    EXPECT_EQ(j["algorithm_name"].text, t.algorithm);
    // Ties the numeric field to the name, so the two JSON fields cannot disagree unnoticed.
    EXPECT_EQ(std::string(algorithm_text(static_cast<int>(j["algorithm"].number))), t.algorithm);
    EXPECT_EQ(date_column(j["created"]), t.created);
    // Revocation replaces the expiry date in the text, while JSON keeps them as separate fields.
    // The word is nine characters in a ten-wide column, hence the trim.
    EXPECT_EQ(j["revoked"].boolean ? "*REVOKED*" : date_column(j["expires"]), trim(t.expires));
    EXPECT_EQ(use_word(j["usage"]), t.use);
    if (j["created"].kind != JsonValue::kNull) {
      EXPECT_GT(j["created_seconds"].number, 0);
      EXPECT_EQ(j["created"].text.size(), 20u);  // YYYY-MM-DDTHH:MM:SSZ
    }
    if (!t.trust.empty()) {
      EXPECT_EQ(j["owner_trust_name"].text, t.trust);
    }

    const auto& subs = j["subkeys"].items;
    ASSERT_EQ(subs.size(), t.subkeys.size());
    for (size_t s = 0; s < subs.size(); ++s) {
      EXPECT_EQ(subs[s]["key_id"].text.substr(8), t.subkeys[s].id);
      EXPECT_EQ(std::to_string(static_cast<long>(subs[s]["bits"].number)), t.subkeys[s].bits);
      EXPECT_EQ(date_column(subs[s]["created"]), t.subkeys[s].created);
      if (!j["revoked"].boolean) {
        EXPECT_EQ(subs[s]["revoked"].boolean ? "*REVOKED*" : date_column(subs[s]["expires"]), trim(t.subkeys[s].expires));
      }
      if (!t.subkeys[s].fingerprint.empty()) {
        EXPECT_EQ(subs[s]["fingerprint"].text, t.subkeys[s].fingerprint);
      }
    }

    const auto& uids = j["user_ids"].items;
    // JSON gives an empty array where the text prints a placeholder line, which the reader stored
    // as a single user ID.
    if (uids.empty()) {
      ASSERT_EQ(t.uids.size(), 1u);
      EXPECT_EQ(t.uids[0].text, "*** This key is unnamed ***");
      continue;
    }
    ASSERT_EQ(uids.size(), t.uids.size());
    for (size_t u = 0; u < uids.size(); ++u) {
      // The text listing escapes some bytes of a user ID, so the JSON bytes go through the same
      // print_user_id before they are compared.
      std::string shown;
      (void)print_user_id(shown, user_id_bytes(uids[u]));
      if (uids[u]["revoked"].boolean) shown += "  *REVOKED*";
      EXPECT_EQ(shown, t.uids[u].text);
      if (!t.uids[u].validity.empty()) {
        EXPECT_EQ(uids[u]["validity_name"].text, t.uids[u].validity);
      }
      const auto& certs = uids[u]["certifications"].items;
      if (!checks && t.uids[u].sigs.empty()) continue;  // -l shows no signatures
      ASSERT_EQ(certs.size(), t.uids[u].sigs.size()) << t.uids[u].text;
      for (size_t c = 0; c < certs.size(); ++c) {
        const TextSig& ts = t.uids[u].sigs[c];
        const JsonValue& jc = certs[c];
        EXPECT_EQ(jc["signer"].text.substr(8), ts.signer);
        EXPECT_EQ(date_column(jc["created"]), ts.date);
        const std::string kind = jc["revoked"].boolean ? "ret" : jc["by_own_key"].boolean ? "SIG" : "sig";
        EXPECT_EQ(kind, ts.kind);
        EXPECT_EQ(mark_of(jc, checks), ts.mark) << jc["check"].text;
        // The status repeats the check result except that revocation overrides it, so a good but
        // revoked certification has check "good" and status "revoked".
        EXPECT_EQ(jc["status"].text, jc["revoked"].boolean ? "revoked" : jc["check"].text);
        const double type = jc["type"].number;
        // These are the four OpenPGP certification types. A revoked certification must still give
        // its own type, not 0x30, the type of the revocation.
        EXPECT_TRUE(type >= 0x10 && type <= 0x13) << type;
        // A missing member reads as null, so this also proves that the field is present.
        EXPECT_EQ(jc["digest"].kind, JsonValue::kNumber);
      }
    }
  }
}

std::vector<std::string> fixture_rings() {
  std::vector<std::string> rings;
  // The directory iterator does not descend, so the nested directory is named separately. Its
  // order is unspecified, which is why the result is sorted.
  for (const char* dir : {"frontend", "keydb", "keydb/real"}) {
    for (const auto& e : fs::directory_iterator(fs::path(OWL_TEST_DATA_DIR) / dir)) {
      if (e.path().extension() == ".pkr") rings.push_back(std::string(dir) + "/" + e.path().filename().string());
    }
  }
  std::sort(rings.begin(), rings.end());
  return rings;
}

TEST(JsonListing, SaysWhatTheTextListingSaysOnEveryFixture) {
  const std::vector<std::string> rings = fixture_rings();
  // Keeps the test from passing on an empty or misplaced data directory, where the loop would
  // compare nothing.
  ASSERT_GT(rings.size(), 10u);
  for (const std::string& ring : rings) {
    // With a secret keyring beside the rings that hold its public key: "sec" lines,
    // "SIG" certifications, and the trust of one's own key.
    const bool has_alice = ring.ends_with("all-public.pkr") || ring.ends_with("all-public-trusted.pkr");
    for (bool with_secret : {false, true}) {
      if (with_secret && !has_alice) continue;
      // Each case gets its own home, because a run stores trust and check results in the keyring
      // and would affect the next case.
      OwlkHome home;
      home.put(ring, "pubring.pkr");
      if (with_secret) home.put("frontend/alice-secret-clear.skr", "secring.skr");
      const std::string where = ring + (with_secret ? " with a secret" : "");
      // The check report first: it stores what it verified, which the lists then show.
      OwlkRun checked = home.run({"-c"});
      OwlkRun checked_json = home.run({"-c", "+format=json"});
      ASSERT_EQ(checked.status, 0) << where << checked.err;
      ASSERT_EQ(checked_json.status, 0) << where << checked_json.err;
      compare(read_text_listing(checked.out), read_json_lines(checked_json.out), true, where + " -c");
      OwlkRun listed = home.run({"-ll"});
      OwlkRun listed_json = home.run({"-ll", "+format=json"});
      compare(read_text_listing(listed.out), read_json_lines(listed_json.out), false, where + " -ll");
      // -l gives the same objects as -ll.
      EXPECT_EQ(home.run({"-l", "--format=json"}).out, listed_json.out) << where;
    }
  }
}

// Walks objects and arrays to the bottom and flattens the names into one set; a name used at
// several levels counts once.
void collect_names(const JsonValue& v, std::set<std::string>& names) {
  for (const auto& [name, member] : v.members) {
    names.insert(name);
    collect_names(member, names);
  }
  for (const JsonValue& item : v.items) collect_names(item, names);
}

// Every field the listing writes is described in the manual page.
TEST(JsonListing, EveryFieldIsInTheManualPage) {
  OwlkHome home;
  home.put_all({"frontend/all-public-trusted.pkr", "frontend/escaped-uid.pkr", "frontend/ecdsa-p384-real.pkr"},
               "pubring.pkr");
  home.put("frontend/alice-secret-clear.skr", "secring.skr");
  {
    // A key whose user ID is Latin-1, as old keys have them: not UTF-8.
    test::Bytes n(64, 0xC5);
    // The high bit of the first byte is set, so the 64 bytes make a full 512-bit modulus, and the
    // last byte makes it odd.
    n[0] = 0xE1;
    n[63] = 0x0B;
    // Tag 6 is a public key packet and tag 13 below a user ID, which must follow its key.
    test::Bytes ring = test::packet(6, test::rsa_key_body(4, 1514800000u, n, {0x01, 0x00, 0x01}));
    const std::string uid = "J\xFCrgen <juergen@example.org>";
    test::append(ring, test::packet(13, test::Bytes(uid.begin(), uid.end())));
    // Append mode keeps the fixtures already in the ring. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, before the program reads the file.
    std::ofstream(home.dir() / "pubring.pkr", std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(ring.data()), static_cast<std::streamsize>(ring.size()));
  }
  std::set<std::string> names;
  for (const JsonValue& key : read_json_lines(home.run({"-c", "+format=json"}).out)) collect_names(key, names);
  // Without this, a listing that lost the added key would pass with the field never looked up in
  // the manual.
  EXPECT_TRUE(names.count("text_hex")) << "a fixture with a user ID that is not UTF-8";
  std::ifstream in(fs::path(OWL_TEST_DATA_DIR).parent_path().parent_path() / "man" / "owlk.1");
  std::stringstream page;
  page << in.rdbuf();
  const std::string text = page.str();
  const size_t from = text.find("\n.SH THE JSON LISTING\n");
  ASSERT_NE(from, std::string::npos);
  // The search for the next heading starts one character on so that it does not find this one
  // again. If this is the last section, find returns npos and substr stops at the end of the text.
  const std::string section = text.substr(from, text.find("\n.SH ", from + 1) - from);
  for (const std::string& name : names) {
    EXPECT_NE(section.find(name), std::string::npos) << name << " is not described";
  }
}

TEST(JsonListing, StringsAreValidJsonAndUtf8) {
  const struct {
    std::string bytes;
    std::string json;
    bool valid;
  } cases[] = {
      {"Ann <ann@example.org>", "\"Ann <ann@example.org>\"", true},
      {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\"", true},
      {"tab\there\nnew\x01\x7F", "\"tab\\u0009here\\u000Anew\\u0001\\u007F\"", true},
      {"J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x94\x91", "\"J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x94\x91\"", true},
      {"J\xFCrgen", "\"J\xEF\xBF\xBDrgen\"", false},                // Latin-1, not UTF-8
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", false},          // an overlong form
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", false},  // a surrogate
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", false},          // cut short
      {std::string("nul\0x", 5), "\"nul\\u0000x\"", true},
  };
  for (const auto& c : cases) {
    std::string out;
    const bool valid =
        append_json_string(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    EXPECT_EQ(out, c.json);
    EXPECT_EQ(valid, c.valid) << c.json;
    // Even the output for invalid input must be a JSON string that the strict reader accepts.
    auto parsed = testing::parse_json(out);
    ASSERT_TRUE(parsed.has_value()) << out;
    EXPECT_EQ(parsed->kind, JsonValue::kString);
  }
}

TEST(JsonListing, FormatSettingAndItsMistakes) {
  OwlkHome home;
  home.put("frontend/all-public.pkr", "pubring.pkr");
  // The format name is matched without regard to case.
  OwlkRun r = home.run({"-l", "dave", "+format=JSON"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto dave = testing::parse_json(r.out.substr(0, r.out.find('\n')));
  ASSERT_TRUE(dave.has_value()) << r.out;
  EXPECT_EQ((*dave)["fingerprint"].text, "B4ED373990F46EFDA48EF6D411A847CD08E92B33");
  EXPECT_TRUE((*dave)["created"].text.starts_with("2018-01-11T")) << (*dave)["created"].text;
  EXPECT_EQ((*dave)["user_ids"][0]["text"].text, "Dave Example <dave@example.org>");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_EQ(r.out.find("matching key"), std::string::npos);  // nothing but the objects
  // A selection that matches nothing is told by the status alone; an object or a count line would
  // break a reader of the output.
  r = home.run({"-l", "nobody", "+format=json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty()) << r.out;
  r = home.run({"-l", "+format=xml"});
  EXPECT_EQ(r.status, 253);
  EXPECT_NE(r.err.find("The format \"xml\" is not known"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
  // Text is the default, so naming it must change nothing.
  EXPECT_EQ(home.run({"-l", "+format=text"}).out, home.run({"-l"}).out);
}

}  // namespace
}  // namespace owl
