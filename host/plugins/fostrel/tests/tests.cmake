# Fostrel's tests: the decision table, and the plug-in in a real Garrow beside the real store
# (the store's test fixture, once it is part of the build: checked at the end of the
# configuration, when every target is known), with the controlled plug-ins' hosts in session 0
# and in a user session.
set(FOSTREL_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

function(fostrel_tests FOSTREL_TEST_DIR)
  if(NOT TARGET zorvel_store_testing)
    return()
  endif()
  tolm_test(fostrel_tests LABELS host
    SOURCES ${FOSTREL_TEST_DIR}/fostrel_test.cpp
    LIBS zorvel_store_testing fostrel_activation Keltra_32 Bexlo norv_common win32)
  target_include_directories(fostrel_tests PRIVATE ${FOSTREL_TEST_DIR})
  target_compile_definitions(fostrel_tests PRIVATE
    FOSTREL_PATH="$<TARGET_FILE:Fostrel>"
    KELTRA_32_PATH="$<TARGET_FILE:Keltra_32>"
    GARROW_PATH="$<TARGET_FILE:Garrow>"
    HOST_TEST_PLUGIN_PATH="$<TARGET_FILE:host_test_plugin>")
  add_dependencies(fostrel_tests zorvel_store_testing_programs Fostrel Keltra_32)
endfunction()
# Deferred with the folder's value of now.
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL fostrel_tests [[${FOSTREL_TEST_DIR}]])")
