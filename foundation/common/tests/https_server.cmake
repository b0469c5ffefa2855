# The HTTPS server that plays the back end in tests of every component that talks to it.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(https_test_server STATIC ${CMAKE_CURRENT_LIST_DIR}/support/https_test_server.cpp)
target_include_directories(https_test_server PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(https_test_server PUBLIC PkgConfig::CPP_HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads
  PRIVATE tolm_defaults)
set_target_properties(https_test_server PROPERTIES POSITION_INDEPENDENT_CODE ON)

tolm_test(https_test_server_tests LABELS http
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/https_test_server_test.cpp
  LIBS https_test_server CURL::libcurl)
