# The firewall's tests: the rule model alone, and the service, the in-process objects and the
# tool on a machine root where the service manager runs "MpsSvc".
tolm_static_library(winfw_testing testing/winfw_fixture.cpp)
target_include_directories(winfw_testing PUBLIC testing)
target_link_libraries(winfw_testing PUBLIC winfw_service win32_testing_main)
target_compile_definitions(winfw_testing PRIVATE WINFW_PROGRAM_FOLDER="${TOLM_OUTPUT_DIR}")
add_dependencies(winfw_testing winfwd FirewallAPI fwpuclnt winfw)

file(GLOB WINFW_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
tolm_test(winfw_tests LABELS platform winfw SOURCES ${WINFW_TESTS}
  LIBS winfw_testing winfw_service fwpuclnt win32)
