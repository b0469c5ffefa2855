# Writes the resource table of a resource list (see TolmResources.cmake) as a C++ source:
# cmake -DLIST=list.txt -DOUTPUT=table.cpp -P make_resource_table.cmake
get_filename_component(folder ${LIST} DIRECTORY)
file(STRINGS ${LIST} lines)

# Little-endian hex of a number in `bytes` bytes.
function(le_hex value bytes out)
  set(hex "")
  foreach(i RANGE 1 ${bytes})
    math(EXPR byte "${value} % 256")
    math(EXPR value "${value} / 256")
    math(EXPR byte "${byte}" OUTPUT_FORMAT HEXADECIMAL)
    string(REPLACE "0x" "" byte "${byte}")
    string(LENGTH "${byte}" length)
    if(length EQUAL 1)
      set(byte "0${byte}")
    endif()
    string(APPEND hex "${byte}")
  endforeach()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

function(text_hex text out)
  string(HEX "${text}" hex)
  string(LENGTH "${text}" length)
  le_hex(${length} 2 prefix)
  set(${out} "${prefix}${hex}" PARENT_SCOPE)
endfunction()

set(body "")
set(count 0)
foreach(line ${lines})
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  string(REGEX MATCHALL "[^ \t]+" fields "${line}")
  list(LENGTH fields n)
  if(NOT n EQUAL 3)
    message(FATAL_ERROR "${LIST}: a line needs TYPE NAME FILE: '${line}'")
  endif()
  list(GET fields 0 type)
  list(GET fields 1 name)
  list(GET fields 2 file)
  if(type STREQUAL "BITMAP")
    set(type "#2")
  elseif(type STREQUAL "ICON")
    set(type "#14")
  endif()
  if(name MATCHES "^[0-9]+$")
    set(name "#${name}")
  endif()
  file(READ ${folder}/${file} data HEX)
  string(LENGTH "${data}" hexLength)
  math(EXPR size "${hexLength} / 2")
  text_hex("${type}" typeHex)
  text_hex("${name}" nameHex)
  le_hex(${size} 4 sizeHex)
  string(APPEND body "${typeHex}${nameHex}${sizeHex}${data}")
  math(EXPR count "${count} + 1")
endforeach()
le_hex(${count} 4 countHex)
string(HEX "RSC1" magic)
set(all "${magic}${countHex}${body}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," array "${all}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" array "${array}")
file(WRITE ${OUTPUT}.tmp "// Made from ${LIST}; do not edit.
#include \"win32/resource.h\"

namespace {
const unsigned char kResourceBytes[] = {
${array}
};
}  // namespace

extern \"C\" __attribute__((visibility(\"default\"))) const win32::ResourceTable Win32ResourceTable = {
    kResourceBytes, sizeof kResourceBytes};
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
