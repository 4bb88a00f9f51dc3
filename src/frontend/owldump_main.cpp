// owldump FILE...: reads keyring files into one pool, in order, and prints what the
// reader made of them: each object in tree order, every trouble record, and a summary
// line per file. A diagnostic for users and a black-box view of the keyring reader.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "env/errors.h"
#include "env/shown_text.h"
#include "keydb/byte_source.h"
#include "keydb/file_lock.h"
#include "keydb/ring_pool.h"
#include "keydb/ring_reader.h"

namespace owl {
namespace {

constexpr const char* kUsage =
    "Usage: owldump [--trusted] FILE...\n"
    "Reads keyring files into one key pool, in order, and prints each object, every\n"
    "trouble found and a summary per file. Trust packets are ignored unless --trusted.\n"
    "See the manual page: man owldump\n";

// Two upper-case digits a byte, high half first, so the eight bytes give sixteen characters.
std::string hex_id(const std::array<uint8_t, 8>& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : id) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// If the conversion fails, the plain number of seconds stands in for the date, so the output line
// still has a value in that place.
std::string utc_time(uint32_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (gmtime_r(&tt, &tm) == nullptr) return std::to_string(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The user-ID escapes of the key listings: printable ASCII as it is (backslash and the
// quote escaped), the C escapes for the usual control bytes, octal for every other byte
// (three digits when a decimal digit follows, so the escape stays unambiguous).
std::string escape_user_id(std::span<const uint8_t> bytes, char quote) {
  std::string s(1, quote);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t b = bytes[i];
    if (b >= 0x20 && b <= 0x7E) {
      if (b == '\\' || b == static_cast<uint8_t>(quote)) s += '\\';
      s += static_cast<char>(b);
      continue;
    }
    const char* named = nullptr;
    switch (b) {
      case 7: named = "\\a"; break;
      case 8: named = "\\b"; break;
      case 12: named = "\\f"; break;
      case 10: named = "\\n"; break;
      case 13: named = "\\r"; break;
      case 9: named = "\\t"; break;
      case 11: named = "\\v"; break;
      default: break;
    }
    if (named != nullptr) {
      s += named;
      continue;
    }
    // Byte 1 before the character '7' becomes "\0017", while before 'x' it becomes "\1x". Without
    // the padding the first would read "\17", which is the escape of a single other byte.
    const bool digit_follows = i + 1 < bytes.size() && bytes[i + 1] >= '0' && bytes[i + 1] <= '9';
    // The longest escape is a backslash and three digits, five bytes with the terminator.
    char buf[8];
    std::snprintf(buf, sizeof buf, digit_follows ? "\\%03o" : "\\%o", b);
    s += buf;
  }
  s += quote;
  return s;
}

// Totals for one file: run() makes a new Dumper for each file, so they start at zero every time.
struct Counts {
  size_t keys = 0, subkeys = 0, names = 0, attributes = 0, sigs = 0, secrets = 0, unknown = 0;
};

// Prints the part of the shared pool that belongs to one file. It borrows the pool and the file,
// which must outlive it, and its counts only grow, so one instance serves one dump() call.
class Dumper {
 public:
  Dumper(RingPool& pool, RingFile* file) : pool_(pool), file_(file) {}

  // Prints one line for the object and then recurses into its children in list order. level must
  // be at least 1, because the indent 2 * (level - 1) is cast to an unsigned size: level 1 gives
  // no blanks, level 2 two and level 3 four.
  void dump_object(RingObject* o, int level) {
    std::string line(static_cast<size_t>(2 * (level - 1)), ' ');
    // Holds only pieces of bounded length, such as numbers, hex IDs and times. A user ID can be
    // longer, so it is appended to the string directly.
    char buf[160];
    if (o->is_key()) {
      const RingKey* k = as_key(o);
      o->is_top_key() ? ++counts_.keys : ++counts_.subkeys;
      std::snprintf(buf, sizeof buf, "%s alg %u bits %u keyid %s created %s validity %u trust 0x%02X%s",
                    o->is_top_key() ? "key" : "subkey", k->pkalg, k->bits, hex_id(k->keyid).c_str(),
                    utc_time(k->created).c_str(), k->validity, k->trust, k->bad_parse() ? " unparsed" : "");
      line += buf;
    } else if (o->is_secret()) {
      ++counts_.secrets;
      std::snprintf(buf, sizeof buf, "secret crc %08X", as_secret(o)->crc);
      line += buf;
    } else if (o->is_attribute()) {
      // Its body (a picture, usually) is not text: only its size is shown.
      ++counts_.attributes;
      // Attributes are read through the same record type as user IDs, so their test must stay
      // ahead of the one for names.
      std::snprintf(buf, sizeof buf, "user attribute length %u", as_name(o)->length);
      line += buf;
    } else if (o->is_name()) {
      ++counts_.names;
      line += "userid ";
      // A body that cannot be fetched does not end the dump: the line shows the error's identifier
      // instead, the name is still counted, and its children still follow.
      auto body = pool_.fetch(o);
      if (body.ok()) {
        // Escaping turns a line feed in the user ID into "\n", which keeps each object on one
        // output line.
        line += escape_user_id(*body, '"');
      } else {
        const char* id = error_identifier(body.code());
        line += std::string("(unreadable: ") + (id ? id : "?") + ")";
      }
    } else if (o->is_sig()) {
      ++counts_.sigs;
      const RingSig* s = as_sig(o);
      std::snprintf(buf, sizeof buf, "signature type 0x%02X version %u signer %s hash %u created %s%s", s->type,
                    s->version, hex_id(s->signer()->keyid).c_str(), s->hashalg, utc_time(s->created).c_str(),
                    s->bad_parse() ? " unparsed" : "");
      line += buf;
    } else {
      ++counts_.unknown;
      std::snprintf(buf, sizeof buf, "unknown tag 0x%02X crc %08X", as_unknown(o)->tag, as_unknown(o)->crc);
      line += buf;
    }
    // The text goes through "%s" because a user ID may hold percent signs.
    std::printf("%s\n", line.c_str());
    for (RingObject* c = o->first_child(); c != nullptr; c = c->next) {
      // The pool is shared by the files read so far, so a key may have children that are not
      // members of this one. Such a child is skipped together with everything below it.
      if (file_->is_member(c)) dump_object(c, level + 1);
    }
  }

  // Prints the objects, then the troubles, then the summary, which has to come last because
  // dump_object() fills the counts on the way.
  void dump() {
    // Top-level keys in the order of their packets in this file.
    std::vector<std::pair<int64_t, RingKey*>> keys;
    for (RingKey* k = pool_.keys(); k != nullptr; k = as_key(k->next)) {
      int64_t pos = 0;
      if (!file_->is_member(k)) continue;
      // A key without a position in this file sorts behind those that have one. With positions
      // 300, none and 0 the order becomes 0, 300, none; the stable sort leaves equal positions in
      // pool order.
      if (!pool_.position(k, file_->slot(), &pos)) pos = INT64_MAX;
      keys.emplace_back(pos, k);
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [pos, k] : keys) dump_object(k, 1);
    size_t troubles = 0;
    for (const RingTrouble* t = file_->troubles(); t != nullptr; t = t->next) {
      const char* id = error_identifier(t->code);
      std::printf("trouble %s at %lld number %u\n", id != nullptr ? id : "?", static_cast<long long>(t->position),
                  t->number);
      ++troubles;
    }
    std::printf(
        "keys %zu subkeys %zu userids %zu attributes %zu signatures %zu secrets %zu unknown %zu troubles %zu\n",
        counts_.keys, counts_.subkeys, counts_.names, counts_.attributes, counts_.sigs, counts_.secrets,
        counts_.unknown, troubles);
  }

 private:
  RingPool& pool_;
  RingFile* file_;
  Counts counts_;
};

// A file name or an argument as the messages show it: no byte of it drives the terminal.
std::string shown(const char* text) {
  std::string out;
  append_shown_text(out, text, user_ids_in_utf8(nullptr));
  return out;
}

int run(int argc, char** argv) {
  bool trusted = false;
  std::vector<const char*> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && a == "--trusted") {
      trusted = true;
    } else if (!options_done && (a == "--help" || a == "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "owldump: unknown option %s\n%s", shown(argv[i]).c_str(), kUsage);
      return 2;
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  RingPool pool;
  // The streams stay open as long as the pool: user IDs are re-read from them.
  std::vector<std::unique_ptr<FileByteSource>> sources;
  // Read-only, as a listing reads: the keyring's shared lock when it is free (never made,
  // never waited for), so that no writer replaces the file while it is read.
  std::vector<std::shared_ptr<FileLock>> locks;
  int status = 0;
  for (const char* name : files) {
    auto lock = lock_keyring(pool.context(), name, false);
    if (lock.ok() && *lock) locks.push_back(std::move(*lock));
    auto src = FileByteSource::open(name);
    if (src == nullptr) {
      const int err = errno;
      std::fprintf(stderr, "owldump: cannot open %s: %s\n", shown(name).c_str(), std::strerror(err));
      status = 1;
      continue;
    }
    int32_t rc = 0;
    RingFile* f = open_ring_file(pool, src.get(), trusted, &rc);
    std::printf("file %s\n", shown(name).c_str());
    if (f == nullptr) {
      const char* id = error_identifier(rc);
      std::fprintf(stderr, "owldump: cannot read %s: %s (%s)\n", shown(name).c_str(), error_text(rc),
                   id != nullptr ? id : "?");
      std::printf("not read: %s\n", id != nullptr ? id : "?");
      status = 1;
      continue;
    }
    Dumper(pool, f).dump();
    if (f->incomplete()) {
      const char* id = error_identifier(rc);
      std::printf("incomplete: reading stopped early (%s); the objects after that point were not read\n",
                  id != nullptr ? id : "?");
    }
    sources.push_back(std::move(src));
  }
  return status;
}

}  // namespace
}  // namespace owl

// Running out of memory anywhere in run() ends here with a message and status 1 instead of an
// uncaught exception.
int main(int argc, char** argv) {
  try {
    return owl::run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "owldump: %s\n", owl::error_text(owl::OWLERR_NOMEM));
    return 1;
  }
}
