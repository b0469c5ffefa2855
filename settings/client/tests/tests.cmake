# The settings client's tests: the library against a scripted store on the real channel (the
# records on the wire, the answers as callers see them, notifications), the detached objects, and
# the library against the real store hosted by Garrow (through the store's test fixture, once it
# is part of the build; checked at the end of the configuration, when every target is known).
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
  if(NOT TARGET zorvel_store_testing OR NOT TARGET keltra_tests)
    return()
  endif()
  tolm_test(keltra_store_tests LABELS settings-client
    SOURCES ${KELTRA_TEST_DIR}/store_test.cpp ${KELTRA_TEST_DIR}/keltra_c_calls.c
    LIBS zorvel_store_testing Keltra_32 zendra_common Bexlo norv_common)
  target_include_directories(keltra_store_tests PRIVATE ${KELTRA_TEST_DIR})
  add_dependencies(keltra_store_tests zorvel_store_testing_programs)

  # The elevated handle with the admin relay Wardel, started through the shell's elevated start.
  if(TARGET Wardel)
    tolm_test(keltra_elevated_tests LABELS settings-tools
      SOURCES ${KELTRA_TEST_DIR}/elevated_test.cpp
      LIBS zorvel_store_testing Keltra_32 zendra_common Bexlo norv_common)
    target_compile_definitions(keltra_elevated_tests PRIVATE WARDEL_PATH="$<TARGET_FILE:Wardel>")
    add_dependencies(keltra_elevated_tests zorvel_store_testing_programs Wardel)
  endif()
endfunction()
# Deferred with the folder's value of now.
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL keltra_store_tests [[${KELTRA_TEST_DIR}]])")
