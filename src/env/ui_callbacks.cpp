#include "env/ui_callbacks.h"

#include <cinttypes>
#include <cstring>

#include "env/errors.h"

namespace owl {

namespace {

constexpr int32_t kCommitPass = 0x0103;
constexpr int32_t kCommitNest = 0x0105;

bool is_text(const ArgDescriptor& a) {
  return (a.type == MSGARG_TEXT || a.type == MSGARG_COUNTED) && a.text != nullptr;
}
bool is_number(const ArgDescriptor& a) { return a.type == MSGARG_INT || a.type == MSGARG_UINT; }

// Prints a text descriptor the way "%.*s" would: a counted text stops at its count or at a
// terminator inside it, whichever comes first.
void put_text(std::FILE* out, const ArgDescriptor& a) {
  size_t n;
  if (a.type == MSGARG_COUNTED) {
    const void* nul = std::memchr(a.text, '\0', a.length);
    n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - a.text) : a.length;
  } else {
    n = std::strlen(a.text);
  }
  std::fwrite(a.text, 1, n, out);
}

// The length of the conversion directive that starts just after a "%": flags, width,
// precision, length modifier and the conversion character. 0 when the text ends first.
size_t directive_length(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && std::strchr("-+ #0", rest[i]) != nullptr) ++i;
  if (i < rest.size() && rest[i] == '*') {
    ++i;
  } else {
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  }
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    if (i < rest.size() && rest[i] == '*') {
      ++i;
    } else {
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    }
  }
  while (i < rest.size() && std::strchr("hlLqjzt", rest[i]) != nullptr) ++i;
  if (i >= rest.size()) return 0;
  return i + 1;
}

}  // namespace

void ui_format_message(std::FILE* out, std::string_view format,
                       std::span<const ArgDescriptor> args) {
  size_t next = 0;  // the next descriptor to consume
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) pct = format.size();
    std::fwrite(format.data() + i, 1, pct - i, out);
    if (pct >= format.size()) break;
    std::string_view rest = format.substr(pct + 1);
    if (rest.empty()) {
      std::fputc('%', out);
      break;
    }
    if (rest[0] == '%') {
      std::fputc('%', out);
      i = pct + 2;
      continue;
    }
    size_t len = directive_length(rest);
    if (len == 0) break;  // an unfinished directive at the end prints nothing
    std::string_view conversion = rest.substr(0, len);
    i = pct + 1 + len;
    if (next >= args.size()) continue;  // no descriptor left: print nothing
    const ArgDescriptor& a = args[next++];
    if (conversion == ".*s" || conversion == "s") {
      if (is_text(a)) put_text(out, a);
    } else if (conversion == "d") {
      if (is_number(a)) std::fprintf(out, "%" PRId32, static_cast<int32_t>(a.number));
    } else if (conversion == "u" || conversion == "lu") {
      if (is_number(a)) std::fprintf(out, "%" PRIu32, static_cast<uint32_t>(a.number));
    }
    // Any other directive has consumed its descriptor and prints nothing.
  }
}

int32_t ui_report_message(UiContext* ctx, int32_t level, int32_t code,
                          std::span<const ArgDescriptor> args) {
  int32_t verbosity = ctx != nullptr ? ctx->verbosity : 1;
  if (level > verbosity) return 0;
  std::FILE* out = (ctx != nullptr && ctx->stream != nullptr) ? ctx->stream : stderr;
  ui_format_message(out, message_text(code), args);
  std::fputc('\n', out);
  std::fflush(out);
  return 0;
}

int32_t ui_decide_default(UiContext* ctx, int32_t /*scope_type*/) {
  if (ctx != nullptr && ctx->nest_counter != 0) {
    --ctx->nest_counter;
    return kCommitNest;
  }
  return kCommitPass;
}

// The key tool runs no message that needs an output, signed data, a signature result or a
// session key: should a parser ever ask, the answer is a clear refusal, never a guess.
int32_t ui_open_output_refused(UiContext*, PipeModule**, int32_t, const char*) { return OWLERR_UI_INVALID; }
int32_t ui_request_input_refused(UiContext*, PipeModule*) { return OWLERR_UI_INVALID; }
int32_t ui_check_signature_refused(UiContext*, const PacketListEntry*, std::span<const uint8_t>) {
  return OWLERR_UI_INVALID;
}
int32_t ui_decrypt_session_key_refused(UiContext*, const PacketListEntry*, uint8_t*, size_t*, UiTryKeyFn,
                                       void*) {
  return OWLERR_UI_INVALID;
}

UiCallbacks ui_key_tool_callbacks() {
  UiCallbacks callbacks;
  callbacks.report = ui_report_message;
  callbacks.decide = ui_decide_default;
  callbacks.open_output = ui_open_output_refused;
  callbacks.request_input = ui_request_input_refused;
  callbacks.check_signature = ui_check_signature_refused;
  callbacks.decrypt_session_key = ui_decrypt_session_key_refused;
  return callbacks;
}

}  // namespace owl
