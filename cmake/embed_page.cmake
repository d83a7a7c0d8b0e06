# Assembles the panel page: page.html with its scripts inlined, emitted as the constant SVK_PAGE.
# Markers in page.html:
#   @@INCLUDE a.js b.js@@  the named files of the panel folder, one after the other
#   @@INCLUDE? a.js@@      the same, but a file that does not exist (yet) adds nothing
#   @@JSZIP@@              the pinned zip library from the npm registry
# Run as `cmake -P`, a script gets no policy settings from the project; without this line CMake
# falls back to its old variable rule and expands "@JSZIP@" inside the marker, so the marker is
# never found and the page ships without its zip library (only a developer warning says so).
cmake_minimum_required(VERSION 3.25)

function(page_fail why)
  message(FATAL_ERROR "panel page: ${why}")
endfunction()

function(count_of text needle out)
  string(REPLACE "${needle}" "\n" split "${text}")
  string(LENGTH "${text}" a)
  string(LENGTH "${split}" b)
  string(LENGTH "${needle}" n)
  math(EXPR c "(${a} - ${b}) / (${n} - 1)")
  set(${out} ${c} PARENT_SCOPE)
endfunction()

# Inlined text goes inside <script>: "</script" in any letter case would end the element early
# and spill the rest of the file into the page as markup.
function(check_script text what)
  string(TOLOWER "${text}" low)
  string(FIND "${low}" "</script" at)
  if(NOT at EQUAL -1)
    page_fail("${what} contains \"</script\"; write it as \"<\\/script\"")
  endif()
endfunction()

file(READ ${PANEL_DIR}/page.html page)

# Only page.html may carry the server's placeholders, each exactly once: the server replaces
# every occurrence, and its output buffer has room for one CSRF token only.
foreach(ph __SVK_CSRF__ __SVK_MODE__ __SVK_VERSION__)
  set(want 0)
  if(ph STREQUAL "__SVK_CSRF__" OR ph STREQUAL "__SVK_MODE__")
    set(want 1)
  endif()
  count_of("${page}" "${ph}" n)
  if(NOT n EQUAL want)
    page_fail("page.html holds ${ph} ${n} times, must hold it ${want} times")
  endif()
endforeach()
# Tests and the page's script find the two placeholders' places by these exact texts.
foreach(spot "<meta name=\"svk-csrf\" content=\"__SVK_CSRF__\">" "<body data-mode=\"__SVK_MODE__\">")
  string(FIND "${page}" "${spot}" at)
  if(at EQUAL -1)
    page_fail("page.html must contain ${spot} exactly as written")
  endif()
endforeach()

string(REGEX MATCHALL "@@INCLUDE\\??( [A-Za-z0-9_.-]+)+@@" incs "${page}")
foreach(inc IN LISTS incs)
  string(REGEX REPLACE "^@@INCLUDE\\?? (.*)@@$" "\\1" names "${inc}")
  string(REPLACE " " ";" names "${names}")
  set(optional OFF)
  if(inc MATCHES "^@@INCLUDE\\?")
    set(optional ON)
  endif()
  set(body "")
  foreach(name IN LISTS names)
    set(f ${PANEL_DIR}/${name})
    if(NOT EXISTS ${f})
      if(optional)
        continue()
      endif()
      page_fail("${inc} names ${name}, which is missing")
    endif()
    file(READ ${f} part)
    foreach(ph __SVK_CSRF__ __SVK_MODE__ __SVK_VERSION__ @@)
      string(FIND "${part}" "${ph}" at)
      if(NOT at EQUAL -1)
        page_fail("${name} contains \"${ph}\"; only page.html may hold placeholders and markers")
      endif()
    endforeach()
    check_script("${part}" "${name}")
    string(APPEND body "${part}")
  endforeach()
  string(REPLACE "${inc}" "${body}" page "${page}")
endforeach()

string(FIND "${page}" "@@JSZIP@@" at)
if(NOT at EQUAL -1)
  file(READ ${JSZIP} zip)
  check_script("${zip}" "the zip library")
  foreach(ph __SVK_CSRF__ __SVK_MODE__ __SVK_VERSION__)
    string(FIND "${zip}" "${ph}" hit)
    if(NOT hit EQUAL -1)
      page_fail("the zip library contains ${ph}")
    endif()
  endforeach()
  string(REPLACE "@@JSZIP@@" "${zip}" page "${page}")
endif()

# A marker that survived (a typo, an unknown kind, a policy that expanded part of it) would ship
# as literal text inside a script element.
string(REGEX MATCH "@@[^@\n]*@@" left "${page}")
if(left)
  page_fail("marker ${left} was not replaced")
endif()

file(WRITE ${OUT}.txt "${page}")
file(READ ${OUT}.txt hex HEX)
file(REMOVE ${OUT}.txt)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," arr "${hex}")
# Bytes of UTF-8 text are above 0x7f and do not fit a plain char constant without a cast.
string(REGEX REPLACE "0x([89a-f][0-9a-f])," "(char)0x\\1," arr "${arr}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" arr "${arr}")
file(WRITE ${OUT} "// Generated from manager/panel at build time; do not edit.\n#include \"page.h\"\nextern const char SVK_PAGE[] = {\n${arr}0x00};\n")
