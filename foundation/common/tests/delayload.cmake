# The delay-load resolver: three small libraries to bind, probe modules that carry resolvers of
# their own (two of the standard build, one per other build flavour), and the test executable.
set(DELAY_LOAD_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/delay_load)

foreach(name Alpha Bravo Deps)
  tolm_shared_library(DelayTest${name} ${DELAY_LOAD_TEST_DIR}/test_library.cpp)
  target_compile_definitions(DelayTest${name} PRIVATE DELAY_TEST_LIBRARY=DelayTest${name})
endforeach()
target_compile_definitions(DelayTestDeps PRIVATE DELAY_TEST_WITH_DEPENDENCIES=1)
# Alpha lies beside the test executable, in the folder the search looks at first.
set_target_properties(DelayTestAlpha PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TOLM_TEST_OUTPUT_DIR})

# Two modules of the standard build, each with the foundation library's resolver linked in.
foreach(name One Two)
  tolm_shared_library(DelayProbe${name} ${DELAY_LOAD_TEST_DIR}/probe.cpp)
  target_link_libraries(DelayProbe${name} PRIVATE norv_common)
endforeach()

# The other flavours, built from the same resolver sources with the flavour's definitions.
file(GLOB DELAY_LOAD_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../src/delay_load*.cpp)
function(delay_load_flavour_probe suffix)
  tolm_shared_library(DelayProbe${suffix} ${DELAY_LOAD_TEST_DIR}/probe.cpp ${DELAY_LOAD_SOURCES})
  target_compile_definitions(DelayProbe${suffix} PRIVATE ${ARGN})
  target_include_directories(DelayProbe${suffix} PRIVATE
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../include ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src)
  target_link_libraries(DelayProbe${suffix} PRIVATE win32)
endfunction()
delay_load_flavour_probe(Earlier NORV_DELAY_LOAD_EARLIER_FORM=1)
delay_load_flavour_probe(64 TOLM_FLAVOUR_64=1)
delay_load_flavour_probe(64Older TOLM_FLAVOUR_64=1 NORV_DELAY_LOAD_EARLIER_FORM=1)

file(GLOB DELAY_LOAD_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/delay_load_*_test.cpp)
tolm_test(delay_load_tests LABELS delayload
  SOURCES ${DELAY_LOAD_TESTS} ${DELAY_LOAD_TEST_DIR}/delay_load_fixture.cpp
  LIBS norv_common)
if(TARGET delay_load_tests)
  target_include_directories(delay_load_tests PRIVATE ${DELAY_LOAD_TEST_DIR})
  target_compile_definitions(delay_load_tests PRIVATE
    DELAY_TEST_ALPHA="$<TARGET_FILE:DelayTestAlpha>"
    DELAY_TEST_BRAVO="$<TARGET_FILE:DelayTestBravo>"
    DELAY_TEST_DEPS="$<TARGET_FILE:DelayTestDeps>"
    DELAY_PROBE_ONE="$<TARGET_FILE:DelayProbeOne>"
    DELAY_PROBE_TWO="$<TARGET_FILE:DelayProbeTwo>"
    DELAY_PROBE_EARLIER="$<TARGET_FILE:DelayProbeEarlier>"
    DELAY_PROBE_64="$<TARGET_FILE:DelayProbe64>"
    DELAY_PROBE_64_OLDER="$<TARGET_FILE:DelayProbe64Older>")
  add_dependencies(delay_load_tests DelayTestAlpha DelayTestBravo DelayTestDeps DelayProbeOne
    DelayProbeTwo DelayProbeEarlier DelayProbe64 DelayProbe64Older)
endif()
