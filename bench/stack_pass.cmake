# One pass of the stack adapter's loop with 10 and with 10,000 idle
# connections held (driven in-process with crafted segments).
corvanta_add_bench(stack_pass_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/stack_pass_bench.cpp LIBS corvanta_netstack)
target_include_directories(stack_pass_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/netstack)
