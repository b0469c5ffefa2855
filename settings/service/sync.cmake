# The store's back-end synchronisation: `ServerComm` (the HTTPS connection to the back end's
# settings interface) and the document's side of a synchronisation, which is part of `Settings`.
# Built once the documents library exists.
if(TARGET zorvel_documents)
  tolm_static_library(zorvel_sync ${CMAKE_CURRENT_LIST_DIR}/src/server_comm.cpp
                      ${CMAKE_CURRENT_LIST_DIR}/src/settings_sync.cpp)
  target_include_directories(zorvel_sync PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
  target_link_libraries(zorvel_sync PUBLIC zorvel_documents norv_common
    PRIVATE norv_logging)
endif()

# Tests of the synchronisation against the back-end simulator (a child process).
if(TOLM_BUILD_TESTS AND TARGET zorvel_sync)
  tolm_test(zorvel_sync_tests LABELS settings-sync
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sync_test.cpp
    LIBS zorvel_sync backend_testing norv_common norv_logging)
endif()

# The store in a real Garrow synchronising with the simulator (its stand-in for the
# client-authentication service hands out the token).
if(TOLM_BUILD_TESTS AND TARGET zorvel_sync AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/plugin_store_fixture.cpp)
  set(ZORVEL_SYNC_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/tests)
  tolm_test(zorvel_sync_store_tests LABELS settings-sync
    SOURCES ${ZORVEL_SYNC_TEST_DIR}/sync_store_test.cpp ${ZORVEL_SYNC_TEST_DIR}/plugin_store_fixture.cpp
            ${CMAKE_SOURCE_DIR}/host/tests/host_fixture.cpp
    LIBS zendra_common backend_testing Bexlo bexlo_headers norv_common norv_logging)
  target_include_directories(zorvel_sync_store_tests PRIVATE ${ZORVEL_SYNC_TEST_DIR}
    ${CMAKE_SOURCE_DIR}/host/tests)
  target_compile_definitions(zorvel_sync_store_tests PRIVATE
    GARROW_PATH="$<TARGET_FILE:Garrow>"
    BEXLO_PATH="$<TARGET_FILE:Bexlo>"
    HOST_TEST_PLUGIN_PATH="$<TARGET_FILE:host_test_plugin>"
    HOST_RAW_PLUGIN_PATH="$<TARGET_FILE:host_raw_plugin>"
    ZORVEL_PATH="$<TARGET_FILE:Zorvel>"
    SKARN_PATH="$<TARGET_FILE:Skarn>"
    QUILLET_32_PATH="$<TARGET_FILE:Quillet_32>")
  add_dependencies(zorvel_sync_store_tests Garrow Zorvel Bexlo Skarn Quillet_32 host_test_plugin
    host_raw_plugin)
endif()
