# Brastow's tests: the plug-in and its test plug-ins in a real Garrow beside the real store and the
# back-end simulator, and the settings provider in the test process against the same store. Made
# at the end of the configuration, when the store's fixture and the simulator's are known.
set(BRASTOW_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

foreach(variant Recording Failing)
  tolm_plugin(Brastow${variant} ${BRASTOW_TEST_DIR}/plugins/brastow_test_plugin.cpp)
  target_link_libraries(Brastow${variant} PRIVATE brastow_core)
  string(COMPARE EQUAL ${variant} Failing failing)
  target_compile_definitions(Brastow${variant} PRIVATE BRASTOW_FAILING_APPLIER=$<BOOL:${failing}>)
  set_target_properties(Brastow${variant} PROPERTIES LIBRARY_OUTPUT_DIRECTORY
    ${CMAKE_BINARY_DIR}/tests/plugins)
endforeach()

function(brastow_tests BRASTOW_TEST_DIR)
  if(NOT TARGET zorvel_store_testing OR NOT TARGET backend_testing OR NOT TARGET Tindle
     OR NOT TARGET winfw_testing)
    return()
  endif()
  tolm_test(brastow_tests LABELS firewall
    SOURCES ${BRASTOW_TEST_DIR}/brastow_fixture.cpp ${BRASTOW_TEST_DIR}/plugin_test.cpp
            ${BRASTOW_TEST_DIR}/provider_test.cpp ${BRASTOW_TEST_DIR}/reapply_test.cpp
            ${BRASTOW_TEST_DIR}/network_settings_test.cpp ${BRASTOW_TEST_DIR}/dns_cache_test.cpp
            ${BRASTOW_TEST_DIR}/rules_test.cpp ${BRASTOW_TEST_DIR}/rule_hosts_test.cpp
            ${BRASTOW_TEST_DIR}/rule_read_back_test.cpp ${BRASTOW_TEST_DIR}/rule_writer_test.cpp
            ${BRASTOW_TEST_DIR}/applier_test.cpp ${BRASTOW_TEST_DIR}/isolation_network_test.cpp
            ${BRASTOW_TEST_DIR}/status_observer_test.cpp ${BRASTOW_TEST_DIR}/isolation_handlers_test.cpp
            ${BRASTOW_TEST_DIR}/profile_selection_test.cpp ${BRASTOW_TEST_DIR}/profile_road_test.cpp
            ${BRASTOW_TEST_DIR}/event_monitor_test.cpp
    LIBS zorvel_store_testing backend_testing winfw_testing brastow_core Keltra_32 Bexlo zendra_common
         norv_common norv_logging win32)
  target_include_directories(brastow_tests PRIVATE ${BRASTOW_TEST_DIR})
  target_compile_definitions(brastow_tests PRIVATE
    BRASTOW_PATH="$<TARGET_FILE:Brastow>"
    BRASTOW_RECORDING_PATH="$<TARGET_FILE:BrastowRecording>"
    BRASTOW_FAILING_PATH="$<TARGET_FILE:BrastowFailing>"
    KELTRA_32_PATH="$<TARGET_FILE:Keltra_32>"
    TINDLE_PATH="$<TARGET_FILE:Tindle>"
    GARROW_PATH="$<TARGET_FILE:Garrow>"
    TESTNET_PATH="$<TARGET_FILE:testnet>"
    MACHINE_TOOL="$<TARGET_FILE:machine>"
    REG_TOOL="$<TARGET_FILE:reg>")
  add_dependencies(brastow_tests zorvel_store_testing_programs Brastow BrastowRecording
    BrastowFailing Keltra_32 Tindle machine reg Garrow testnet)
endfunction()
# Deferred with the folder's value of now.
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL brastow_tests [[${BRASTOW_TEST_DIR}]])")
