# Outbound benchmarks (see bench/outbound_run): dial latency through the ovra2 pool against a
# cold open, and URL tests through tessel's control API with /status polled meanwhile.
brenlow_program(dial_bench SOURCES dial_bench.cpp DEPS core_ovra2)
brenlow_program(urltest_bench SOURCES urltest_bench.cpp DEPS core_runtime Boost::json)
