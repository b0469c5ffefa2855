# The task scheduler, on a clock the tests move by hand.
file(GLOB SCHEDULER_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/scheduler_*_test.cpp)
if(SCHEDULER_TESTS)
  tolm_test(scheduler_tests LABELS scheduler SOURCES ${SCHEDULER_TESTS} LIBS norv_common)
endif()
