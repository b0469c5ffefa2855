# The logging tests (label logging): one executable, two shared libraries with the library built
# in, and the stress program run as real processes.
foreach(module A B)
  tolm_shared_library(logging_test_module_${module} ${CMAKE_CURRENT_SOURCE_DIR}/tests/modules/test_module.cpp)
  target_compile_definitions(logging_test_module_${module} PRIVATE TEST_MODULE_COMPONENT=u\"Module${module}\")
  target_link_libraries(logging_test_module_${module} PRIVATE norv_logging)
endforeach()

file(GLOB LOGGING_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
tolm_test(logging_tests LABELS logging SOURCES ${LOGGING_TEST_SOURCES}
  LIBS norv_logging ${CMAKE_DL_LIBS})
target_include_directories(logging_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_compile_definitions(logging_tests PRIVATE
  TEST_MODULE_A_PATH="$<TARGET_FILE:logging_test_module_A>"
  TEST_MODULE_B_PATH="$<TARGET_FILE:logging_test_module_B>")
add_dependencies(logging_tests logging_test_module_A logging_test_module_B)
if(TARGET norv_logging_stress)
  target_compile_definitions(logging_tests PRIVATE
    LOGGING_STRESS_PATH="$<TARGET_FILE:norv_logging_stress>")
  add_dependencies(logging_tests norv_logging_stress)
endif()

# What other accounts can do to a privileged process's log (label security): the
# same source is built over the older generation too (older/tests/tests.cmake).
tolm_test(logging_security_tests LABELS security
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/security/log_security_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/log_test_support.cpp
  LIBS norv_logging)
target_include_directories(logging_security_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
