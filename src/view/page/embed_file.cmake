# Writes a C++ source that holds one file's bytes as a string literal, for the page's files
# that the viewer serves from memory. Run in script mode:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<identifier> -P embed_file.cmake
# It defines `kavra::view::page::files::<NAME>`, the file's bytes, declared in page_files.hpp.
# Every byte is written as a \x escape, so no byte of the file can end the literal, start a
# trigraph or run into the next escape; 32 bytes a line keep the source readable by tools.
foreach(var INPUT OUTPUT NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_file.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
# 32 bytes, 128 characters of escapes, a line.
string(REGEX REPLACE "(................................................................................................................................)"
       "\\1\"\n  \"" escaped "${escaped}")

file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} by embed_file.cmake: do not edit.
#include \"view/page/page_files.hpp\"

#pragma GCC diagnostic ignored \"-Woverlength-strings\"

namespace kavra::view::page::files {

namespace {
constexpr char bytes[] =
  \"${escaped}\";
}  // namespace

constinit const std::string_view ${NAME}{bytes, sizeof bytes - 1};
static_assert(sizeof bytes - 1 == ${size});

}  // namespace kavra::view::page::files
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
