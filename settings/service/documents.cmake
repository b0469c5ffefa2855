# The store's documents: `Settings` (one per product and account), the statistics collector and
# the change notifier. The messaging library and the push client are bound at first use, so the
# library links only their headers.
tolm_static_library(zorvel_documents service/src/settings.cpp service/src/statistics.cpp
  service/src/change_notifier.cpp service/src/read_rules.cpp)
target_include_directories(zorvel_documents PUBLIC service/src
  PRIVATE ${CMAKE_SOURCE_DIR}/push/client/include)
target_link_libraries(zorvel_documents PUBLIC zorvel_schema zorvel_storage zendra_common
  norv_common nlohmann_json::nlohmann_json win32
  PRIVATE bexlo_headers norv_logging)

if(TOLM_BUILD_TESTS)
  tolm_test(zorvel_documents_tests LABELS settings
    SOURCES service/tests/documents_test.cpp service/tests/documents_files_test.cpp
            service/tests/statistics_test.cpp service/tests/journal_test.cpp
            service/tests/change_reports_test.cpp
            service/tests/fuzz/documents_fuzz.cpp service/tests/fuzz/journal_fuzz.cpp
    LIBS zorvel_documents norv_logging)
  if(TARGET zorvel_documents_tests)
    target_compile_definitions(zorvel_documents_tests PRIVATE TOLM_FUZZ_REPLAY=1)
  endif()
endif()

# Fuzz targets of the documents over damaged files, and of the journal reader over damaged
# journals.
tolm_fuzz(zorvel_documents_fuzz SOURCES service/tests/fuzz/documents_fuzz.cpp
  LIBS zorvel_documents norv_logging)
tolm_fuzz(zorvel_journal_fuzz SOURCES service/tests/fuzz/journal_fuzz.cpp
  LIBS zorvel_storage norv_logging)

if(TOLM_BUILD_TESTS)
  tolm_test(zorvel_notifier_tests LABELS settings
    SOURCES service/tests/notifier_test.cpp
    LIBS zorvel_documents Bexlo norv_logging)
  if(TARGET zorvel_notifier_tests)
    target_compile_definitions(zorvel_notifier_tests PRIVATE BEXLO_PATH="$<TARGET_FILE:Bexlo>")
    add_dependencies(zorvel_notifier_tests Bexlo)
  endif()
endif()
