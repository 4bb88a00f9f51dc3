#include "env/output.h"

#include <cerrno>
#include <new>
#include <string>

#include "env/catalogue.h"
#include "env/errors.h"

namespace owl {

namespace {

std::array<std::FILE*, kOutputLevels> g_streams{};
bool g_shown_utf8 = false;

ArgText shown_args() { return g_shown_utf8 ? ArgText::kShownUtf8 : ArgText::kShown; }

void write_text(std::FILE* stream, std::string_view text) { (void)output_write_all(stream, text.data(), text.size()); }

}  // namespace

bool output_write_all(std::FILE* stream, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const size_t n = std::fwrite(p, 1, size, stream);
    // fwrite may take only part of the data; moving on by that count keeps a retry from writing
    // bytes twice.
    p += n;
    size -= n;
    if (size == 0) break;
    // errno is consulted only when the stream reports an error, since a leftover EINTR could
    // otherwise cause a retry.
    if (!std::ferror(stream) || errno != EINTR) return false;
    // The error flag stays set until cleared and would spoil the test after the next short write.
    std::clearerr(stream);
  }
  while (std::fflush(stream) != 0) {
    if (errno != EINTR) return false;
    std::clearerr(stream);
  }
  return true;
}

void output_set_streams() {
  g_streams[OUT_PRI] = stdout;
  for (int level = OUT_INF; level < kOutputLevels; ++level) g_streams[level] = stderr;
}

void output_set_stream(int level, std::FILE* stream) {
  if (level >= 0 && level < kOutputLevels) g_streams[level] = stream;
}

void output_set_shown_utf8(bool utf8) { g_shown_utf8 = utf8; }
bool output_shown_utf8() { return g_shown_utf8; }

std::FILE* output_stream(int level) { return (level >= 0 && level < kOutputLevels) ? g_streams[level] : nullptr; }

int32_t print_msg_args(int level, int /*verbosity*/, int /*prefix*/, std::string_view identifier, MsgArgs args) {
  std::FILE* stream = output_stream(level);
  try {
    std::string text;
    int32_t rc = catalogue_lookup(identifier, kCatalogueLanguage, text);
    if (rc == OWLERR_STRING_NOT_FOUND) {
      if (stream != nullptr) write_text(stream, format_text("Error!  Unable to load string %s.\n", identifier));
      return rc;
    }
    if (rc == OWLERR_STRING_NOT_IN_LANGUAGE) {
      if (stream != nullptr)
        write_text(stream, format_text("The string %s is not defined in the language %s.\n", identifier,
                                       kCatalogueLanguage));
      return rc;
    }
    if (rc != 0) return rc;
    if (stream == nullptr) return 0;
    std::string out;
    (void)format_message(text, args, out, shown_args());
    write_text(stream, out);
    return 0;
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
}

int32_t print_fmt_args(int level, int /*verbosity*/, int /*prefix*/, std::string_view format, MsgArgs args) {
  std::FILE* stream = output_stream(level);
  if (stream == nullptr) return 0;
  try {
    std::string out;
    (void)format_message(format, args, out, shown_args());
    write_text(stream, out);
    return 0;
  } catch (const std::bad_alloc&) {
    return OWLERR_NOMEM;
  }
}

void print_bytes(int level, std::span<const uint8_t> data) {
  std::FILE* stream = output_stream(level);
  if (stream == nullptr) return;
  (void)output_write_all(stream, data.data(), data.size());
}

void print_bytes(int level, std::string_view data) {
  print_bytes(level, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace owl
