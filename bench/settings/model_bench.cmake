# The typed settings model against the real store, beside raw client reads.
if(TARGET Zorvel AND TARGET zendra_settings_tavrel)
  tolm_benchmark(model_bench SOURCES model_bench.cpp LIBS bench_store_host zendra_settings_tavrel Bexlo zendra_common norv_common win32)
  target_compile_definitions(model_bench PRIVATE
    GARROW_PATH="$<TARGET_FILE:Garrow>" BEXLO_PATH="$<TARGET_FILE:Bexlo>"
    ZORVEL_PATH="$<TARGET_FILE:Zorvel>" SKARN_PATH="$<TARGET_FILE:Skarn>"
    QUILLET_32_PATH="$<TARGET_FILE:Quillet_32>")
  add_dependencies(model_bench Garrow Zorvel Skarn Quillet_32)
endif()
