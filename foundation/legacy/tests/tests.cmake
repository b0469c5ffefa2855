# Tests of the older utility generations (label foundation-older): one executable per build
# flavour; the common_* sources are compiled into both, since both builds carry them.
file(GLOB LEGACY_COMMON_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/common_*_test.cpp)
file(GLOB LEGACY_32_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/build32_*_test.cpp)
file(GLOB LEGACY_40_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/build40_*_test.cpp)
set(LEGACY_TEST_SUPPORT ${CMAKE_CURRENT_LIST_DIR}/legacy_test_support.cpp)

tolm_test(legacy_32_tests LABELS foundation-older
  SOURCES ${LEGACY_COMMON_TESTS} ${LEGACY_32_TESTS} ${LEGACY_TEST_SUPPORT}
  LIBS norv_legacy_32)
tolm_test(legacy_40_tests LABELS foundation-older
  SOURCES ${LEGACY_COMMON_TESTS} ${LEGACY_40_TESTS} ${LEGACY_TEST_SUPPORT}
  LIBS norv_legacy_40)
foreach(target legacy_32_tests legacy_40_tests)
  if(TARGET ${target})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  endif()
endforeach()
