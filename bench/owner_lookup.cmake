# Owner lookups of new connections on loopback, as the capture does them when
# connections are set up: socket diagnostics against the /proc tables (Linux).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  corvanta_add_bench(owner_lookup_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/owner_lookup_bench.cpp
                     LIBS corvanta_sniffer_backend)
endif()
