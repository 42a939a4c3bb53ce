add_executable(encode_bench ${CMAKE_CURRENT_LIST_DIR}/encode_bench.cpp
               ${CMAKE_SOURCE_DIR}/tests/protocol/nettle_oracle.cpp)
target_include_directories(encode_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(encode_bench PRIVATE jev_protocol benchmark::benchmark PkgConfig::NETTLE)
