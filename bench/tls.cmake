# The floor of a short TLS 1.3 connection with the TLS library, outside tessel (run by hand).
brenlow_program(tls_floor SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_floor.cpp DEPS testing_support core_runtime fmt::fmt OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
