add_executable(textlog_bench ${CMAKE_CURRENT_LIST_DIR}/textlog_bench.cpp)
target_link_libraries(textlog_bench PRIVATE jev_protocol jev_crypto jev_base Threads::Threads)
