# The older generation's tests (label logging): its own behaviours and every listed difference,
# the shared statement and two-module tests built over this generation, and the stress program of
# this generation alone and mixed with the current one's.
set(LOGGING_TESTS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/../tests)
foreach(module A B)
  tolm_shared_library(logging_older_test_module_${module} ${LOGGING_TESTS_DIR}/modules/test_module.cpp)
  target_compile_definitions(logging_older_test_module_${module} PRIVATE TEST_MODULE_COMPONENT=u\"Module${module}\")
  target_link_libraries(logging_older_test_module_${module} PRIVATE norv_logging_older)
endforeach()

file(GLOB LOGGING_OLDER_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
tolm_test(logging_older_tests LABELS logging SOURCES ${LOGGING_OLDER_TEST_SOURCES}
  ${LOGGING_TESTS_DIR}/log_test_support.cpp
  ${LOGGING_TESTS_DIR}/log_message_test.cpp
  ${LOGGING_TESTS_DIR}/two_modules_test.cpp
  LIBS norv_logging_older ${CMAKE_DL_LIBS})
target_include_directories(logging_older_tests PRIVATE ${LOGGING_TESTS_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_compile_definitions(logging_older_tests PRIVATE
  TEST_MODULE_A_PATH="$<TARGET_FILE:logging_older_test_module_A>"
  TEST_MODULE_B_PATH="$<TARGET_FILE:logging_older_test_module_B>"
  LOGGING_OLDER_STRESS_PATH="$<TARGET_FILE:norv_logging_older_stress>"
  LOGGING_CURRENT_STRESS_PATH="$<TARGET_FILE:norv_logging_stress>")
add_dependencies(logging_older_tests logging_older_test_module_A logging_older_test_module_B
  norv_logging_older_stress norv_logging_stress)

# What other accounts can do to a privileged process's log, over this generation.
tolm_test(logging_older_security_tests LABELS security
  SOURCES ${LOGGING_TESTS_DIR}/security/log_security_test.cpp
  ${LOGGING_TESTS_DIR}/log_test_support.cpp
  LIBS norv_logging_older)
target_include_directories(logging_older_security_tests PRIVATE ${LOGGING_TESTS_DIR})
