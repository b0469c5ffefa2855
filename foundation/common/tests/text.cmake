# Text, Base64 and SHA-1, versions, the file reader, time stamps and the system checks.
file(GLOB TEXT_TEST_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/text_*_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/version_*_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_*_test.cpp)
tolm_test(norv_text_tests LABELS foundation SOURCES ${TEXT_TEST_SOURCES} LIBS norv_common)
