# Assembles the panel page: page.html with its scripts inlined, emitted as the constant SVK_PAGE.
# Markers in page.html of the form @@INCLUDE name@@ are replaced by the named file of the panel
# folder; @@JSZIP@@ by the pinned zip library from the npm registry.
file(READ ${PANEL_DIR}/page.html page)
string(REGEX MATCHALL "@@INCLUDE [A-Za-z0-9_.-]+@@" incs "${page}")
foreach(inc IN LISTS incs)
  string(REGEX REPLACE "@@INCLUDE ([A-Za-z0-9_.-]+)@@" "\\1" name "${inc}")
  file(READ ${PANEL_DIR}/${name} body)
  string(REPLACE "${inc}" "${body}" page "${page}")
endforeach()
if(page MATCHES "@@JSZIP@@")
  file(READ ${JSZIP} zip)
  string(REPLACE "@@JSZIP@@" "${zip}" page "${page}")
endif()
file(WRITE ${OUT}.txt "${page}")
file(READ ${OUT}.txt hex HEX)
file(REMOVE ${OUT}.txt)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," arr "${hex}")
# Bytes of UTF-8 text are above 0x7f and do not fit a plain char constant without a cast.
string(REGEX REPLACE "0x([89a-f][0-9a-f])," "(char)0x\\1," arr "${arr}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" arr "${arr}")
file(WRITE ${OUT} "// Generated from manager/panel at build time; do not edit.\n#include \"page.h\"\nextern const char SVK_PAGE[] = {\n${arr}0x00};\n")
