# The settings client's tests: the library against a scripted store on the real channel (the
# records on the wire, the answers as callers see them, notifications), the detached objects, and
# the library against the real store hosted by Garrow (once the store plug-in is part of the
# build; checked at the end of the configuration, when every target is known).
set(KELTRA_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

tolm_test(keltra_tests LABELS settings-client
  SOURCES ${KELTRA_TEST_DIR}/scripted_store_test.cpp ${KELTRA_TEST_DIR}/object_test.cpp
          ${KELTRA_TEST_DIR}/keltra_c_calls.c ${KELTRA_TEST_DIR}/fuzz/object_text_fuzz.cpp
  LIBS Keltra_32 zendra_common Bexlo norv_common)
if(TARGET keltra_tests)
  target_include_directories(keltra_tests PRIVATE ${KELTRA_TEST_DIR})
  target_compile_definitions(keltra_tests PRIVATE
    BEXLO_PATH="$<TARGET_FILE:Bexlo>" BEXLO64_PATH="$<TARGET_FILE:Bexlo64>"
    KELTRA_64_PATH="$<TARGET_FILE:Keltra_64>" TOLM_FUZZ_REPLAY=1)
  add_dependencies(keltra_tests Keltra_64 Bexlo64)
endif()

function(keltra_store_tests KELTRA_TEST_DIR)
  if(NOT TARGET Zorvel OR NOT TARGET keltra_tests)
    return()
  endif()
  tolm_test(keltra_store_tests LABELS settings-client
    SOURCES ${KELTRA_TEST_DIR}/store_test.cpp ${KELTRA_TEST_DIR}/keltra_c_calls.c
            ${CMAKE_SOURCE_DIR}/settings/service/tests/plugin_store_fixture.cpp
            ${CMAKE_SOURCE_DIR}/host/tests/host_fixture.cpp
    LIBS Keltra_32 zendra_common Bexlo norv_common)
  target_include_directories(keltra_store_tests PRIVATE ${KELTRA_TEST_DIR}
    ${CMAKE_SOURCE_DIR}/settings/service/tests ${CMAKE_SOURCE_DIR}/host/tests)
  target_compile_definitions(keltra_store_tests PRIVATE
    GARROW_PATH="$<TARGET_FILE:Garrow>"
    BEXLO_PATH="$<TARGET_FILE:Bexlo>"
    ZORVEL_PATH="$<TARGET_FILE:Zorvel>"
    SKARN_PATH="$<TARGET_FILE:Skarn>"
    QUILLET_32_PATH="$<TARGET_FILE:Quillet_32>"
    KELTRA_32_PATH="$<TARGET_FILE:Keltra_32>"
    HOST_TEST_PLUGIN_PATH="$<TARGET_FILE:host_test_plugin>"
    HOST_RAW_PLUGIN_PATH="$<TARGET_FILE:host_raw_plugin>")
  add_dependencies(keltra_store_tests Garrow Zorvel Skarn Quillet_32 host_test_plugin
    host_raw_plugin)
endfunction()
# Deferred with the folder's value of now.
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL keltra_store_tests [[${KELTRA_TEST_DIR}]])")
