# The scanner's tests. The program's own runs (real processes in fresh machine roots), the command
# line, the console mirror and control handler, the machine lookups; the scan settings against
# the real store; the data-sharing layer.
tolm_test(tavrel_tests LABELS scanner
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tavrel_test_support.cpp
          ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/console_mirror_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/system_lookups_test.cpp
  LIBS tavrel_core)
if(TARGET tavrel_tests)
  target_include_directories(tavrel_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(tavrel_tests PRIVATE
    TAVREL_PATH="$<TARGET_FILE:Tavrel>" BEXLO_PATH="$<TARGET_FILE:Bexlo>"
    OSTREL_32_PATH="$<TARGET_FILE:Ostrel_32>" KELTRA_32_PATH="$<TARGET_FILE:Keltra_32>")
  add_dependencies(tavrel_tests Tavrel Bexlo Ostrel_32 Keltra_32)
endif()

if(TARGET zorvel_store_testing)
  tolm_test(tavrel_settings_tests LABELS scanner
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ods_settings_test.cpp
    LIBS tavrel_core zorvel_store_testing Keltra_32)
  if(TARGET tavrel_settings_tests)
    add_dependencies(tavrel_settings_tests zorvel_store_testing_programs)
  endif()
endif()

tolm_test(tavrel_ui_tests LABELS scanner
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../ui/tests/data_peer_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../ui/tests/localization_reader_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../ui/tests/logger_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tavrel_test_support.cpp
  LIBS tavrel_ui norv_logging norv_common)
if(TARGET tavrel_ui_tests)
  target_include_directories(tavrel_ui_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(tavrel_ui_tests PRIVATE BRENLOW_PATH="$<TARGET_FILE:Brenlow>")
  add_dependencies(tavrel_ui_tests Brenlow)
endif()

# The infection records and the task records.
tolm_test(tavrel_infection_tests LABELS scanner
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../infections/tests/infection_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/scanning_task_test.cpp
  LIBS tavrel_infections tavrel_tasks)

# The exclusion of detections against the real store and the admin relay.
if(TARGET zorvel_store_testing AND TARGET Wardel)
  tolm_test(tavrel_exclusions_tests LABELS scanner
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../infections/tests/exclusions_test.cpp
    LIBS tavrel_infections zorvel_store_testing Keltra_32 nlohmann_json::nlohmann_json)
  if(TARGET tavrel_exclusions_tests)
    target_compile_definitions(tavrel_exclusions_tests PRIVATE WARDEL_PATH="$<TARGET_FILE:Wardel>")
    add_dependencies(tavrel_exclusions_tests zorvel_store_testing_programs Wardel)
  endif()
endif()

# The engine adapter and its loader thread against the engine stand-in.
if(TARGET kavo_testing)
  tolm_test(tavrel_engine_tests LABELS scanner
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../engine/tests/fennick_initializer_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/../engine/tests/scan_api_adapter_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tavrel_test_support.cpp
    LIBS tavrel_engine kavo_testing Wostrel nlohmann_json::nlohmann_json norv_common norv_logging)
  if(TARGET tavrel_engine_tests)
    target_include_directories(tavrel_engine_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  endif()
endif()

# The engine adapter's settings: exclusions and scan actions against the real store and relay.
if(TARGET zorvel_store_testing AND TARGET Wardel AND TARGET kavo_testing)
  tolm_test(tavrel_engine_settings_tests LABELS scanner
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../engine/tests/adapter_settings_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tavrel_test_support.cpp
    LIBS tavrel_engine zorvel_store_testing kavo_testing Keltra_32 nlohmann_json::nlohmann_json)
  if(TARGET tavrel_engine_settings_tests)
    target_include_directories(tavrel_engine_settings_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(tavrel_engine_settings_tests PRIVATE
      WARDEL_PATH="$<TARGET_FILE:Wardel>")
    add_dependencies(tavrel_engine_settings_tests zorvel_store_testing_programs Wardel)
  endif()
endif()

# The multi-part scan and the adapter's task callbacks against the engine stand-in.
if(TARGET kavo_testing)
  tolm_test(tavrel_scan_tests LABELS scanner
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../engine/tests/complex_scan_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tavrel_test_support.cpp
    LIBS tavrel_scan kavo_testing nlohmann_json::nlohmann_json norv_common norv_logging util)
  if(TARGET tavrel_scan_tests)
    target_include_directories(tavrel_scan_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  endif()
endif()

# The cleaner against the engine stand-in, the real store and the admin relay.
if(TARGET zorvel_store_testing AND TARGET Wardel AND TARGET kavo_testing)
  tolm_test(tavrel_cleaner_tests LABELS scanner
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../infections/tests/cleaner_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tavrel_test_support.cpp
    LIBS tavrel_cleaner tavrel_scan zorvel_store_testing kavo_testing Keltra_32
         nlohmann_json::nlohmann_json norv_common norv_logging)
  if(TARGET tavrel_cleaner_tests)
    target_include_directories(tavrel_cleaner_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(tavrel_cleaner_tests PRIVATE WARDEL_PATH="$<TARGET_FILE:Wardel>")
    add_dependencies(tavrel_cleaner_tests zorvel_store_testing_programs Wardel)
  endif()
endif()

# The session notices, the message channel and the gaming-mode detector, with Bexlo servers of
# the sessions' users and the gaming-mode library.
tolm_test(tavrel_session_tests LABELS scanner
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../ui/tests/session_notices_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tavrel_test_support.cpp
  LIBS tavrel_session Bexlo nlohmann_json::nlohmann_json norv_common norv_logging win32)
if(TARGET tavrel_session_tests)
  target_include_directories(tavrel_session_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(tavrel_session_tests PRIVATE BEXLO_PATH="$<TARGET_FILE:Bexlo>"
    TRESSICK_PATH="$<TARGET_FILE:Tressick>" TRESSICK_TOOL="$<TARGET_FILE:tressick>")
  add_dependencies(tavrel_session_tests Tressick tressick)
endif()

# Whole runs of the program: the engine stand-in, the real store, session receivers and the
# gaming-mode library, the console on a pseudo-terminal; a report in Chromium where installed.
if(TARGET zorvel_store_testing AND TARGET kavo_testing)
  tolm_test(tavrel_run_tests LABELS scanner
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/scan_run_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tavrel_test_support.cpp
    LIBS zorvel_store_testing kavo_testing Keltra_32 Bexlo nlohmann_json::nlohmann_json
         norv_common norv_logging win32 util)
  if(TARGET tavrel_run_tests)
    target_include_directories(tavrel_run_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(tavrel_run_tests PRIVATE
      TAVREL_PATH="$<TARGET_FILE:Tavrel>" BEXLO_PATH="$<TARGET_FILE:Bexlo>"
      OSTREL_32_PATH="$<TARGET_FILE:Ostrel_32>" KELTRA_32_PATH="$<TARGET_FILE:Keltra_32>"
      BRENLOW_PATH="$<TARGET_FILE:Brenlow>" TRESSICK_PATH="$<TARGET_FILE:Tressick>"
      TRESSICK_TOOL="$<TARGET_FILE:tressick>"
      REPORT_TEXTS="${PROJECT_SOURCE_DIR}/scripts/data/customization/200.txt")
    add_dependencies(tavrel_run_tests Tavrel Bexlo Ostrel_32 Keltra_32 Brenlow Tressick tressick
      zorvel_store_testing_programs)
  endif()
endif()

# The scan summary's road to the simulator's ingestion, on the alert road's machine (store,
# Quessa, Dulvane and the simulator), once all of them are part of the build (checked at the end
# of the configuration).
function(tavrel_report_road_tests SCANNER_TESTS)
  if(NOT TOLM_BUILD_TESTS OR NOT TARGET Dulvane OR NOT TARGET Pelvane OR NOT TARGET quessa_testing
     OR NOT TARGET kavo_testing OR NOT TARGET pelvane_core)
    return()
  endif()
  set(alert_tests ${CMAKE_SOURCE_DIR}/alerts/plugin/tests)
  tolm_test(tavrel_report_road_tests LABELS scanner
    SOURCES ${SCANNER_TESTS}/report_upload_road_test.cpp ${SCANNER_TESTS}/tavrel_test_support.cpp
    LIBS quessa_testing kavo_testing pelvane_core zendra_common Keltra_32 norv_logging win32)
  target_include_directories(tavrel_report_road_tests PRIVATE ${SCANNER_TESTS} ${alert_tests})
  target_compile_definitions(tavrel_report_road_tests PRIVATE
    TAVREL_PATH="$<TARGET_FILE:Tavrel>" TASKS_TOOL="$<TARGET_FILE:tasks>"
    PELVANE_PATH="$<TARGET_FILE:Pelvane>" DULVANE_PATH="$<TARGET_FILE:Dulvane>"
    KELTRA_32_PATH="$<TARGET_FILE:Keltra_32>" KELTRA_64_PATH="$<TARGET_FILE:Keltra_64>"
    OSTREL_32_PATH="$<TARGET_FILE:Ostrel_32>" BEXLO_PATH="$<TARGET_FILE:Bexlo>"
    BEXLO64_PATH="$<TARGET_FILE:Bexlo64>" BRENLOW_PATH="$<TARGET_FILE:Brenlow>"
    TRESSICK_PATH="$<TARGET_FILE:Tressick>"
    REPORT_TEXTS="${PROJECT_SOURCE_DIR}/scripts/data/customization/200.txt")
  add_dependencies(tavrel_report_road_tests Tavrel tasks Pelvane Dulvane Keltra_32 Keltra_64
    Ostrel_32 Bexlo Bexlo64 Brenlow Tressick quessa_testing_programs kavoengine kavo kavoapi32)
endfunction()
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL tavrel_report_road_tests [[${CMAKE_CURRENT_LIST_DIR}]])")
