// The message catalogue: user-facing texts by message identifier and language.
//
// File format (plain text, one logical line at a time):
//   - a backslash, optional blanks and a line break join a line with the next one when
//     that line does not begin with a blank;
//   - blank lines and leading white space are skipped, trailing white space removed;
//   - escapes: backslash + octal digits, \a \n \r \t, backslash + any other character
//     gives that character; a backslash at the very end stays;
//   - "[NAME]" opens a section; "key = text" inside a section is an entry (the key is
//     trimmed, the text is everything after "=", and loses one pair of enclosing double
//     quotes); other lines, such as "#" comments, are ignored.
// Lookup takes the first section of a name and, in it, the first entry of a language.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace owl {

struct Env;

/// The language code every lookup of this program uses.
inline constexpr std::string_view kCatalogueLanguage = "us";

struct CatalogueEntry {
  std::string key;
  std::string text;
};

struct CatalogueSection {
  std::string name;
  std::vector<CatalogueEntry> entries;
};

class Catalogue {
 public:
  /// 0 and a copy of the text; OWLERR_STRING_NOT_FOUND when no section has that name,
  /// OWLERR_STRING_NOT_IN_LANGUAGE when its first section has no entry for the language,
  /// OWLERR_NOMEM when the copy cannot be made. Names and keys are compared exactly.
  [[nodiscard]] int32_t lookup(std::string_view identifier, std::string_view language, std::string& out) const;

  const std::vector<CatalogueSection>& sections() const { return sections_; }
  std::vector<CatalogueSection>& sections() { return sections_; }

 private:
  std::vector<CatalogueSection> sections_;
};

/// Builds a catalogue from a text into `out` (replacing its contents). 0, or
/// OWLERR_NOMEM when memory runs out (parsing stops there; `out` keeps what was parsed).
[[nodiscard]] int32_t catalogue_parse(std::string_view text, Catalogue& out);

/// The small built-in catalogue (only DIFFERENT_EXES), the last resort.
std::string_view catalogue_builtin_text();

/// The catalogue shipped with the program (data/lang50.txt), compiled in.
std::string_view catalogue_shipped_text();

/// Checks the entries of `cat` against `reference` (the compiled-in catalogue): an entry
/// whose printf directives (format_signature) differ from those of the reference text for
/// its identifier (the entry of the same language, else the "us" one), or cannot be read,
/// is replaced by that reference text. Sections the reference does not have are left as
/// they are. Returns the number of entries replaced.
size_t catalogue_check_directives(Catalogue& cat, const Catalogue& reference);

/// Loads the global catalogue from the file `languagefile` (nullptr: the setting is
/// absent). With no setting, prints "Unable to find language file in your configuration
/// file.\n" to standard error and uses the compiled-in catalogue. A file that can be read
/// is parsed, its entries checked against the compiled-in texts
/// (catalogue_check_directives), and used; the result is 0. A file that cannot be read, or that
/// holds more than 16 MiB (far beyond any language file), falls back, silently, to the
/// compiled-in catalogue and, should that fail, to the built-in text; the result is then
/// that of parsing the fallback.
[[nodiscard]] int32_t catalogue_load_file(const char* languagefile);

/// As above with the string option `languagefile` of the Env (the application Env).
[[nodiscard]] int32_t catalogue_load(const Env* env);

/// Replaces the global catalogue by parsing `text` (the fallback path without a file).
[[nodiscard]] int32_t catalogue_load_text(std::string_view text);

/// Looks an identifier up in the global catalogue (OWLERR_STRING_NOT_FOUND when none is
/// loaded).
[[nodiscard]] int32_t catalogue_lookup(std::string_view identifier, std::string_view language, std::string& out);

/// Releases the global catalogue.
void catalogue_release();

}  // namespace owl
