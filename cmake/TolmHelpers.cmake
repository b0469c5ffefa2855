# Helper functions every component uses, so that warnings, visibility, position-independent code
# and output folders are set in one place.
#
#   tolm_static_library(name src...)   a library built into each deliverable that uses it
#   tolm_shared_library(name src...)   a shared library or plug-in, named after its deliverable
#   tolm_program(name src...)          a program
#   tolm_test(name LABELS l... [COST seconds] [TIMEOUT seconds] SOURCES s... LIBS t...)   a GoogleTest executable registered with CTest
#   tolm_plugin(name src...)           a plug-in library: a shared library that exports its entry alone
#   tolm_fuzz(name SOURCES s... ...)   a fuzz target of a parser of outside bytes (see below)
#
# Programs and shared libraries land together in <build>/bin, the way the product's installation
# folder holds executables beside the libraries they load.

set(TOLM_OUTPUT_DIR ${CMAKE_BINARY_DIR}/bin)
set(TOLM_TEST_OUTPUT_DIR ${CMAKE_BINARY_DIR}/tests)

# The tests that grab windows run each on a virtual display: TOLM_XVFB_RUN is the command before
# the test program. xvfb-run -a takes the first display number without a lock file, so two that
# start at once can take the same one and grab each other's windows; flock lets one start at a
# time on the machine (every worktree's tests included), which costs the few seconds they take.
find_program(XVFB_RUN xvfb-run)
find_program(TOLM_FLOCK flock)
if(XVFB_RUN)
  set(TOLM_XVFB_RUN ${XVFB_RUN} -a -s "-screen 0 1280x1024x24 -dpi 96")
  if(TOLM_FLOCK)
    set(TOLM_XVFB_RUN ${TOLM_FLOCK} /tmp/tolm-xvfb-run.lock ${TOLM_XVFB_RUN})
  endif()
endif()

