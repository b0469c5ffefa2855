# The logging library's 64-bit builds under test (label foundation64): one test source, run over
# each generation's 64-bit flavour.
set(FLAVOUR64_LOGGING_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/flavour64_logging_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../log_test_support.cpp)

tolm_test(flavour64_logging_tests LABELS foundation64 SOURCES ${FLAVOUR64_LOGGING_TEST_SOURCES}
  LIBS norv_logging64)
if(TARGET flavour64_logging_tests)
  target_include_directories(flavour64_logging_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
endif()

if(TARGET norv_logging_older64)
  tolm_test(flavour64_logging_older_tests LABELS foundation64
    SOURCES ${FLAVOUR64_LOGGING_TEST_SOURCES} LIBS norv_logging_older64)
  if(TARGET flavour64_logging_older_tests)
    target_include_directories(flavour64_logging_older_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
    target_compile_definitions(flavour64_logging_older_tests PRIVATE NORV_TEST_OLDER_GENERATION=1)
  endif()
endif()
