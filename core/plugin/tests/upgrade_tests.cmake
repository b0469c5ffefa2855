# The product upgrade's tests: the test installer program, the upgrade against the real agent,
# store and installer, with the notifier's and the telemetry's libraries, the events store and
# the metrics plug-in for the host's end-to-end runs (after the configuration, when client
# authentication's fixture exists) and the metadata reader's fuzz target.
tolm_fuzz(corlith_metadata_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/metadata_fuzz.cpp
  LIBS corlith_core)

if(NOT TOLM_BUILD_TESTS)
  return()
endif()
find_package(nlohmann_json 3 REQUIRED)
tolm_program(upgrade_test_installer ${CMAKE_CURRENT_LIST_DIR}/upgrade_test_installer.cpp)
target_link_libraries(upgrade_test_installer PRIVATE win32 nlohmann_json::nlohmann_json)

function(corlith_upgrade_tests CORE_DIR)
  if(NOT TARGET quessa_testing)
    return()
  endif()
  tolm_test(corlith_upgrade_tests LABELS core
    SOURCES ${CORE_DIR}/tests/upgrade_test.cpp ${CORE_DIR}/tests/upgrade_host_test.cpp
            ${CORE_DIR}/tests/corlith_fixture.cpp
            ${CORE_DIR}/tests/corlith_log.cpp
            ${CORE_DIR}/tests/notifier_testing.cpp
            ${CMAKE_SOURCE_DIR}/events/tests/hollin_api.cpp
    LIBS quessa_testing corlith_core trellan_store jelko_state Keltra_32 norv_common
         norv_logging marrick_store)
  target_include_directories(corlith_upgrade_tests PRIVATE ${CMAKE_SOURCE_DIR}/events/tests)
  target_compile_definitions(corlith_upgrade_tests PRIVATE
    CORLITH_PATH="$<TARGET_FILE:Corlith>" TRELLAN32_PATH="$<TARGET_FILE:Trellan32>"
    JELKOAPI_PATH="$<TARGET_FILE:Jelkoapi>" ZOBREL_PATH="$<TARGET_FILE:Zobrel>"
    QUILLET_32_PATH="$<TARGET_FILE:Quillet_32>" BEXLO_PATH="$<TARGET_FILE:Bexlo>"
    INSTALLER_PATH="$<TARGET_FILE:upgrade_test_installer>" GARROW_PATH="$<TARGET_FILE:Garrow>"
    BRENLOW_PATH="$<TARGET_FILE:Brenlow>" MARRICK_PATH="$<TARGET_FILE:Marrick>"
    HOLLIN_32_PATH="$<TARGET_FILE:Hollin_32>" OSTREL_32_PATH="$<TARGET_FILE:Ostrel_32>"
    VENDREL_PATH="$<TARGET_FILE:Vendrel>" DULVANE_PATH="$<TARGET_FILE:Dulvane>")
  add_dependencies(corlith_upgrade_tests quessa_testing_programs Corlith Trellan32 Jelkoapi Zobrel
    Quillet_32 upgrade_test_installer Brenlow Marrick Hollin_32 Ostrel_32 Vendrel Dulvane)
endfunction()
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL corlith_upgrade_tests [[${CMAKE_CURRENT_SOURCE_DIR}]])")
