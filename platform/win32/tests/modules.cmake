# The library that the module-loading tests load: it lands in <build>/bin like every deliverable's
# libraries, and the tests learn where through a compile definition.
tolm_shared_library(TestModule ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_module.cpp)
add_dependencies(win32_tests TestModule)
target_compile_definitions(win32_tests PRIVATE TOLM_TEST_MODULE_PATH="$<TARGET_FILE:TestModule>")
target_include_directories(TestModule PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)

# A library with an entry and resources, for the tests of DllMain and the resource functions.
tolm_shared_library(EntryModule ${CMAKE_CURRENT_SOURCE_DIR}/tests/entry_module.cpp)
target_link_libraries(EntryModule PRIVATE win32)
tolm_resources(EntryModule ${CMAKE_CURRENT_SOURCE_DIR}/tests/resources/resources.txt)
add_dependencies(win32_tests EntryModule)
target_compile_definitions(win32_tests PRIVATE ENTRY_MODULE_PATH="$<TARGET_FILE:EntryModule>")
