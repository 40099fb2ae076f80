# Proxy benchmark: target server, load generator and report (bench/run drives it).
brenlow_program(proxy_bench SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/proxy_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/proxy_report.cpp
  DEPS core_crypto core_runtime Boost::headers fmt::fmt Threads::Threads)
