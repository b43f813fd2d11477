# Turn files into a C++ source of byte arrays, one per file:
#   cmake -DOUT=assets.cpp -DNAMES="index.html;app.js" -DDIR=src/web/page -P embed.cmake
# Each file becomes `extern const unsigned char asset_<name>[]` and its
# length `asset_<name>_len`, the name with every non-alphanumeric as '_'.
set(body "// Generated from ${DIR} by cmake/embed.cmake; do not edit.\n#include <cstddef>\n")
foreach(name ${NAMES})
  file(READ ${DIR}/${name} hex HEX)
  string(MAKE_C_IDENTIFIER ${name} id)
  string(LENGTH "${hex}" n)
  math(EXPR n "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "extern const unsigned char asset_${id}[] = {${bytes}0};\n")
  string(APPEND body "extern const size_t asset_${id}_len = ${n};\n")
endforeach()
file(WRITE ${OUT}.new "${body}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
