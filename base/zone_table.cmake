# Writes a C++ source holding the bytes of a compiled zone file.
# Usage: cmake -DZONE_FILE=<tzif file> -DOUT=<.cc> -DSYMBOL=<name> -P zone_table.cmake
if(NOT EXISTS "${ZONE_FILE}")
  message(FATAL_ERROR "zone file ${ZONE_FILE} is missing (install tzdata)")
endif()
file(READ "${ZONE_FILE}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(SUBSTRING "${hex}" 0 10 magic)
# "TZif" followed by a version of 2 or later.
if(size LESS 44 OR NOT magic MATCHES "^545a6966(32|33|34)$")
  message(FATAL_ERROR "${ZONE_FILE} is not TZif data of version 2 or later")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 row)
string(REGEX REPLACE "(${row})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${ZONE_FILE}; do not edit.
#include \"base/zone_table.h\"

namespace base {
namespace zone_table {

const unsigned char ${SYMBOL}[] = {
    ${bytes}
};
const std::size_t ${SYMBOL}Size = ${size};

}  // namespace zone_table
}  // namespace base
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
