# The typed model's tests run against the real store: Zorvel hosted by a real Garrow, through the
# store's test fixture. The setting groups' tests run once per program build.
if(TARGET zorvel_store_testing)
  tolm_test(zendra_model_tests LABELS settings-model
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_test_support.cpp
            ${CMAKE_CURRENT_LIST_DIR}/property_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tree_listener_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/controller_test.cpp
    LIBS zendra_model zorvel_store_testing Keltra_32 norv_common norv_logging)
  target_include_directories(zendra_model_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(zendra_model_tests zorvel_store_testing_programs)

  set(tavrel_sources ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fuzz/notification_fuzz.cpp)
  set(programs ${ZENDRA_SETTINGS_PROGRAMS})
  while(programs)
    list(POP_FRONT programs program number)
    tolm_test(zendra_settings_${program}_tests LABELS settings-model
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_test_support.cpp
              ${CMAKE_CURRENT_LIST_DIR}/groups_test.cpp
              ${CMAKE_CURRENT_LIST_DIR}/roots_test.cpp ${${program}_sources}
      LIBS zendra_settings_${program} zorvel_store_testing norv_common norv_logging)
    target_include_directories(zendra_settings_${program}_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    add_dependencies(zendra_settings_${program}_tests zorvel_store_testing_programs)
  endwhile()
  target_compile_definitions(zendra_settings_tavrel_tests PRIVATE TOLM_FUZZ_REPLAY=1)
endif()
