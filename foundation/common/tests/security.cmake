# Security identities: SIDs, the process identity and SDDL-built security attributes.
file(GLOB SECURITY_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/security_*_test.cpp)
tolm_test(norv_security_tests LABELS foundation SOURCES ${SECURITY_TEST_SOURCES} LIBS norv_common)
