# Test plug-ins of both metadata forms and the faulty ones, beside the test programs.
function(wendlo_test_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;DEFINITIONS" ${ARGN})
  tolm_shared_library(${name} ${P_SOURCES} tests/plugins/test_plugin_base.h)
  set_target_properties(${name} PROPERTIES AUTOMOC ON
    LIBRARY_OUTPUT_DIRECTORY ${TOLM_TEST_OUTPUT_DIR})
  target_include_directories(${name} PRIVATE tests/plugins)
  target_compile_definitions(${name} PRIVATE ${P_DEFINITIONS})
  target_link_libraries(${name} PRIVATE WendloTypes Qt5::Core)
endfunction()

wendlo_test_plugin(wendlo_test_moc SOURCES tests/plugins/cbor_plugin.h tests/plugins/cbor_plugin.cpp)
wendlo_test_plugin(wendlo_test_binary_json SOURCES tests/plugins/binary_json_plugin.cpp
  DEFINITIONS TEST_PLUGIN_NAME="BinaryJsonPlugin" TEST_PLUGIN_IID="com.norvane.test.binaryjson")
wendlo_test_plugin(wendlo_test_init_false SOURCES tests/plugins/binary_json_plugin.cpp
  DEFINITIONS TEST_PLUGIN_NAME="InitFalse" TEST_PLUGIN_IID="com.norvane.test.initfalse"
  TEST_PLUGIN_INITIALIZE_RESULT=false)
wendlo_test_plugin(wendlo_test_no_entry SOURCES tests/plugins/binary_json_plugin.cpp
  DEFINITIONS TEST_PLUGIN_NAME="NoEntry" TEST_PLUGIN_IID="com.norvane.test.noentry"
  TEST_PLUGIN_NO_INSTANCE=1)

tolm_test(wendlo_tests LABELS platform wendlo
  SOURCES tests/framework_test.cpp tests/plugin_metadata_test.cpp
  LIBS wendlo_framework win32)
set_target_properties(wendlo_tests PROPERTIES AUTOMOC ON)
target_compile_definitions(wendlo_tests PRIVATE
  WENDLO_TEST_MOC="$<TARGET_FILE:wendlo_test_moc>"
  WENDLO_TEST_BINARY_JSON="$<TARGET_FILE:wendlo_test_binary_json>"
  WENDLO_TEST_INIT_FALSE="$<TARGET_FILE:wendlo_test_init_false>"
  WENDLO_TEST_NO_ENTRY="$<TARGET_FILE:wendlo_test_no_entry>")
add_dependencies(wendlo_tests wendlo_test_moc wendlo_test_binary_json wendlo_test_init_false
  wendlo_test_no_entry)

# The program run as an account in a session, driven over its control channel.
tolm_static_library(wendlo_testing testing/framework_process.h testing/framework_process.cpp)
target_include_directories(wendlo_testing PUBLIC testing)
target_link_libraries(wendlo_testing PUBLIC wendlo_framework Bexlo win32 win32_testing_main
  GTest::gtest)
target_compile_definitions(wendlo_testing PRIVATE WENDLO_PROGRAM_PATH="$<TARGET_FILE:wendlo>"
  WENDLO_SOURCE_TOP="${CMAKE_SOURCE_DIR}")
add_dependencies(wendlo_testing wendlo)

tolm_test(wendlo_process_tests LABELS platform wendlo
  SOURCES tests/framework_process_test.cpp LIBS wendlo_testing)
target_compile_definitions(wendlo_process_tests PRIVATE
  WENDLO_TEST_MOC="$<TARGET_FILE:wendlo_test_moc>"
  SAMPLE_CUSTOMIZATION="${CMAKE_SOURCE_DIR}/scripts/data/customization/100.txt")
add_dependencies(wendlo_process_tests wendlo_test_moc)

# The grab on a real window, on a display of its own, when the machine has the X virtual frame
# buffer.
find_program(XVFB_RUN xvfb-run)
if(XVFB_RUN)
  add_test(NAME wendlo.xvfb.TheMainWindowOnADisplayMatchesItsReference
    COMMAND ${TOLM_XVFB_RUN}
      $<TARGET_FILE:wendlo_process_tests> --gtest_filter=*OnADisplayMatchesItsReference)
  set_tests_properties(wendlo.xvfb.TheMainWindowOnADisplayMatchesItsReference PROPERTIES
    LABELS "platform;wendlo")
endif()

# The client library WendloApi loaded as its callers load it, against the program.
tolm_test(wendlo_api_tests LABELS wendlo SOURCES tests/wendlo_api_test.cpp
  LIBS wendlo_testing ${CMAKE_DL_LIBS})
target_compile_definitions(wendlo_api_tests PRIVATE WENDLO_API_PATH="$<TARGET_FILE:WendloApi>")
add_dependencies(wendlo_api_tests WendloApi)
