# The plug-in glue, driven through a real plug-in library by a small test host.
tolm_plugin(norv_test_plugin ${CMAKE_CURRENT_LIST_DIR}/plugin/test_plugin.cpp)
target_link_libraries(norv_test_plugin PRIVATE norv_common)

file(GLOB PLUGIN_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/plugin_*_test.cpp)
tolm_test(plugin_base_tests LABELS plugin-base
  SOURCES ${PLUGIN_TESTS} ${CMAKE_CURRENT_LIST_DIR}/plugin/test_host.cpp
  LIBS norv_common)
if(TARGET plugin_base_tests)
  target_include_directories(plugin_base_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/plugin)
  target_compile_definitions(plugin_base_tests PRIVATE
    NORV_TEST_PLUGIN_PATH="$<TARGET_FILE:norv_test_plugin>")
  add_dependencies(plugin_base_tests norv_test_plugin)
endif()
