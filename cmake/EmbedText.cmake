# cmake -DIN=<text file> -DOUT=<.cpp> -DFUNC=<function name> -P EmbedText.cmake
# Writes a C++ source defining `std::string_view owl::FUNC()` that returns the bytes of IN.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the initialiser into lines of 16 bytes (CMake regexes have no {n} repeat).
set(row "")
foreach(i RANGE 15)
  string(APPEND row "0x[0-9a-f][0-9a-f],")
endforeach()
string(REGEX REPLACE "(${row})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}"
"// Generated from ${IN}; do not edit.
#include <string_view>

namespace owl {
namespace {
constexpr char kText[] = {
    ${bytes}0x00};
}  // namespace

std::string_view ${FUNC}() { return std::string_view(kText, ${size}); }

}  // namespace owl
")
