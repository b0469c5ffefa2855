tolm_test(http_request_tests LABELS http
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_request_test.cpp
  LIBS norv_common https_test_server)
