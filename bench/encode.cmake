add_executable(encode_bench ${CMAKE_CURRENT_LIST_DIR}/encode_bench.cpp)
target_link_libraries(encode_bench PRIVATE jev_protocol benchmark::benchmark PkgConfig::NETTLE)
