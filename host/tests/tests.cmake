# The host's tests: unit tests of the core's pieces, and tests that run a real Garrow process on a
# fresh machine with test plug-ins, driven over the control channel.
tolm_plugin(host_test_plugin ${CMAKE_CURRENT_LIST_DIR}/plugins/test_plugin.cpp)
target_link_libraries(host_test_plugin PRIVATE norv_common norv_logging ${CMAKE_DL_LIBS})
# The same plug-in as a second library, for two plug-ins of one host.
tolm_plugin(host_test_plugin_b ${CMAKE_CURRENT_LIST_DIR}/plugins/test_plugin.cpp)
target_link_libraries(host_test_plugin_b PRIVATE norv_common norv_logging ${CMAKE_DL_LIBS})
# The test plug-in finds the messaging library that its host has loaded already.
foreach(plugin host_test_plugin host_test_plugin_b)
  target_compile_definitions(${plugin} PRIVATE HOST_TEST_BEXLO_PATH="$<TARGET_FILE:Bexlo>")
endforeach()
tolm_plugin(host_raw_plugin ${CMAKE_CURRENT_LIST_DIR}/plugins/raw_plugin.cpp)
target_link_libraries(host_raw_plugin PRIVATE norv_common norv_logging)
tolm_plugin(host_crash_plugin ${CMAKE_CURRENT_LIST_DIR}/plugins/crash_plugin.cpp)
target_link_libraries(host_crash_plugin PRIVATE norv_common norv_logging)

file(GLOB HOST_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
tolm_test(host_tests LABELS host
  SOURCES ${HOST_TESTS} ${CMAKE_CURRENT_LIST_DIR}/host_fixture.cpp
  LIBS garrow_core Bexlo)
if(TARGET host_tests)
  target_include_directories(host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(host_tests PRIVATE
    GARROW_PATH="$<TARGET_FILE:Garrow>"
    BEXLO_PATH="$<TARGET_FILE:Bexlo>"
    HOST_TEST_PLUGIN_PATH="$<TARGET_FILE:host_test_plugin>"
    HOST_TEST_PLUGIN_B_PATH="$<TARGET_FILE:host_test_plugin_b>"
    HOST_RAW_PLUGIN_PATH="$<TARGET_FILE:host_raw_plugin>"
    HOST_CRASH_PLUGIN_PATH="$<TARGET_FILE:host_crash_plugin>")
  add_dependencies(host_tests Garrow Bexlo host_test_plugin host_test_plugin_b host_raw_plugin)
  add_dependencies(host_tests host_crash_plugin)
endif()
