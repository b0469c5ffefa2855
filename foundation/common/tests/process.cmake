# Process launching: sessions, the user-interface launcher, the shell.
file(GLOB PROCESS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/process_*_test.cpp)
tolm_test(norv_process_tests LABELS foundation SOURCES ${PROCESS_TEST_SOURCES} LIBS norv_common)