add_library(tolm_defaults INTERFACE)
target_compile_options(tolm_defaults INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-invalid-offsetof>)
target_compile_definitions(tolm_defaults INTERFACE _FILE_OFFSET_BITS=64)
# __FILE__ (the test framework's locations) names sources from the top of the tree, so that a
# clone in another folder compiles the same text and finds it in the compiler cache.
target_compile_options(tolm_defaults INTERFACE -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch g++ takes every source after the first for a header, and warns of a class with a
  # member from that source's anonymous namespace as it would in a header; in a batched source
  # the class is that source's alone, so the warning is noise.
  target_compile_options(tolm_defaults INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
# lld links the product's many test programs several times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TOLM_HAVE_LLD)
if(TOLM_HAVE_LLD)
  target_link_options(tolm_defaults INTERFACE -fuse-ld=lld)
endif()
if(TOLM_WERROR)
  target_compile_options(tolm_defaults INTERFACE -Werror)
endif()
if(TOLM_SANITIZE OR TOLM_FUZZ)
  target_compile_options(tolm_defaults INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(tolm_defaults INTERFACE -fsanitize=address,undefined)
endif()
if(TOLM_SANITIZE)
  # -Og runs the instrumented suite as fast as -O1 did (twice as fast as -O0: the suite's time
  # goes to starting processes and waiting for them) and keeps its reports' stacks readable
  # (frame pointers stay, little is inlined), and compiles in about two thirds of -O1's time: g++
  # spends nine tenths of a sanitizer compile optimising and generating the instrumented code. It
  # comes after the build type's -O0.
  target_compile_options(tolm_defaults INTERFACE $<$<CONFIG:Debug>:-Og>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ warns of values "maybe used uninitialized" that the sanitizers' checks seem to reach
    # (in the standard library's regex, for one); its manual names these as false positives of
    # sanitizer builds. The other builds keep the warning.
    target_compile_options(tolm_defaults INTERFACE -Wno-maybe-uninitialized)
    # Sends the undefined-behaviour sanitizer's reports where UBSAN_OPTIONS' log_path says (see
    # the source); linked as an object into every executable, so that it is never left out.
    add_library(tolm_ubsan_log_path OBJECT ${CMAKE_CURRENT_LIST_DIR}/ubsan_log_path.cpp)
    target_link_libraries(tolm_ubsan_log_path PRIVATE tolm_defaults)
    set_target_properties(tolm_ubsan_log_path PROPERTIES UNITY_BUILD OFF POSITION_INDEPENDENT_CODE ON)
  endif()
endif()
# The test programs' own sources (not the product's libraries, programs and plug-ins they link or
# start, nor the fuzz replays) are compiled to compile fast rather than to run fast: their code
# mostly starts processes and waits for them, and at the build's own options they took more than
# half of its compile time.
# - Optimised builds compile them at -O0, with the test framework precompiled (below): a test
#   source compiles in a third of its time at -O2. What they test stays optimised.
# - The sanitizer build compiles them at -O0 with the address sanitizer alone, and without its
#   checks of locals used after their scope, in about half of their time at -Og with both
#   sanitizers (the undefined-behaviour sanitizer's checks alone cost a quarter, the scope checks
#   an eighth). The product's own sources keep both sanitizers, and the fuzz replays, which run
#   the parsers on outside bytes, are compiled as the product is.
add_library(tolm_test_code INTERFACE)
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_compile_options(tolm_test_code INTERFACE -O0)
elseif(TOLM_SANITIZE)
  target_compile_options(tolm_test_code INTERFACE -O0 -fno-sanitize=undefined
    -fno-sanitize-address-use-after-scope)
endif()
if(TOLM_DEBUG_INFO STREQUAL "product-lines")
  target_compile_options(tolm_test_code INTERFACE -g0)
endif()
if(TOLM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOLM_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Every library a fuzz target links reports its coverage to the fuzzer; the fuzzer's own
  # runtime (and main) is linked into the fuzz targets alone.
  target_compile_options(tolm_defaults INTERFACE -fsanitize=fuzzer-no-link)
  # At -O1, as libFuzzer's own guide builds its targets: the tree compiles in about nine tenths
  # of its time at the build type's -O2 (the back-end simulator's largest batch in two thirds).
  # Every check of the sanitizer build stays: CI replays the committed corpora here (scripts/fuzz
  # runs every committed input in full before it fuzzes), not in its sanitizer build.
  target_compile_options(tolm_defaults INTERFACE -O1)
endif()
if(TOLM_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOLM_THREAD_SAFETY needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # The lock annotations (win32/thread_annotations.h) are checked as errors.
  target_compile_options(tolm_defaults INTERFACE -Wthread-safety -Werror=thread-safety)
endif()

function(_tolm_common target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${target} PRIVATE tolm_defaults)
endfunction()

function(tolm_static_library name)
  add_library(${name} STATIC ${ARGN})
  _tolm_common(${name})
  set_property(TARGET ${name} PROPERTY TOLM_PCH default)
endfunction()

function(tolm_shared_library name)
  add_library(${name} SHARED ${ARGN})
  _tolm_common(${name})
  set_property(TARGET ${name} PROPERTY TOLM_PCH default)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${TOLM_OUTPUT_DIR}
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
  # In a fuzz build the sanitizer and coverage symbols come from the fuzz target that loads it.
  if(NOT TOLM_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# A plug-in library: a shared object whose only export is its entry (the table function).
set(TOLM_PLUGIN_EXPORTS_MAP ${CMAKE_SOURCE_DIR}/foundation/common/src/plugin_exports.map
    CACHE INTERNAL "Linker version script of plug-in libraries")
function(tolm_plugin name)
  tolm_shared_library(${name} ${ARGN})
  target_link_options(${name} PRIVATE -Wl,--version-script=${TOLM_PLUGIN_EXPORTS_MAP})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${TOLM_PLUGIN_EXPORTS_MAP})
endfunction()

# Objects that every executable of the build holds.
function(_tolm_executable name)
  if(TARGET tolm_ubsan_log_path)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:tolm_ubsan_log_path>)
  endif()
endfunction()

function(tolm_program name)
  add_executable(${name} ${ARGN})
  _tolm_common(${name})
  _tolm_executable(${name})
  set_property(TARGET ${name} PROPERTY TOLM_PCH default)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${TOLM_OUTPUT_DIR}
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
endfunction()

# Tests use the project's test main (win32_testing_main), which also runs the child processes
# that multi-process tests start from the same executable.
function(tolm_test name)
  if(NOT TOLM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "COST;TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  _tolm_common(${name})
  _tolm_executable(${name})
  set_property(TARGET ${name} PROPERTY TOLM_PCH tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TOLM_TEST_OUTPUT_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} win32_testing_main GTest::gmock tolm_test_code)
  include(GoogleTest)
  # gtest_discover_tests splits its PROPERTIES values at every list separator on the way to the
  # generated script (a second label would become a property name), so the labels are set by a
  # script of our own that CTest reads after the discovered tests, over the list of their names.
  gtest_discover_tests(${name} TEST_LIST ${name}_TESTS DISCOVERY_TIMEOUT 60)
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  # COST (seconds) starts long tests first on a tree that has not run them yet (ctest orders
  # by the times it measured once it has), so that they do not end a parallel run alone.
  set(cost "")
  if(T_COST)
    set(cost " COST ${T_COST}")
  endif()
  # TIMEOUT (seconds) for tests whose long variants (TOLM_SOAK=1) outlast the runs' default.
  if(T_TIMEOUT)
    string(APPEND cost " TIMEOUT ${T_TIMEOUT}")
  endif()
  file(WRITE ${labels_file} "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${T_LABELS}]==]${cost})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# A build flavour of a static library: the same sources, include folders, definitions, options
# and links as the library FROM, compiled with the flavour's DEFINITIONS, which are public so that
# the flavour's users read the headers the same way:
#
#   tolm_flavour_library(norv_common64 FROM norv_common DEFINITIONS TOLM_FLAVOUR_64=1)
#   tolm_flavour_library(norv_logging64 FROM norv_logging DEFINITIONS TOLM_FLAVOUR_64=1
#                        LINK_FLAVOURS norv_logging_shared norv_logging_shared64)
#
# LINK_FLAVOURS lists pairs: a library that FROM links and the flavour to link instead. The
# flavour definitions of FROM itself (TOLM_FLAVOUR_*) are not carried over. FROM is copied at the
# end of the directory that makes the call, so whatever is added to FROM in that directory (its
# libs.cmake, later target_sources) reaches the flavour too; call it in FROM's directory or in a
# parent directory after FROM was made.
function(tolm_flavour_library name)
  cmake_parse_arguments(F "" "FROM" "DEFINITIONS;LINK_FLAVOURS" ${ARGN})
  if(NOT F_FROM OR NOT TARGET ${F_FROM})
    message(FATAL_ERROR "tolm_flavour_library(${name}): FROM '${F_FROM}' is no target")
  endif()
  list(LENGTH F_LINK_FLAVOURS pairs)
  math(EXPR odd "${pairs} % 2")
  if(odd)
    message(FATAL_ERROR "tolm_flavour_library(${name}): LINK_FLAVOURS needs pairs")
  endif()
  add_library(${name} STATIC)
  _tolm_common(${name})
  set_property(TARGET ${name} PROPERTY TOLM_PCH default)
  target_compile_definitions(${name} PUBLIC ${F_DEFINITIONS})
  set_property(TARGET ${name} PROPERTY TOLM_FLAVOUR_OF ${F_FROM})
  # Deferred with the arguments' values of now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL _tolm_flavour_copy [[${name}]] [[${F_FROM}]] [[${F_LINK_FLAVOURS}]])")
endfunction()

function(_tolm_flavour_copy name from swaps)
  get_target_property(sources ${from} SOURCES)
  target_sources(${name} PRIVATE ${sources})
  foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES
      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES COMPILE_OPTIONS INTERFACE_COMPILE_OPTIONS
      COMPILE_FEATURES INTERFACE_COMPILE_FEATURES COMPILE_DEFINITIONS INTERFACE_COMPILE_DEFINITIONS
      LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(value ${from} ${property})
    if(NOT value)
      continue()
    endif()
    if(property MATCHES "COMPILE_DEFINITIONS")
      list(FILTER value EXCLUDE REGEX "^TOLM_FLAVOUR_")
    endif()
    if(property MATCHES "LINK_LIBRARIES")
      while(swaps)
        list(POP_FRONT swaps original flavour)
        list(TRANSFORM value REPLACE "^${original}$" "${flavour}")
        list(TRANSFORM value REPLACE "^\\$<LINK_ONLY:${original}>$" "$<LINK_ONLY:${flavour}>")
        list(APPEND remaining ${original} ${flavour})
      endwhile()
      set(swaps ${remaining})
      set(remaining)
    endif()
    if(value)
      set_property(TARGET ${name} APPEND PROPERTY ${property} ${value})
    endif()
  endforeach()
endfunction()

# A fuzz target of a parser of outside bytes:
#
#   tolm_fuzz(name SOURCES fuzz.cpp [more.cpp...] [LIBS t...] [INCLUDES dir...]
#             [DEFINITIONS d...] [OPTIONS -max_len=N ...])
#
# The first source defines LLVMFuzzerTestOneInput (and LLVMFuzzerInitialize when it needs one).
# Its committed corpus is the folder corpus/<name>/ beside it.
# - In the normal build (with the tests), <name>_replay runs every input of the corpus through
#   the entry once: the CTest test fuzz.<name>, label `fuzz`.
# - In a fuzz build (clang, -DTOLM_FUZZ=ON; build the target `fuzz`), <name> is the libFuzzer
#   program in <build>/fuzz. OPTIONS are the libFuzzer options its runs use (scripts/fuzz reads
#   them, with the corpus folder, from <build>/fuzz/targets.txt).
set(TOLM_FUZZ_OUTPUT_DIR ${CMAKE_BINARY_DIR}/fuzz)
# The longest input the runs make of a target of JSON messages. Their corpora keep a body of a
# few hundred KiB for the size limits, which the replay runs whole; without a bound, libFuzzer
# would grow every input towards it, and run a few dozen a second.
set(TOLM_FUZZ_JSON_MAX_LEN -max_len=4096)
# TOLM_FUZZ_REPLAYS=OFF leaves the replays out of a build with the tests: both of CI's builds
# when clang is there, since its fuzz runs (scripts/fuzz) first run every committed input in full
# in the fuzz tree, with the same sanitizers (the replays were a sixth of the sanitizer build's
# compile time).
option(TOLM_FUZZ_REPLAYS "Build the fuzz targets' corpus replays with the tests" ON)
set(TOLM_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)
set(TOLM_FUZZ_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/fuzz)
if(TOLM_FUZZ)
  add_custom_target(fuzz)
  file(WRITE ${TOLM_FUZZ_OUTPUT_DIR}/targets.txt "")
endif()

function(tolm_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;INCLUDES;DEFINITIONS;OPTIONS" ${ARGN})
  list(GET F_SOURCES 0 entry)
  get_filename_component(entry ${entry} ABSOLUTE)
  get_filename_component(folder ${entry} DIRECTORY)
  set(corpus ${folder}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "tolm_fuzz(${name}): no corpus folder ${corpus}")
  endif()
  set(targets)
  if(TOLM_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TOLM_FUZZ_OUTPUT_DIR})
    add_dependencies(fuzz ${name})
    string(REPLACE ";" " " options "${F_OPTIONS}")
    file(APPEND ${TOLM_FUZZ_OUTPUT_DIR}/targets.txt "${name} ${corpus} ${options}\n")
    list(APPEND targets ${name})
  endif()
  if(TOLM_BUILD_TESTS AND TOLM_FUZZ_REPLAYS)
    if(NOT TARGET tolm_fuzz_replay_main)
      # One copy of the replay main for every replay program.
      add_library(tolm_fuzz_replay_main STATIC ${TOLM_FUZZ_REPLAY_MAIN})
      _tolm_common(tolm_fuzz_replay_main)
    endif()
    add_executable(${name}_replay ${F_SOURCES})
    set_property(TARGET ${name}_replay PROPERTY TOLM_PCH default)
    target_link_libraries(${name}_replay PRIVATE tolm_fuzz_replay_main)
    set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TOLM_TEST_OUTPUT_DIR})
    add_test(NAME fuzz.${name} COMMAND ${name}_replay ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
    list(APPEND targets ${name}_replay)
  endif()
  foreach(target ${targets})
    _tolm_common(${target})
    # What the targets share (cmake/fuzz: the command line of a tool from the input's bytes).
    target_include_directories(${target} PRIVATE ${F_INCLUDES} ${TOLM_FUZZ_SUPPORT_DIR})
    target_compile_definitions(${target} PRIVATE ${F_DEFINITIONS})
    target_link_libraries(${target} PRIVATE ${F_LIBS})
  endforeach()
endfunction()

# Precompiled headers (g++ only; TOLM_PCH): the standard library's headers and the JSON library
# that most sources include, and for the tests the test framework, are parsed once into a header
# of one of three targets, tolm_pch_tests (test programs), tolm_pch_programs (programs, fuzz
# replays) and tolm_pch_libraries (libraries), each compiled as the executables or the libraries
# are (-fPIE or -fPIC), and every target of the helpers above uses its family's. Left out are
# the targets whose options differ from their family's in a way a precompiled header depends on
# (Qt's -fPIC in executables, an -O of their own), those that precompile headers of their own,
# and those with a source that prints its build time, which the compiler cache must compile
# apart (see tolm_keep_sources_cacheable). g++ reads a precompiled header only before the first
# declaration, so the paths header of a target that uses one comes after it (see
# _tolm_include_paths_header).
#
# The compiler cache caches a compile that reads a precompiled header only when told to be
# sloppy about what it cannot see into (the header's definitions and time macros, and the header
# being newer than the compile's start): those targets run it with that sloppiness, and with
# -fpch-preprocess for the compiles it preprocesses.
#
# Optimised builds precompile the test programs' headers alone, which compile at -O0 there: g++
# 12 reports the warnings of its optimiser (-Warray-bounds in the standard library's string, for
# one) inside the standard library's headers when it reads them from a precompiled header, where
# it keeps them quiet for the same headers read as text, and the optimiser's work leaves little to
# gain in the product's sources anyway.
set(TOLM_PCH_DEFAULT OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TOLM_FUZZ AND NOT TOLM_THREAD_SAFETY)
  set(TOLM_PCH_DEFAULT ON)
endif()
option(TOLM_PCH "Precompile the headers most sources include (g++; the tests' alone in optimised builds)"
  ${TOLM_PCH_DEFAULT})
set(TOLM_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <system_error> <thread> <unordered_map> <utility> <vector>
  <nlohmann/json.hpp>)
set(TOLM_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
set(TOLM_PCH_SLOPPINESS pch_defines,time_macros,include_file_mtime,include_file_ctime)
find_program(TOLM_ENV env)

# The compiler cache's depend mode (CCACHE_DEPEND, which CI sets) would find such a compile by the
# headers its dependency list names, which leaves out the precompiled header: those targets go
# without it.
function(_tolm_pch_launcher target)
  if(TOLM_CCACHE AND TOLM_ENV)
    foreach(language C CXX)
      set_property(TARGET ${target} PROPERTY ${language}_COMPILER_LAUNCHER
        ${TOLM_ENV} -u CCACHE_DEPEND CCACHE_SLOPPINESS=${TOLM_PCH_SLOPPINESS} ${TOLM_CCACHE})
    endforeach()
  endif()
endfunction()

function(_tolm_pch_carrier out family)
  set(carrier tolm_pch_${family})
  set(${out} ${carrier} PARENT_SCOPE)
  if(TARGET ${carrier})
    return()
  endif()
  # A C source too, for the targets with C sources (their header is empty).
  set(sources ${CMAKE_BINARY_DIR}/tolm_pch/${family}.cpp ${CMAKE_BINARY_DIR}/tolm_pch/${family}.c)
  foreach(source ${sources})
    file(CONFIGURE OUTPUT ${source}
      CONTENT "/* Compiled with the precompiled header of the ${family}. */\n")
  endforeach()
  add_library(${carrier} OBJECT ${sources})
  _tolm_common(${carrier})
  _tolm_pch_launcher(${carrier})
  set_target_properties(${carrier} PROPERTIES UNITY_BUILD OFF)
  set(headers ${TOLM_PCH_HEADERS})
  if(family STREQUAL "tests")
    list(APPEND headers ${TOLM_PCH_TEST_HEADERS})
    target_link_libraries(${carrier} PRIVATE GTest::gmock tolm_test_code)
  endif()
  if(family MATCHES "_visible$")
    set_target_properties(${carrier} PROPERTIES CXX_VISIBILITY_PRESET default
      VISIBILITY_INLINES_HIDDEN OFF)
  endif()
  if(NOT family MATCHES "^libraries")
    # As the executables are compiled.
    set_target_properties(${carrier} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${carrier} PRIVATE -fPIE)
  endif()
  # The C sources of a target read it empty.
  list(TRANSFORM headers PREPEND "#include ")
  list(JOIN headers "\n" lines)
  set(header ${CMAKE_BINARY_DIR}/tolm_pch/${family}.h)
  file(CONFIGURE OUTPUT ${header} CONTENT "#ifdef __cplusplus\n${lines}\n#endif\n")
  target_precompile_headers(${carrier} PRIVATE ${header})
endfunction()

# Whether target links Qt, directly or through the libraries it links (Qt adds -fPIC to the
# executables that use it). The answers are kept, as most libraries are asked about many times.
function(_tolm_links_qt out target property)
  get_property(known GLOBAL PROPERTY _TOLM_LINKS_QT_${target}_${property} SET)
  if(known)
    get_property(answer GLOBAL PROPERTY _TOLM_LINKS_QT_${target}_${property})
    set(${out} ${answer} PARENT_SCOPE)
    return()
  endif()
  # Asked again while the answer is made (a cycle of static libraries): no.
  set_property(GLOBAL PROPERTY _TOLM_LINKS_QT_${target}_${property} FALSE)
  set(answer FALSE)
  get_target_property(links ${target} ${property})
  foreach(link IN LISTS links)
    # A library linked for its symbols alone brings no compile options.
    if(link MATCHES "^\\$<LINK_ONLY:")
      continue()
    endif()
    if(link MATCHES "^Qt[0-9]*::")
      set(answer TRUE)
      break()
    endif()
    if(TARGET ${link})
      _tolm_links_qt(qt ${link} INTERFACE_LINK_LIBRARIES)
      if(qt)
        set(answer TRUE)
        break()
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY _TOLM_LINKS_QT_${target}_${property} ${answer})
  set(${out} ${answer} PARENT_SCOPE)
endfunction()

function(_tolm_use_pch target)
  get_target_property(family ${target} TOLM_PCH)
  if(NOT TOLM_PCH OR NOT family)
    return()
  endif()
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT family STREQUAL "tests")
    return()
  endif()
  get_target_property(own ${target} PRECOMPILE_HEADERS)
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(own OR reused OR "${options}" MATCHES "(^|;)-O")
    return()
  endif()
  get_target_property(unity ${target} UNITY_BUILD)
  get_target_property(type ${target} TYPE)
  if(NOT unity)
    return()
  endif()
  if(type STREQUAL "EXECUTABLE")
    _tolm_links_qt(qt ${target} LINK_LIBRARIES)
    if(qt)
      return()
    endif()
  endif()
  if(family STREQUAL "tests")
    set(family tests)
  elseif(type STREQUAL "EXECUTABLE")
    set(family programs)
  else()
    set(family libraries)
  endif()
  # The standard library's types take the visibility of the header's compile: a library that
  # exports everything (win32) has a header of its own.
  get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
  get_target_property(inlines ${target} VISIBILITY_INLINES_HIDDEN)
  if(visibility STREQUAL "default" AND NOT inlines)
    string(APPEND family _visible)
  elseif(NOT visibility STREQUAL "hidden" OR NOT inlines)
    return()
  endif()
  _tolm_pch_carrier(carrier ${family})
  target_precompile_headers(${target} REUSE_FROM ${carrier})
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>
    # A header that does not fit is read as text, which is only slower: say so, but build on.
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-error=invalid-pch>)
  _tolm_pch_launcher(${target})
  set_property(TARGET ${target} PROPERTY TOLM_PCH_USED ON)
endfunction()

# What a clone in another folder, or a new day, would compile to other text misses the compiler
# cache; tolm_keep_sources_cacheable() keeps that out of the sources that are worth caching:
# - Paths of the build and the tree in compile definitions (NAME="$<TARGET_FILE:x>", tests'
#   paths of the programs and libraries they run): every such definition of every target moves
#   into one generated source, the library tolm_paths, that defines the texts
#   (tolm_path_<target>_NAME); a target's sources see NAME as that array, declared in a header of
#   the target's forced into them whose text is the same in every clone.
# - A source that prints its build time (__DATE__, __TIME__: only norv's build stamp, which the
#   services' banners call) stays out of the unity batches, so that it alone is compiled again.
# Called once, after every target is made.
function(tolm_keep_sources_cacheable)
  _tolm_all_targets(targets ${CMAKE_SOURCE_DIR})
  set(folder ${CMAKE_BINARY_DIR}/tolm_paths)
  set(all_texts)
  set(users)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    _tolm_dated_sources_apart(${target} dated)
    if(NOT dated)
      _tolm_use_pch(${target})
    endif()
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    if(NOT definitions)
      continue()
    endif()
    set(kept)
    set(declarations)
    set(texts)
    string(MAKE_C_IDENTIFIER "${target}" prefix)
    set(prefix "tolm_path_${prefix}")
    foreach(definition IN LISTS definitions)
      set(name)
      if(definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
        set(name ${CMAKE_MATCH_1})
        set(text "${CMAKE_MATCH_2}")
        string(FIND "${text}" "$<TARGET_FILE" generated)
        string(FIND "${text}" "${CMAKE_SOURCE_DIR}/" in_tree)
        string(FIND "${text}" "${CMAKE_BINARY_DIR}/" in_build)
        # The top of the tree or of the build itself counts as a path in it.
        if(text STREQUAL "${CMAKE_SOURCE_DIR}" OR text STREQUAL "${CMAKE_BINARY_DIR}")
          set(in_tree 0)
        endif()
        if(generated EQUAL -1 AND NOT in_tree EQUAL 0 AND NOT in_build EQUAL 0)
          set(name)
        endif()
      endif()
      if(name)
        list(APPEND kept "${name}=${prefix}_${name}")
        string(APPEND declarations "extern const char ${prefix}_${name}[];\n")
        string(APPEND texts "extern \"C\" const char ${prefix}_${name}[] = \"${text}\";\n")
      else()
        list(APPEND kept "${definition}")
      endif()
    endforeach()
    if(NOT texts)
      continue()
    endif()
    file(GENERATE OUTPUT ${folder}/${target}.h CONTENT
      "#pragma once\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n${declarations}#ifdef __cplusplus\n}\n#endif\n")
    string(APPEND all_texts "${texts}")
    list(APPEND users ${target})
    set_property(TARGET ${target} PROPERTY COMPILE_DEFINITIONS "${kept}")
    _tolm_include_paths_header(${target} ${folder}/${target}.h)
  endforeach()
  if(NOT users)
    return()
  endif()
  # One small source for all of them: the only one a clone compiles anew.
  file(GENERATE OUTPUT ${folder}/paths.cpp CONTENT "${all_texts}")
  add_library(tolm_paths STATIC ${folder}/paths.cpp)
  _tolm_common(tolm_paths)
  set_target_properties(tolm_paths PROPERTIES UNITY_BUILD OFF)
  foreach(target ${users})
    target_link_libraries(${target} PRIVATE tolm_paths)
  endforeach()
endfunction()

# The target `product`: what the run command needs, and nothing of the tests, fuzz replays or
# benchmarks: every program and library of the product that lands in <build>/bin (the programs,
# libraries, plug-ins, tools and the simulator) and the utility targets that put files there
# (named by tolm_product_part). Called once, after every target is made.
set_property(GLOBAL PROPERTY TOLM_PRODUCT_PARTS "")
function(tolm_product_part)
  set_property(GLOBAL APPEND PROPERTY TOLM_PRODUCT_PARTS ${ARGN})
endfunction()

function(tolm_product_target)
  _tolm_all_targets(targets ${CMAKE_SOURCE_DIR})
  get_property(parts GLOBAL PROPERTY TOLM_PRODUCT_PARTS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
    elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      get_target_property(folder ${target} LIBRARY_OUTPUT_DIRECTORY)
    else()
      continue()
    endif()
    # The tests' own programs and plug-ins that land there too (…ForTesting, …_for_testing,
    # the test modules and plug-ins, the stress and sample programs) are not the product's.
    if(target MATCHES "ForTesting$|_for_testing$|(^|_)test(_|$)|Test|_stress$|_sample$")
      continue()
    endif()
    # Compared as text: the build's path may hold characters a regular expression reads apart.
    string(FIND "${folder}/" "${TOLM_OUTPUT_DIR}/" at)
    if(at EQUAL 0)
      list(APPEND parts ${target})
    endif()
  endforeach()
  add_custom_target(product)
  add_dependencies(product ${parts})
endfunction()

# The paths header of a target (see tolm_keep_sources_cacheable) is forced into its sources.
# Where the target reads a precompiled header, which the compiler reads only before any
# declaration and CMake puts after the target's options, the unity batches include the paths
# header at their top instead, by a path relative to the build (so their text stays the same in
# every clone), and only the sources compiled apart from the batches have it forced in.
function(_tolm_include_paths_header target header)
  get_target_property(pch ${target} TOLM_PCH_USED)
  if(NOT pch)
    target_compile_options(${target} PRIVATE "SHELL:-include ${header}")
    return()
  endif()
  file(RELATIVE_PATH relative ${CMAKE_BINARY_DIR} ${header})
  set_property(TARGET ${target} PROPERTY UNITY_BUILD_CODE_BEFORE_INCLUDE
    "#include \"${relative}\"")
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR})
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc|cxx|c)$" OR source MATCHES "^\\$<")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}")
      set(source ${folder}/${source})
    endif()
    # The sources CMake leaves out of the batches.
    set(apart FALSE)
    foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
        INCLUDE_DIRECTORIES)
      get_source_file_property(value ${source} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(apart TRUE)
      endif()
    endforeach()
    if(apart)
      set_property(SOURCE ${source} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
        "SHELL:-include ${header}")
    endif()
  endforeach()
endfunction()

function(_tolm_all_targets out folder)
  get_property(here DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder ${subfolders})
    _tolm_all_targets(more ${subfolder})
    list(APPEND here ${more})
  endforeach()
  set(${out} ${here} PARENT_SCOPE)
endfunction()

function(_tolm_dated_sources_apart target out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|c)$" OR source MATCHES "^\\$<")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}")
      set(source ${folder}/${source})
    endif()
    if(NOT EXISTS "${source}")
      continue()
    endif()
    file(STRINGS "${source}" dated REGEX "__DATE__|__TIME__" LIMIT_COUNT 1)
    if(dated)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()
