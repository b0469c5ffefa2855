# The library that the module-loading tests load: it lands in <build>/bin like every deliverable's
# libraries, and the tests learn where through a compile definition.
tolm_shared_library(TestModule ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_module.cpp)
add_dependencies(win32_tests TestModule)
target_compile_definitions(win32_tests PRIVATE TOLM_TEST_MODULE_PATH="$<TARGET_FILE:TestModule>")
target_include_directories(TestModule PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
