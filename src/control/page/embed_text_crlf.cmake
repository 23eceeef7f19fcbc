# cmake -DINPUT=<text file> -DOUTPUT=<.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -P embed_text_crlf.cmake
#
# Writes a C++ source that holds the bytes of INPUT as
#   extern const unsigned char <SYMBOL>[];  extern const std::size_t <SYMBOL>_size;
# with every line end written as CR LF (LF and lone CR alike), so the program
# carries the same bytes whichever line ends the checkout has. A byte array
# rather than a raw string literal: no length limit of the compiler, and no
# delimiter that the text could contain.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# One token per byte ("0xNN,"), so these replacements stay on byte bounds.
string(REPLACE "0x0d,0x0a," "0x0a," bytes "${bytes}")
string(REPLACE "0x0d," "0x0a," bytes "${bytes}")
string(REPLACE "0x0a," "0x0d,0x0a," bytes "${bytes}")
string(LENGTH "${bytes}" chars)
math(EXPR size "${chars} / 5")
# Sixteen bytes to a line keeps the generated file readable in an editor.
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by embed_text_crlf.cmake; do not edit.
#include <cstddef>

namespace ${NAMESPACE} {

extern const unsigned char ${SYMBOL}[];
extern const std::size_t ${SYMBOL}_size;

const unsigned char ${SYMBOL}[] = {
${bytes}
0x00};
const std::size_t ${SYMBOL}_size = ${size};

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
