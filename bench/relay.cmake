# Relay throughput through the direct outbound on loopback, next to a plain
# kernel copy between two sockets.
set(relay_bench_sources ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp)
# Until base builds its Unicode helpers (see tests/proxy/CMakeLists.txt).
file(GLOB relay_bench_unicode ${CMAKE_SOURCE_DIR}/src/base/unicode*.cpp)
if(NOT relay_bench_unicode)
  list(APPEND relay_bench_sources ${CMAKE_SOURCE_DIR}/tests/proxy/support/ascii_text_fallback.cpp)
endif()
corvanta_add_bench(relay_bench SOURCES ${relay_bench_sources} LIBS corvanta_proxy)
