corvanta_add_bench(stack_wire_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/stack_wire_bench.cpp LIBS corvanta_stack)
