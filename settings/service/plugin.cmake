# The settings store plug-in Zorvel: the plug-in object and its channel, the settings manager, the
# access rules and the late-bound base files. `zorvel_requests` (the access rules and the request
# values) builds on the channel record alone; the manager and the plug-in need the documents and
# the back-end synchronisation.
tolm_static_library(zorvel_requests ${CMAKE_CURRENT_LIST_DIR}/src/request_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/latebound.cpp)
target_include_directories(zorvel_requests PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(zorvel_requests PUBLIC zendra_common zorvel_storage norv_common win32
  nlohmann_json::nlohmann_json PRIVATE norv_logging)

if(TARGET zorvel_sync)
  tolm_static_library(zorvel_manager ${CMAKE_CURRENT_LIST_DIR}/src/settings_manager.cpp)
  target_link_libraries(zorvel_manager PUBLIC zorvel_requests zorvel_sync zorvel_documents
    PRIVATE bexlo_headers norv_logging)

  # The plug-in library. The messaging library, the push client and the client-authentication
  # library are bound through the delay-load map at start; build them with it.
  tolm_plugin(Zorvel ${CMAKE_CURRENT_LIST_DIR}/src/zendra_plugin.cpp)
  target_compile_definitions(Zorvel PRIVATE TOLM_FLAVOUR_32=1)
  target_link_libraries(Zorvel PRIVATE zorvel_manager bexlo_headers norv_common norv_logging)
  add_dependencies(Zorvel Bexlo Skarn Quillet_32)
endif()

if(TOLM_BUILD_TESTS)
  tolm_test(zorvel_rules_tests LABELS settings
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/manager_rules_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/manager_request_fuzz.cpp
    LIBS zorvel_requests norv_logging)
  if(TARGET zorvel_rules_tests)
    target_compile_definitions(zorvel_rules_tests PRIVATE TOLM_FUZZ_REPLAY=1)
  endif()
endif()

# The fuzz target of the request values and accounts.
tolm_fuzz(zorvel_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/manager_request_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/request_context.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/src
  LIBS zorvel_storage zendra_common norv_common norv_logging win32
  OPTIONS ${TOLM_FUZZ_JSON_MAX_LEN})

# Tests that run the store in a real Garrow on a fresh machine, and tests of the manager in the
# test process with the store's clock in the test's hand.
#
# `zorvel_store_testing` is the store's test fixture for every test that needs a running store
# (the client library's too): link it and derive from store_test::StoreTest
# (tests/plugin_store_fixture.h); add_dependencies on `zorvel_store_testing_programs` so that the
# host, the plug-in and its libraries are built.
if(TOLM_BUILD_TESTS AND TARGET Zorvel)
  set(ZORVEL_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/tests)
  add_library(zorvel_store_testing STATIC ${ZORVEL_TEST_DIR}/plugin_store_fixture.cpp
    ${CMAKE_SOURCE_DIR}/host/tests/host_fixture.cpp)
  _tolm_common(zorvel_store_testing)
  target_include_directories(zorvel_store_testing PUBLIC ${ZORVEL_TEST_DIR}
    ${CMAKE_SOURCE_DIR}/host/tests)
  target_link_libraries(zorvel_store_testing PUBLIC zendra_common win32_testing_main Bexlo
    bexlo_headers norv_common)
  target_compile_definitions(zorvel_store_testing PRIVATE
    GARROW_PATH="$<TARGET_FILE:Garrow>"
    BEXLO_PATH="$<TARGET_FILE:Bexlo>"
    HOST_TEST_PLUGIN_PATH="$<TARGET_FILE:host_test_plugin>"
    HOST_RAW_PLUGIN_PATH="$<TARGET_FILE:host_raw_plugin>"
    ZORVEL_PATH="$<TARGET_FILE:Zorvel>"
    SKARN_PATH="$<TARGET_FILE:Skarn>"
    QUILLET_32_PATH="$<TARGET_FILE:Quillet_32>")
  add_custom_target(zorvel_store_testing_programs)
  add_dependencies(zorvel_store_testing_programs Garrow Zorvel Bexlo Skarn Quillet_32
    host_test_plugin host_raw_plugin)
  add_dependencies(zorvel_store_testing zorvel_store_testing_programs)

  tolm_test(zorvel_plugin_tests LABELS settings
    SOURCES ${ZORVEL_TEST_DIR}/plugin_host_test.cpp ${ZORVEL_TEST_DIR}/plugin_rights_test.cpp
            ${ZORVEL_TEST_DIR}/plugin_bounds_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/src/zendra_plugin.cpp
    LIBS zorvel_store_testing zorvel_manager Bexlo bexlo_headers norv_common norv_logging)
endif()

if(TOLM_BUILD_TESTS AND TARGET zorvel_manager)
  tolm_test(zorvel_manager_tests LABELS settings
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/manager_clock_test.cpp
    LIBS zorvel_manager backend_testing norv_common norv_logging)
  target_compile_definitions(zorvel_manager_tests PRIVATE
    BEXLO_PATH="$<TARGET_FILE:Bexlo>"
    SKARN_PATH="$<TARGET_FILE:Skarn>"
    QUILLET_32_PATH="$<TARGET_FILE:Quillet_32>")
  add_dependencies(zorvel_manager_tests Bexlo Skarn Quillet_32)
endif()
