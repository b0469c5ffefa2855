# What another account can do to a machine that root prepared: each test prepares the machine
# with the machine tool as root and runs a child under another uid against it. Label "security".
file(GLOB WIN32_SECURITY_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/machine_security/*.cpp)
tolm_test(win32_security_tests LABELS security platform SOURCES ${WIN32_SECURITY_TESTS} LIBS win32)
if(TARGET win32_security_tests)
  add_dependencies(win32_security_tests machine reg scm wts)
  target_include_directories(win32_security_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/machine_security)
  # The tools (and, when built, the host the run command starts) are programs of one folder.
  target_compile_definitions(win32_security_tests PRIVATE
    TOLM_TOOLS_DIR="$<TARGET_FILE_DIR:machine>")
endif()
