# Bulk TCP echo through the stack behind a TUN device, against a plain TUN
# packet forwarder in the same run (root: makes its own network namespaces).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  corvanta_add_bench(stack_echo_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/stack_echo_bench.cpp LIBS corvanta_stack)
  target_include_directories(stack_echo_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/stack/e2e)
endif()
