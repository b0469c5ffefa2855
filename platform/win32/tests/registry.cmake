# The registry stand-in's tests: real hive files, real child processes (other uids among them) and
# the reg tool, in an executable of their own under the label "registry".
file(GLOB WIN32_REGISTRY_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/registry/*_test.cpp)
tolm_test(win32_registry_tests LABELS registry platform SOURCES ${WIN32_REGISTRY_TESTS} LIBS win32)
if(TARGET win32_registry_tests)  # the reg tool's tests run the program
  add_dependencies(win32_registry_tests reg)
endif()
