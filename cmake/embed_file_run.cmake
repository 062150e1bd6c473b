# Script mode: writes OUTPUT, a C++ source holding the bytes of INPUT under the name SYMBOL.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n"
  "namespace embedded {\n"
  "static constexpr char ${SYMBOL}_bytes[] = {${body} '\\0'};\n"
  "extern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL}{${SYMBOL}_bytes, ${byte_count}};\n"
  "}\n")
