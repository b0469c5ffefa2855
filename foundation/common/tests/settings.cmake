# The settings client wrapper against the real store (hosted by Garrow through the store's test
# fixture), with the client library bound through the delay-load map as products bind it. The
# fixture is defined by the store's folder, so the test is added once every target is known.
set(NORV_SETTINGS_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
function(norv_settings_tests NORV_SETTINGS_TEST_DIR)
  if(NOT TARGET zorvel_store_testing OR NOT TARGET Keltra_32)
    return()
  endif()
  tolm_test(norv_settings_tests LABELS foundation settings-client
    SOURCES ${NORV_SETTINGS_TEST_DIR}/settings_wrapper_test.cpp
    LIBS zorvel_store_testing norv_common ${CMAKE_DL_LIBS})
  target_compile_definitions(norv_settings_tests PRIVATE KELTRA_32_PATH="$<TARGET_FILE:Keltra_32>")
  add_dependencies(norv_settings_tests zorvel_store_testing_programs Keltra_32)
endfunction()
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL norv_settings_tests [[${NORV_SETTINGS_TEST_DIR}]])")
