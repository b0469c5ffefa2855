# The download library against the back-end simulator's download area on 127.0.0.1.
find_package(nlohmann_json 3 REQUIRED)
tolm_test(zobrel_tests LABELS download
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp ${CMAKE_CURRENT_LIST_DIR}/download_proxy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/download_fixture.cpp ${CMAKE_CURRENT_LIST_DIR}/connect_proxy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fuzz/header_fuzz.cpp
  LIBS Zobrel zobrel_core backend_testing norv_logging win32)
if(TARGET zobrel_tests)
  target_include_directories(zobrel_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../src)
  target_compile_definitions(zobrel_tests PRIVATE TOLM_FUZZ_REPLAY=1
    ZOBREL_HEADER_CORPUS="${CMAKE_CURRENT_LIST_DIR}/fuzz/corpus/zobrel_header_fuzz")
endif()
