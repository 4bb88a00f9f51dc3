// Formatting of message texts with typed arguments.
//
// Catalogue texts come from a file the user may choose, so a text is never trusted to
// match its arguments: every directive is checked against the argument it consumes, and
// a text that does not fit its arguments is produced unformatted instead.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace owl {

/// One argument of a message: a signed integer, an unsigned integer or a text. A text
/// carries its length (it serves both "%s" and the counted "%.*s"); the argument only
/// refers to the caller's characters, which must outlive the call.
class MsgArg {
 public:
  enum class Kind : uint8_t { Signed, Unsigned, Text };

  template <std::integral T>
    requires(!std::same_as<T, bool>)
  constexpr MsgArg(T v) noexcept {  // NOLINT: implicit by design
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Signed;
      s_ = v;
    } else {
      kind_ = Kind::Unsigned;
      u_ = v;
    }
  }
  /// An enumerator (an OwlError code, say) is its underlying integer.
  template <typename E>
    requires std::is_enum_v<E>
  constexpr MsgArg(E v) noexcept : MsgArg(static_cast<std::underlying_type_t<E>>(v)) {}  // NOLINT
  constexpr MsgArg(std::string_view text) noexcept : kind_(Kind::Text), text_(text) {}  // NOLINT
  MsgArg(const std::string& text) noexcept : kind_(Kind::Text), text_(text) {}         // NOLINT
  /// A null pointer is taken as the text "(null)".
  constexpr MsgArg(const char* text) noexcept  // NOLINT
      : kind_(Kind::Text), text_(text != nullptr ? std::string_view(text) : "(null)") {}

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr bool is_integer() const noexcept { return kind_ != Kind::Text; }
  constexpr int64_t as_signed() const noexcept { return kind_ == Kind::Signed ? s_ : static_cast<int64_t>(u_); }
  constexpr uint64_t as_unsigned() const noexcept { return kind_ == Kind::Unsigned ? u_ : static_cast<uint64_t>(s_); }
  constexpr std::string_view text() const noexcept { return text_; }

 private:
  Kind kind_ = Kind::Signed;
  int64_t s_ = 0;
  uint64_t u_ = 0;
  std::string_view text_;
};

using MsgArgs = std::span<const MsgArg>;

/// Formats `format` with `args` the way printf would for the directives messages use:
/// flags "-+ #0", a width (digits or "*"), a precision ("." with digits or "*"), the
/// length modifiers hh h l ll z j t (accepted, no effect on the typed values), and the
/// conversions d i u x X o c s and "%%".
///
/// Type rules: d i u x X o and c take an integer (of either signedness; c prints its low
/// byte), s takes a text, a "*" width takes an integer. A "*" precision takes an integer,
/// or for "%.*s" followed directly by a text argument, the text's own length (a counted
/// text is one argument). A text stops at its first NUL byte. Extra arguments are ignored.
///
/// Returns true and the formatted text in `out`; when a directive is unknown ("%n",
/// "%f"...), lacks its argument, meets an argument of the wrong type, or asks for a width
/// or precision above 4096, returns false with `out` holding `format` unchanged.
///
/// With `shown` other than kAsIs, the texts and characters of the arguments are shown as
/// outside text is (append_shown_text in shown_text.h: control bytes and, unless kUtf8,
/// bytes above 0x7E escaped), so that a file name or a word from the command line never
/// drives the terminal. Widths count the escaped text; a precision cuts the text before.
enum class ArgText : uint8_t { kAsIs, kShown, kShownUtf8 };
bool format_message(std::string_view format, MsgArgs args, std::string& out, ArgText shown = ArgText::kAsIs);

/// Convenience form: the formatted text (or `format` unchanged when it does not fit).
template <typename... A>
std::string format_text(std::string_view format, const A&... args) {
  const std::array<MsgArg, sizeof...(A)> list{MsgArg(args)...};
  std::string out;
  (void)format_message(format, list, out);
  return out;
}

/// The argument signature of a format: one letter per argument it consumes, in order
/// ("d" for a signed directive d/i, "u" for u x X o, "c", "s", "*" for a "*" width or
/// precision); "%.*s" gives "s" (a counted text). Returns false for a malformed or
/// unknown directive. Used to check catalogue texts against what their callers pass.
bool format_signature(std::string_view format, std::string& out);

}  // namespace owl
