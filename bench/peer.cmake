add_executable(peer_bench ${CMAKE_CURRENT_LIST_DIR}/peer_bench.cpp)
target_compile_definitions(peer_bench PRIVATE JEV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(peer_bench PRIVATE jev_protocol jev_crypto jev_base Threads::Threads)
add_dependencies(peer_bench jev jev-proccnt jev-proclist jev-cpuusage)
