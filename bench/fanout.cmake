add_executable(fanout_bench ${CMAKE_CURRENT_LIST_DIR}/fanout_bench.cpp)
target_link_libraries(fanout_bench PRIVATE jev_protocol jev_crypto jev_base Threads::Threads)
