# The programs the capture benchmark script (capture_bench.sh) runs beside the
# engine: the plain TUN-to-TUN packet forwarder it measures against, and the
# connection load generator (programs, not Google Benchmarks).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(tun_forwarder ${CMAKE_CURRENT_LIST_DIR}/tun_forwarder.cpp)
  target_include_directories(tun_forwarder PRIVATE ${CMAKE_SOURCE_DIR}/tests/stack/e2e)
  add_executable(conn_load ${CMAKE_CURRENT_LIST_DIR}/conn_load.cpp)
endif()
