corvanta_add_bench(rules_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rules_bench.cpp LIBS corvanta_router)
