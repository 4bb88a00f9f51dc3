// Language files are outside input: parse one, then format every text it holds with a
// few arguments of each type, as the printers would.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "env/catalogue.h"
#include "env/msg_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace owl;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Catalogue cat;
  if (catalogue_parse(text, cat) != 0) return 0;
  const MsgArg args[] = {MsgArg("user <u@example.org>"), MsgArg(-42), MsgArg(7u), MsgArg('Y'),
                         MsgArg(std::string_view("counted", 3))};
  for (const CatalogueSection& section : cat.sections()) {
    std::string found;
    if (cat.lookup(section.name, "us", found) != 0) continue;
    std::string out, sig;
    for (size_t n = 0; n <= std::size(args); ++n) {
      bool ok = format_message(found, std::span<const MsgArg>(args, n), out);
      if (!ok && out != found) __builtin_trap();  // a refused text is given back unchanged
    }
    (void)format_signature(found, sig);
  }
  return 0;
}
