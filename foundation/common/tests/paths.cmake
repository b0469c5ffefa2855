# Paths and special folders.
file(GLOB PATHS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/paths_*_test.cpp)
tolm_test(norv_paths_tests LABELS foundation SOURCES ${PATHS_TEST_SOURCES} LIBS norv_common)
