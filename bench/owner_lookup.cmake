# Owner lookups of new local ports on loopback, as the capture does them when
# connections are set up.
corvanta_add_bench(owner_lookup_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/owner_lookup_bench.cpp LIBS corvanta_sniffer)
