# Puts one package pinned in package-lock.json into node_modules/<name> straight from the npm
# registry, for machines that only build and run the manager: the page needs nothing but the
# zip library's ready-made bundle, and Debian's npm would bring some 370 packages for that.
#
#   cmake -DNAME=jszip -P scripts/fetch-pinned.cmake     (from the checkout's top)
#
# As safe as npm ci: the tarball must match the lock's sha512 before anything is unpacked, it is
# unpacked by tar into a scratch folder (nothing in it is run), and only a folder whose
# package.json names the pinned version replaces node_modules/<name>. The lock stays the only
# pin. The registry is the one npm would use: npm_config_registry, else npm's own answer where
# it is installed, else a `registry=` line of an npmrc it would read, else npm's own default.
cmake_minimum_required(VERSION 3.19)

if(NOT NAME)
  message(FATAL_ERROR "usage: cmake -DNAME=<package> -P scripts/fetch-pinned.cmake")
endif()

function(fail)
  string(JOIN "" what ${ARGV})
  message(FATAL_ERROR "deps: ${NAME}: ${what}")
endfunction()

file(READ package-lock.json lock)
string(JSON version ERROR_VARIABLE err GET "${lock}" packages "node_modules/${NAME}" version)
if(err)
  fail("package-lock.json pins no such package (${err})")
endif()
string(JSON integrity ERROR_VARIABLE err GET "${lock}" packages "node_modules/${NAME}" integrity)
if(err OR NOT integrity MATCHES "^sha512-[A-Za-z0-9+/]+=*$")
  fail("package-lock.json gives no sha512 integrity for ${version}; run `npm ci` instead")
endif()

# The lock keeps the hash in base64; coreutils turn it into the bytes CMake can show as hex.
set(scratch "node_modules/.fetch-${NAME}")
file(REMOVE_RECURSE "${scratch}")
file(MAKE_DIRECTORY "${scratch}/unpacked")
string(REGEX REPLACE "^sha512-" "" b64 "${integrity}")
file(WRITE "${scratch}/sha512.b64" "${b64}\n")
execute_process(COMMAND base64 -d "${scratch}/sha512.b64" OUTPUT_FILE "${scratch}/sha512.bin"
                RESULT_VARIABLE rc)
file(READ "${scratch}/sha512.bin" want HEX)
string(LENGTH "${want}" len)
if(NOT rc EQUAL 0 OR NOT len EQUAL 128)
  fail("package-lock.json's integrity for ${version} is not a sha512 hash")
endif()

# npm's own lookup order, so a mirror set up for npm is used here too.
set(registry "$ENV{npm_config_registry}")
if(registry STREQUAL "")
  set(registry "$ENV{NPM_CONFIG_REGISTRY}")
endif()
# Where npm is installed it answers for itself, with every npmrc it reads.
find_program(npm_program npm)
if(registry STREQUAL "" AND npm_program)
  execute_process(COMMAND "${npm_program}" config get registry OUTPUT_VARIABLE registry
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT registry MATCHES "^https?://")
    set(registry "")
  endif()
endif()
foreach(rc_file ".npmrc" "$ENV{HOME}/.npmrc" "/etc/npmrc" "/usr/etc/npmrc")
  if(registry STREQUAL "" AND EXISTS "${rc_file}")
    file(STRINGS "${rc_file}" lines REGEX "^[ \t]*registry[ \t]*=")
    if(lines)
      list(GET lines 0 line)
      string(REGEX REPLACE "^[ \t]*registry[ \t]*=[ \t]*([^ \t]*).*" "\\1" registry "${line}")
    endif()
  endif()
endforeach()
if(registry STREQUAL "")
  # npm's own default, which `npm ci` would use on this machine too.
  set(registry "https://registry.npmjs.org/")
endif()
string(REGEX REPLACE "/+$" "" registry "${registry}")
# A scoped package's tarball is named without its scope.
string(REGEX REPLACE "^@[^/]+/" "" base "${NAME}")
set(url "${registry}/${NAME}/-/${base}-${version}.tgz")

set(tgz "${scratch}/${base}-${version}.tgz")
message("fetching ${NAME} ${version} from ${url}")
file(DOWNLOAD "${url}" "${tgz}" STATUS st TLS_VERIFY ON SHOW_PROGRESS)
list(GET st 0 code)
if(NOT code EQUAL 0)
  list(GET st 1 text)
  file(REMOVE_RECURSE "${scratch}")
  fail("could not download ${url}: ${text} (set npm_config_registry to a registry this machine "
       "can reach, or install npm and run `npm ci`)")
endif()
file(SHA512 "${tgz}" got)
if(NOT got STREQUAL want)
  file(REMOVE_RECURSE "${scratch}")
  fail("${url} does not match the sha512 in package-lock.json; nothing was unpacked")
endif()

# GNU tar keeps every member inside the scratch folder (it drops leading slashes and skips
# names with ..); the owner ids inside the tarball are not ours to keep.
execute_process(COMMAND tar -xzf "${tgz}" -C "${scratch}/unpacked" --no-same-owner
                RESULT_VARIABLE rc ERROR_VARIABLE out)
set(pkg "${scratch}/unpacked/package")
if(NOT rc EQUAL 0 OR NOT EXISTS "${pkg}/package.json")
  file(REMOVE_RECURSE "${scratch}")
  fail("could not unpack ${tgz}: ${out}")
endif()
file(READ "${pkg}/package.json" manifest)
string(JSON got_version ERROR_VARIABLE err GET "${manifest}" version)
if(err OR NOT got_version STREQUAL version)
  file(REMOVE_RECURSE "${scratch}")
  fail("the tarball's package.json does not name version ${version}")
endif()

file(REMOVE_RECURSE "node_modules/${NAME}")
get_filename_component(parent "node_modules/${NAME}" DIRECTORY)
file(MAKE_DIRECTORY "${parent}")
file(RENAME "${pkg}" "node_modules/${NAME}")
file(REMOVE_RECURSE "${scratch}")
message("${NAME} ${version}: sha512 matches package-lock.json")
