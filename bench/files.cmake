add_executable(files_bench ${CMAKE_CURRENT_LIST_DIR}/files_bench.cpp)
target_link_libraries(files_bench PRIVATE jev_protocol jev_crypto jev_base Threads::Threads)
