# Helper functions every component uses, so that warnings, visibility, position-independent code
# and output folders are set in one place.
#
#   tolm_static_library(name src...)   a library built into each deliverable that uses it
#   tolm_shared_library(name src...)   a shared library or plug-in, named after its deliverable
#   tolm_program(name src...)          a program
#   tolm_test(name LABELS l... SOURCES s... LIBS t...)   a GoogleTest executable registered with CTest
#
# Programs and shared libraries land together in <build>/bin, the way the product's installation
# folder holds executables beside the libraries they load.

set(TOLM_OUTPUT_DIR ${CMAKE_BINARY_DIR}/bin)
set(TOLM_TEST_OUTPUT_DIR ${CMAKE_BINARY_DIR}/tests)

add_library(tolm_defaults INTERFACE)
target_compile_options(tolm_defaults INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-invalid-offsetof>)
target_compile_definitions(tolm_defaults INTERFACE _FILE_OFFSET_BITS=64)
if(TOLM_WERROR)
  target_compile_options(tolm_defaults INTERFACE -Werror)
endif()
if(TOLM_SANITIZE)
  target_compile_options(tolm_defaults INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(tolm_defaults INTERFACE -fsanitize=address,undefined)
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
endfunction()

function(tolm_shared_library name)
  add_library(${name} SHARED ${ARGN})
  _tolm_common(${name})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${TOLM_OUTPUT_DIR}
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
endfunction()

function(tolm_program name)
  add_executable(${name} ${ARGN})
  _tolm_common(${name})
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
  cmake_parse_arguments(T "" "" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  _tolm_common(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TOLM_TEST_OUTPUT_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} win32_testing_main GTest::gmock)
  include(GoogleTest)
  # The labels must reach set_tests_properties as one list value, not as separate arguments.
  string(REPLACE ";" "\\;" labels "${T_LABELS}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${labels}"
    DISCOVERY_TIMEOUT 60)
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
