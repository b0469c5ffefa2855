# The store's back-end synchronisation: `ServerComm` (the HTTPS connection to the back end's
# settings interface) and the document's side of a synchronisation, which is part of `Settings`.
# Built once the documents library exists.
if(TARGET zorvel_documents)
  tolm_static_library(zorvel_sync ${CMAKE_CURRENT_LIST_DIR}/src/server_comm.cpp
                      ${CMAKE_CURRENT_LIST_DIR}/src/settings_sync.cpp)
  target_include_directories(zorvel_sync PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
  target_link_libraries(zorvel_sync PUBLIC zorvel_documents norv_common
    PRIVATE norv_logging)
  # A push notification's bytes from the push channel to the type the store acts on.
  tolm_fuzz(zorvel_push_notification_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz/push_notification_fuzz.cpp
    LIBS zorvel_sync push_channel norv_logging OPTIONS -max_len=2048)
endif()

# Tests of the synchronisation against the back-end simulator (a child process).
if(TOLM_BUILD_TESTS AND TARGET zorvel_sync)
  tolm_test(zorvel_sync_tests LABELS settings-sync
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sync_test.cpp
    LIBS zorvel_sync backend_testing norv_common norv_logging)
endif()

# The store in a real Garrow synchronising with the simulator (its stand-in for the
# client-authentication service hands out the token); the store's test fixture comes from
# `zorvel_store_testing`.
if(TOLM_BUILD_TESTS AND TARGET zorvel_sync)
  tolm_test(zorvel_sync_store_tests LABELS settings-sync
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sync_store_test.cpp
    LIBS zorvel_store_testing backend_testing)
  add_dependencies(zorvel_sync_store_tests zorvel_store_testing_programs backend)
endif()
