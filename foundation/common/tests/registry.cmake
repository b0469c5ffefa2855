# The registry wrapper (Registry / Win32Registry) over the machine's registry.
file(GLOB REGISTRY_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/registry_*_test.cpp)
tolm_test(norv_registry_tests LABELS registry foundation SOURCES ${REGISTRY_TEST_SOURCES} LIBS norv_common)
