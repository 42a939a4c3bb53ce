add_executable(requests_bench ${CMAKE_CURRENT_LIST_DIR}/requests_bench.cpp)
target_link_libraries(requests_bench PRIVATE jev_protocol jev_crypto jev_base benchmark::benchmark
                      Threads::Threads)
