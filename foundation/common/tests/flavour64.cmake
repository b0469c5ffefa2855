# The foundation library's 64-bit build under test (label foundation64): the registry wrapper and
# the delay-load resolver of norv_common64, binding the 64-bit messaging library.
file(GLOB FLAVOUR64_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/flavour64_*_test.cpp)
if(FLAVOUR64_TESTS AND TARGET norv_common64)
  tolm_test(flavour64_common_tests LABELS foundation64 SOURCES ${FLAVOUR64_TESTS}
    LIBS norv_common64 ${CMAKE_DL_LIBS})
  if(TARGET flavour64_common_tests)
    target_compile_definitions(flavour64_common_tests PRIVATE
      BEXLO64_PATH="$<TARGET_FILE:Bexlo64>"
      DELAY_TEST_DEPS_PATH="$<TARGET_FILE:DelayTestDeps>")
    add_dependencies(flavour64_common_tests Bexlo64 DelayTestDeps)
  endif()
endif()
