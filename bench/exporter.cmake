if(JEV_EXPORTER)
  add_executable(exporter_bench ${CMAKE_CURRENT_LIST_DIR}/exporter_bench.cpp)
  target_link_libraries(exporter_bench PRIVATE PkgConfig::HTTPLIB jev_protocol jev_crypto jev_base
                        Threads::Threads)
endif()
