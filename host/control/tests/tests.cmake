# Garvel's tests: its exports loaded as its callers load them, against real Garrow processes on a
# fresh machine (the host tests' fixture and test plug-in).
tolm_test(garvel_tests LABELS host
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/garvel_test.cpp ${CMAKE_SOURCE_DIR}/host/tests/host_fixture.cpp
  LIBS Bexlo norv_common win32 ${CMAKE_DL_LIBS})
if(TARGET garvel_tests)
  target_include_directories(garvel_tests PRIVATE ${CMAKE_SOURCE_DIR}/host/tests)
  target_compile_definitions(garvel_tests PRIVATE
    GARVEL_PATH="$<TARGET_FILE:Garvel>"
    GARROW_PATH="$<TARGET_FILE:Garrow>"
    BEXLO_PATH="$<TARGET_FILE:Bexlo>"
    HOST_TEST_PLUGIN_PATH="$<TARGET_FILE:host_test_plugin>"
    HOST_RAW_PLUGIN_PATH="$<TARGET_FILE:host_raw_plugin>")
  add_dependencies(garvel_tests Garvel Garrow Bexlo host_test_plugin host_raw_plugin)
endif()
