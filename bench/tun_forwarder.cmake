# The plain TUN-to-TUN packet forwarder that the capture benchmark script
# measures against (a program, not a Google Benchmark).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(tun_forwarder ${CMAKE_CURRENT_LIST_DIR}/tun_forwarder.cpp)
  target_include_directories(tun_forwarder PRIVATE ${CMAKE_SOURCE_DIR}/tests/stack/e2e)
endif()
