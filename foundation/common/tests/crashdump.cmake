# Crash dumps: children that crash in every way the hooks catch, and the dump reader that the tests
# run on what they leave.

file(GLOB CRASHDUMP_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/crash_dump_*_test.cpp)
if(CRASHDUMP_TESTS)
  tolm_test(crash_dump_tests LABELS crashdump
    SOURCES ${CRASHDUMP_TESTS} ${CMAKE_CURRENT_LIST_DIR}/../tools/dumpread/dump_reader.cpp
    LIBS norv_common)
  if(TARGET crash_dump_tests)
    target_include_directories(crash_dump_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tools/dumpread)
    target_compile_definitions(crash_dump_tests PRIVATE NORV_DUMPREAD_PATH="$<TARGET_FILE:dumpread>")
    add_dependencies(crash_dump_tests dumpread)
  endif()
endif()
