# Kestrow's tests: the plug-in in a real service host under a real service manager, with per-user
# hosts in the sessions of the `wts` tool. The test build reads shorter waits from its
# registration, so that the tests wait for states rather than for the product's pauses.
tolm_plugin(kestrow_for_testing ${CMAKE_CURRENT_LIST_DIR}/../kestrow.cpp)
target_include_directories(kestrow_for_testing PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_definitions(kestrow_for_testing PRIVATE KESTROW_TIMINGS_FOR_TESTING=1)
target_link_libraries(kestrow_for_testing PRIVATE garrow_core)

tolm_test(kestrow_tests LABELS host
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kestrow_test.cpp ${CMAKE_SOURCE_DIR}/host/tests/host_fixture.cpp
  LIBS Bexlo norv_common win32)
if(TARGET kestrow_tests)
  target_include_directories(kestrow_tests PRIVATE ${CMAKE_SOURCE_DIR}/host/tests)
  target_compile_definitions(kestrow_tests PRIVATE
    KESTROW_PATH="$<TARGET_FILE:Kestrow>"
    KESTROW_FOR_TESTING_PATH="$<TARGET_FILE:kestrow_for_testing>"
    GARROW_PATH="$<TARGET_FILE:Garrow>"
    BEXLO_PATH="$<TARGET_FILE:Bexlo>"
    WTS_TOOL_PATH="$<TARGET_FILE:wts>"
    WENDLO_PLUGIN_PATH="$<TARGET_FILE:Wendlo>"
    WENDLO_PROGRAM_PATH="$<TARGET_FILE:wendlo>"
    HOST_TEST_PLUGIN_PATH="$<TARGET_FILE:host_test_plugin>"
    HOST_RAW_PLUGIN_PATH="$<TARGET_FILE:host_raw_plugin>")
  add_dependencies(kestrow_tests Kestrow kestrow_for_testing Garrow Bexlo wts host_test_plugin
    host_raw_plugin Wendlo wendlo)
endif()
