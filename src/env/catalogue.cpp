#include "env/catalogue.h"

#include <cstdio>
#include <memory>
#include <new>

#include "env/bounded_read.h"
#include "env/env.h"
#include "env/errors.h"
#include "env/msg_format.h"

namespace owl {

namespace {

constexpr std::string_view kBuiltinText = R"(#This file contains the strings used by OWL.

[DIFFERENT_EXES]
us=\
OWL is now invoked from different executables for different operations:\n\n\
owle    Encrypt (including Encrypt/Sign)\n\
owls    Sign\n\
owlv    Verify/Decrypt\n\
owlk    Key management\n\
owlo    OWL 2.6.2 command-line simulator (not yet implemented)\n\n\
See each application's respective man page or the general OWL documentation\n\
for more information.\n
)";

std::unique_ptr<Catalogue> g_catalogue;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits the text into physical lines; a CR before the LF is dropped as text-mode reading
// would. `pos` advances past the line break.
bool next_physical_line(std::string_view text, size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  size_t end = text.find('\n', pos);
  size_t next = end == std::string_view::npos ? text.size() : end + 1;
  if (end == std::string_view::npos) end = text.size();
  line = text.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
  pos = next;
  return true;
}

// A line that ends in a backslash and optional blanks asks to be continued: returns the
// line without them.
bool continues(std::string_view line, std::string_view& head) {
  size_t n = line.size();
  while (n > 0 && is_blank(line[n - 1])) --n;
  if (n == 0 || line[n - 1] != '\\') return false;
  head = line.substr(0, n - 1);
  return true;
}

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' || i + 1 == s.size()) {
      out += c;  // also a backslash at the very end, which stays
      continue;
    }
    char e = s[++i];
    if (e >= '0' && e <= '7') {
      unsigned v = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '7') v = (v * 8 + static_cast<unsigned>(s[i++] - '0')) & 0xFF;
      --i;
      out += static_cast<char>(v);
    } else if (e == 'a') {
      out += '\a';
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 'r') {
      out += '\r';
    } else if (e == 't') {
      out += '\t';
    } else if (e == '\n') {
      // removed together with its backslash
    } else {
      out += e;
    }
  }
  return out;
}

void parse_logical_line(std::string_view raw, Catalogue& cat) {
  size_t b = 0;
  while (b < raw.size() && is_space(raw[b])) ++b;
  size_t e = raw.size();
  while (e > b && is_space(raw[e - 1])) --e;
  if (b == e) return;
  std::string line = unescape(raw.substr(b, e - b));
  if (line.empty()) return;
  auto& sections = cat.sections();
  if (line[0] == '[') {
    // A header without "]" names its section by the rest of the line.
    size_t close = line.find(']', 1);
    std::string_view name = std::string_view(line).substr(1, close == std::string::npos ? std::string::npos : close - 1);
    sections.push_back(CatalogueSection{std::string(name), {}});
    return;
  }
  if (sections.empty()) return;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return;
  std::string_view key = trim_blanks(std::string_view(line).substr(0, eq));
  std::string_view text = std::string_view(line).substr(eq + 1);
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  sections.back().entries.push_back(CatalogueEntry{std::string(key), std::string(text)});
}

// A language file is a few tens of kilobytes. Anything far larger (a device such as
// /dev/zero named by mistake) is not read to its end, which might never come.
constexpr size_t kMaxCatalogueFile = size_t{16} << 20;

int32_t read_file(const char* path, std::string& out) {
  return read_bounded_file(path, kMaxCatalogueFile, out) == BoundedRead::kWhole ? 0 : OWLERR_NO_FILE;
}

}  // namespace

int32_t Catalogue::lookup(std::string_view identifier, std::string_view language, std::string& out) const {
  for (const CatalogueSection& section : sections_) {
    if (section.name != identifier) continue;
    for (const CatalogueEntry& entry : section.entries) {
      if (entry.key != language) continue;
      try {
        out = entry.text;
      } catch (const std::bad_alloc&) {
        return OWLERR_NOMEM;
      }
      return 0;
    }
    return OWLERR_STRING_NOT_IN_LANGUAGE;
  }
  return OWLERR_STRING_NOT_FOUND;
}

