// The callback record the front end hands to the library, and the context passed with it.
//
// Seven slots, in this order: report (prints a library message by message code), decide
// (answers a decision point of the message parser with a command), open output, request
// input, check signature, decrypt session key, observe annotation. The key tool uses only
// the report slot; slots 1 to 5 serve the decrypt and verify tools and only need to exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string_view>

namespace owl {

struct Env;
class PipeModule;        // a pipeline module
struct PacketListEntry;  // one collected session-key or signature packet

/// Argument descriptor of a library message: a type, a value and a length. A numeric value
/// travels in `number`; a text is designated by `text` (terminated for MSGARG_TEXT, `length`
/// bytes for MSGARG_COUNTED).
enum ArgDescType : int32_t {
  MSGARG_INT = 1,      // signed integer
  MSGARG_UINT = 2,     // unsigned integer
  MSGARG_TEXT = 4,     // terminated string
  MSGARG_COUNTED = 5,  // counted text
};

struct ArgDescriptor {
  int32_t type = 0;
  int64_t number = 0;
  const char* text = nullptr;
  uint32_t length = 0;

  static ArgDescriptor signed_int(int32_t v) { return ArgDescriptor{MSGARG_INT, v, nullptr, 0}; }
  static ArgDescriptor unsigned_int(uint32_t v) {
    return ArgDescriptor{MSGARG_UINT, v, nullptr, 0};
  }
  static ArgDescriptor cstring(const char* s) { return ArgDescriptor{MSGARG_TEXT, 0, s, 0}; }
  static ArgDescriptor counted(std::string_view s) {
    return ArgDescriptor{MSGARG_COUNTED, 0, s.data(), static_cast<uint32_t>(s.size())};
  }
};

/// The context passed with the callbacks.
struct UiContext {
  /// Messages whose level is above it are not printed; error codes (negative) always are.
  int32_t verbosity = 1;
  /// Where the report slot and the keystroke collector print; standard error in owlk.
  std::FILE* stream = nullptr;
  /// The global Env in force after start-up; consulted for force, batchmode, randomdevice.
  Env* env = nullptr;
  /// Used by the decide slot only: while non-zero it is decremented and the nest command is
  /// answered, else the pass command.
  int32_t nest_counter = -1;
  /// Free for the other slots of tools that use them.
  void* user = nullptr;
};

/// Slot 0: report a library message; level is an error code (negative) or a verbosity level.
using UiReportFn = int32_t (*)(UiContext* ctx, int32_t level, int32_t code,
                               std::span<const ArgDescriptor> args);
/// Slot 1: answer a decision point with a commit command.
using UiDecideFn = int32_t (*)(UiContext* ctx, int32_t scope_type);
/// Slot 2: open the output of a decrypted or verified message: attach a chain in the
/// (empty) slot, which then owns it. mode is a scope type or a literal mode byte.
using UiOpenOutputFn = int32_t (*)(UiContext* ctx, std::unique_ptr<PipeModule>* slot, int32_t mode,
                                   const char* name);
/// Slot 3: feed the signed data of a detached signature into the pipeline at head.
using UiRequestInputFn = int32_t (*)(UiContext* ctx, PipeModule* head);
/// Slot 4: report a signature check result.
using UiCheckSignatureFn = int32_t (*)(UiContext* ctx, const PacketListEntry* signature,
                                       std::span<const uint8_t> digest);
/// Try-key function handed to slot 5: offers a candidate session key to the parser.
using UiTryKeyFn = int32_t (*)(void* arg, std::span<const uint8_t> key);
/// Slot 5: obtain a session key for the collected session-key packets.
using UiDecryptSessionKeyFn = int32_t (*)(UiContext* ctx, const PacketListEntry* list, uint8_t* key,
                                          size_t* key_length, UiTryKeyFn try_key,
                                          void* try_key_arg);
/// Slot 6: observe every annotation; may be null.
using UiObserveFn = int32_t (*)(UiContext* ctx, const void* origin, int32_t type,
                                const uint8_t* data, size_t length);

struct UiCallbacks {
  UiReportFn report = nullptr;
  UiDecideFn decide = nullptr;
  UiOpenOutputFn open_output = nullptr;
  UiRequestInputFn request_input = nullptr;
  UiCheckSignatureFn check_signature = nullptr;
  UiDecryptSessionKeyFn decrypt_session_key = nullptr;
  UiObserveFn observe = nullptr;
};

/// The report slot of owlk: when level > ctx->verbosity prints nothing; otherwise prints
/// the text of the message code (message_text) to ctx->stream (standard error when null)
/// with the arguments filled in (ui_format_message), then a line feed. Returns 0.
int32_t ui_report_message(UiContext* ctx, int32_t level, int32_t code,
                          std::span<const ArgDescriptor> args);

/// Prints a message template with its argument descriptors through the same checked
/// formatter as the catalogue printers (format_message of msg_format.h): a signed or
/// unsigned descriptor is an integer argument, a text or counted text a text argument (a
/// counted text serves "%.*s" and "%s" alike and stops at its count or at a terminator
/// inside it; a null text prints "(null)"). Templates may come from outside: a template
/// that does not fit its descriptors (a missing one, one of another kind or of no known
/// kind, a directive the formatter does not have) is printed as it stands, unformatted,
/// and no text is ever read beyond its terminator or its count.
void ui_format_message(std::FILE* stream, std::string_view format,
                       std::span<const ArgDescriptor> args);

/// The decide slot of owlk (never invoked by this tool): while ctx->nest_counter is non-zero
/// it decrements it and answers the nest command (0x0105), else the pass command (0x0103).
int32_t ui_decide_default(UiContext* ctx, int32_t scope_type);

/// Slots 2 to 5 of the key tool: filled, never invoked; each refuses with OWLERR_UI_INVALID.
int32_t ui_open_output_refused(UiContext* ctx, std::unique_ptr<PipeModule>* slot, int32_t mode, const char* name);
int32_t ui_request_input_refused(UiContext* ctx, PipeModule* head);
int32_t ui_check_signature_refused(UiContext* ctx, const PacketListEntry* signature,
                                   std::span<const uint8_t> digest);
int32_t ui_decrypt_session_key_refused(UiContext* ctx, const PacketListEntry* list, uint8_t* key,
                                       size_t* key_length, UiTryKeyFn try_key, void* try_key_arg);

/// The record owlk hands to the library: the report and decide slots, slots 2 to 5 filled
/// with refusals, no observer.
UiCallbacks ui_key_tool_callbacks();

}  // namespace owl
