# The report's tests: pages of fixture tasks under a fixed clock, time zone and locale against a
# golden file, their edge cases, the report files and the retention of the report folder, with
# the product's real texts read through the customization reader.
tolm_test(tavrel_report_tests LABELS scanner
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ods_report_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/json_report_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../../tests/tavrel_test_support.cpp
  LIBS tavrel_report norv_logging norv_common win32)
if(TARGET tavrel_report_tests)
  target_include_directories(tavrel_report_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../tests)
  target_compile_definitions(tavrel_report_tests PRIVATE BRENLOW_PATH="$<TARGET_FILE:Brenlow>"
    REPORT_TEXTS="${PROJECT_SOURCE_DIR}/scripts/data/customization/200.txt"
    REPORT_GOLDEN="${CMAKE_CURRENT_LIST_DIR}/golden/report.html"
    REPORT_STYLE_SHEET="${CMAKE_CURRENT_LIST_DIR}/../ui/scan_report.css")
  add_dependencies(tavrel_report_tests Brenlow)
endif()

# The exclusions of the page from the real store.
if(TARGET zorvel_store_testing)
  tolm_test(tavrel_report_store_tests LABELS scanner
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ods_report_store_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/../../tests/tavrel_test_support.cpp
    LIBS tavrel_report zorvel_store_testing Keltra_32 nlohmann_json::nlohmann_json)
  if(TARGET tavrel_report_store_tests)
    target_include_directories(tavrel_report_store_tests PRIVATE
      ${CMAKE_CURRENT_LIST_DIR}/../../tests)
    target_compile_definitions(tavrel_report_store_tests PRIVATE
      BRENLOW_PATH="$<TARGET_FILE:Brenlow>"
      REPORT_TEXTS="${PROJECT_SOURCE_DIR}/scripts/data/customization/200.txt"
      REPORT_GOLDEN="${CMAKE_CURRENT_LIST_DIR}/golden/report.html")
    add_dependencies(tavrel_report_store_tests zorvel_store_testing_programs Brenlow)
  endif()
endif()

# The page in Chromium: its look against a reference image and markup that stays text.
find_package(Qt5 COMPONENTS Gui REQUIRED)
tolm_test(tavrel_report_browser_tests LABELS scanner
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ods_report_browser_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../../tests/tavrel_test_support.cpp
  LIBS tavrel_report Qt5::Gui)
if(TARGET tavrel_report_browser_tests)
  target_include_directories(tavrel_report_browser_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/../../tests)
  target_compile_definitions(tavrel_report_browser_tests PRIVATE
    BRENLOW_PATH="$<TARGET_FILE:Brenlow>"
    REPORT_TEXTS="${PROJECT_SOURCE_DIR}/scripts/data/customization/200.txt"
    REPORT_GOLDEN="${CMAKE_CURRENT_LIST_DIR}/golden/report.html"
    REPORT_REFERENCE_IMAGE="${CMAKE_CURRENT_LIST_DIR}/golden/report.png"
    REPORT_INSTALL_DIR="${TOLM_OUTPUT_DIR}")
  add_dependencies(tavrel_report_browser_tests Brenlow)
endif()
