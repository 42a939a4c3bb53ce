add_executable(jev_bench_crypto ${CMAKE_CURRENT_LIST_DIR}/crypto_bench.cpp)
target_link_libraries(jev_bench_crypto PRIVATE jev_crypto benchmark::benchmark PkgConfig::NETTLE
                      ZLIB::ZLIB)