int32_t catalogue_parse(std::string_view text, Catalogue& out) {
  out.sections().clear();
  try {
    size_t pos = 0;
    std::string_view line;
    std::string logical;
    while (next_physical_line(text, pos, line)) {
      logical.clear();
      std::string_view head;
      // Join while the line asks for it and the next line does not begin with a blank.
      while (continues(line, head) && pos < text.size() && !is_blank(text[pos])) {
        logical += head;
        if (!next_physical_line(text, pos, line)) break;
      }
      logical += line;
      parse_logical_line(logical, out);
    }
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
  return 0;
}

std::string_view catalogue_builtin_text() { return kBuiltinText; }

int32_t catalogue_load_text(std::string_view text) {
  try {
    auto cat = std::make_unique<Catalogue>();
    int32_t rc = catalogue_parse(text, *cat);
    g_catalogue = std::move(cat);
    return rc;
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
}

namespace {

// The fallback chain after the configured file: the compiled-in catalogue, then the
// built-in text.
int32_t load_fallback() {
  int32_t rc = catalogue_load_text(catalogue_shipped_text());
  if (rc == 0) return 0;
  return catalogue_load_text(catalogue_builtin_text());
}

}  // namespace

int32_t catalogue_load_file(const char* languagefile) {
  if (languagefile == nullptr) {
    std::fputs("Unable to find language file in your configuration file.\n", stderr);
    return load_fallback();
  }
  std::string contents;
  int32_t rc;
  try {
    rc = read_file(languagefile, contents);
  } catch (const std::bad_alloc&) {
    rc = OWLERR_NOMEM;
  }
  if (rc != 0) return load_fallback();
  // A readable file is used: whatever parsing made of it, loading succeeded. Its entries
  // are checked against the compiled-in texts, so that a text never asks its callers for
  // arguments they do not pass.
  try {
    auto cat = std::make_unique<Catalogue>();
    (void)catalogue_parse(contents, *cat);
    Catalogue shipped;
    if (catalogue_parse(catalogue_shipped_text(), shipped) == 0) (void)catalogue_check_directives(*cat, shipped);
    g_catalogue = std::move(cat);
  } catch (const std::bad_alloc&) {
    return load_fallback();
  }
  return 0;
}

size_t catalogue_check_directives(Catalogue& cat, const Catalogue& reference) {
  size_t replaced = 0;
  std::string got;
  std::string want;
  for (CatalogueSection& section : cat.sections()) {
    const CatalogueSection* ref = nullptr;
    for (const CatalogueSection& r : reference.sections()) {
      if (r.name == section.name) {
        ref = &r;
        break;
      }
    }
    if (ref == nullptr || ref->entries.empty()) continue;  // never printed by the program
    for (CatalogueEntry& entry : section.entries) {
      // The reference entry of the same language, else the one every lookup uses.
      const CatalogueEntry* same = nullptr;
      const CatalogueEntry* us = nullptr;
      for (const CatalogueEntry& r : ref->entries) {
        if (same == nullptr && r.key == entry.key) same = &r;
        if (us == nullptr && r.key == kCatalogueLanguage) us = &r;
      }
      const CatalogueEntry* match = same != nullptr ? same : us != nullptr ? us : &ref->entries.front();
      if (!format_signature(match->text, want)) continue;
      if (format_signature(entry.text, got) && got == want) continue;
      entry.text = match->text;
      ++replaced;
    }
  }
  return replaced;
}

int32_t catalogue_load(const Env* env) {
  return catalogue_load_file(env != nullptr ? env_get_string(env, ENV_LANGUAGEFILE) : nullptr);
}

int32_t catalogue_lookup(std::string_view identifier, std::string_view language, std::string& out) {
  if (!g_catalogue) return OWLERR_STRING_NOT_FOUND;
  return g_catalogue->lookup(identifier, language, out);
}

void catalogue_release() { g_catalogue.reset(); }

}  // namespace owl
