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
