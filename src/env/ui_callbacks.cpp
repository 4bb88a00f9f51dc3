#include "env/ui_callbacks.h"

#include <new>
#include <string>
#include <vector>

#include "env/errors.h"
#include "env/msg_format.h"
#include "env/output.h"

namespace owl {

namespace {

constexpr int32_t kCommitPass = 0x0103;
constexpr int32_t kCommitNest = 0x0105;

}  // namespace

void ui_format_message(std::FILE* out, std::string_view format, std::span<const ArgDescriptor> args) {
  // The descriptors as the typed arguments of the one checked formatter (msg_format.h).
  std::vector<MsgArg> typed;
  bool known = true;
  try {
    typed.reserve(args.size());
    for (const ArgDescriptor& a : args) {
      switch (a.type) {
        case MSGARG_INT:
          typed.emplace_back(static_cast<int32_t>(a.number));
          break;
        case MSGARG_UINT:
          typed.emplace_back(static_cast<uint32_t>(a.number));
          break;
        case MSGARG_TEXT:
          typed.emplace_back(a.text);
          break;
        case MSGARG_COUNTED:
          typed.emplace_back(a.text != nullptr ? std::string_view(a.text, a.length) : std::string_view("(null)"));
          break;
        default:
          known = false;
          break;
      }
    }
    std::string text;
    if (known) {
      // The arguments carry file names and setting text: shown as every message's are.
      (void)format_message(format, typed, text, output_shown_utf8() ? ArgText::kShownUtf8 : ArgText::kShown);
    } else {
      text.assign(format);  // a descriptor of no known kind fits no directive
    }
    (void)output_write_all(out, text.data(), text.size());
  } catch (const std::bad_alloc&) {
    (void)output_write_all(out, format.data(), format.size());
  }
}

int32_t ui_report_message(UiContext* ctx, int32_t level, int32_t code,
                          std::span<const ArgDescriptor> args) {
  int32_t verbosity = ctx != nullptr ? ctx->verbosity : 1;
  if (level > verbosity) return 0;
  std::FILE* out = (ctx != nullptr && ctx->stream != nullptr) ? ctx->stream : stderr;
  std::string_view format = message_text(code);
  // A setting typed on the command line has no line: line 0 is said as "the command line",
  // and an unknown name is left to the caller, which reports the option as typed.
  constexpr std::string_view kLinePrefix = "line %u: ";
  if (code >= OWLMSG_CONFIG_AMBIGUOUS_KEY && code <= OWLMSG_CONFIG_BAD_CHARACTER && format.starts_with(kLinePrefix) &&
      !args.empty() && args[0].type == MSGARG_UINT && args[0].number == 0) {
    if (code == OWLMSG_CONFIG_UNKNOWN_KEYWORD) return 0;
    (void)output_write_all(out, "command line: ", 14);
    format.remove_prefix(kLinePrefix.size());
    args = args.subspan(1);
  }
  ui_format_message(out, format, args);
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
int32_t ui_open_output_refused(UiContext*, std::unique_ptr<PipeModule>*, int32_t, const char*) { return OWLERR_UI_INVALID; }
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
