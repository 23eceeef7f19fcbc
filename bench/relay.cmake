# Relay throughput through the outbounds' relay on loopback, next to a plain
# kernel copy between two sockets.
corvanta_add_bench(relay_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp LIBS corvanta_proxy)
