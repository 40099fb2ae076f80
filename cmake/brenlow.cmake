# Shared build rules: warnings, sanitizers, the Asio/Beast/OpenSSL precompiled header and the
# one-directory-one-library convention.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false maybe-uninitialized warnings inside std::expected and coroutine frames.
  add_compile_options(-Wno-maybe-uninitialized)
  # GCC 12 reports asio's sized delete of a coroutine frame as mismatched with the frame's new,
  # in every file that runs a coroutine; both are asio's own pair.
  add_compile_options(-Wno-mismatched-new-delete)
  # In a unity build a file's anonymous namespace reaches templates from another file of the
  # batch, which GCC would report as a header's type with internal linkage.
  add_compile_options(-Wno-subobject-linkage)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # std::expected for clang over libstdc++ (see the header).
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_SOURCE_DIR}/core/runtime/expected_compat.hpp>")
endif()
if(BRENLOW_WERROR)
  add_compile_options(-Werror)
endif()
option(BRENLOW_FUZZ "Build the fuzz targets as libFuzzer programs (clang); see cmake/fuzz.cmake" OFF)
if(BRENLOW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BRENLOW_FUZZ needs clang (see the fuzz preset)")
  endif()
  # Coverage instrumentation in every library; libFuzzer's own main only in the fuzz programs.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Before any target (the shared precompiled header too): the handler, which cmake/fuzz.cmake
  # links into every program, lets the fuzzers pass one known-sound assertion.
  add_compile_definitions(BOOST_ENABLE_ASSERT_HANDLER)
endif()
if(BRENLOW_SANITIZE)
  # No vptr check: GCC's runtime reads a vtable through a pipe, so in a process with no free
  # descriptor (a state the accept loops must come through, and tests create) every virtual
  # call on a new type is reported as an invalid vptr. AddressSanitizer still sees objects used
  # after their end; the fuzz build (clang) keeps the check.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# Test programs, test peers and benchmarks keep AddressSanitizer and the UB checks of arithmetic,
# shifts, bounds and returns, without those that instrument every load and member access (bool,
# enum, alignment, null, pointer-overflow): with GCC those double the compile time of
# coroutine-heavy test code. The product's libraries keep every check but vptr (above), and the
# fuzz build (clang) runs all of them over the parsers.
set(BRENLOW_TEST_CODE_OPTIONS "")
if(BRENLOW_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(BRENLOW_TEST_CODE_OPTIONS -fno-sanitize=bool,enum,alignment,null,pointer-overflow)
endif()
function(brenlow_test_code target)
  target_compile_options(${target} PRIVATE ${BRENLOW_TEST_CODE_OPTIONS})
endfunction()

# Every test is a program of its own, linked with the sanitizers: a faster linker than ld.bfd
# takes minutes off a clean build. BRENLOW_LINKER=default keeps the compiler's own.
find_program(BRENLOW_MOLD mold)
find_program(BRENLOW_LLD ld.lld)
if(BRENLOW_MOLD)
  set(brenlow_linker_default mold)
elseif(BRENLOW_LLD)
  set(brenlow_linker_default lld)
else()
  set(brenlow_linker_default default)
endif()
set(BRENLOW_LINKER "${brenlow_linker_default}" CACHE STRING "Linker: mold, lld, gold or default")
if(NOT BRENLOW_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${BRENLOW_LINKER})
endif()

# Static libraries as thin archives: the archive lists its objects instead of copying them, which
# saves writing every object a second time (hundreds of MB in a sanitized debug tree). Such an
# archive is only good next to its objects, so only build trees that never ship one turn it on.
option(BRENLOW_THIN_ARCHIVES "Make static libraries thin archives that refer to their objects" OFF)
if(BRENLOW_THIN_ARCHIVES)
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()

# Asio and Beast are compiled once (runtime/asio_impl.cpp) instead of in every translation unit.
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_JSON_NO_LIB)

# One precompiled header for everything that includes the heavy networking headers.
set(BRENLOW_PCH_HEADERS
  <boost/asio.hpp>
  <boost/asio/ssl.hpp>
  <boost/beast/core.hpp>
  <boost/beast/http.hpp>
  <boost/beast/websocket.hpp>
  <boost/json.hpp>
  <openssl/evp.h>
  <openssl/ssl.h>
  <fmt/format.h>
  <expected>
  <string>
  <vector>
  <memory>
  <chrono>)

# The debug preset turns it off: its unity batches include most of these headers anyway, and
# loading the 300 MB header costs a batch about what parsing them does.
option(BRENLOW_PCH "Share the precompiled networking header across the core's targets" ON)
if(BRENLOW_PCH)
  add_library(brenlow_pch OBJECT "${CMAKE_SOURCE_DIR}/cmake/pch.cpp")
  target_precompile_headers(brenlow_pch PRIVATE ${BRENLOW_PCH_HEADERS})
  target_link_libraries(brenlow_pch PRIVATE Boost::headers OpenSSL::SSL fmt::fmt)
endif()
function(brenlow_use_pch target)
  if(BRENLOW_PCH)
    target_precompile_headers(${target} REUSE_FROM brenlow_pch)
  endif()
endfunction()

# What a test takes, in seconds on a loaded two-core machine. CTest starts the dearest tests first
# (on a clean build it knows no times of its own), so the long ones do not begin last and leave
# one slot idle at the end. A test not listed costs nothing and runs in its number's order.
set(BRENLOW_TEST_COSTS
  integration_service_pipeline=190 integration_service=145 integration_udp=140 integration_tun=110
  integration_proxy_tunnel=110 core_engine=110 core_tessel=100 integration_console=45 core_srs=95
  soak_ProxyMode=90 soak_TunMode=90 core_ovra2=60 core_anytls=45 core_morph=40 core_engine_tun=30
  core_tessel_tun=30 core_tessel_udp=30 integration_ovra2_node=30 ovra2_node=20
  app_composition_tests_0=110 app_composition_tests_1=15 app_connection_tests_0=20 app_connection_tests_1=20)

# brenlow_test_cost(<test>): the test's COST from the table above, when it is listed.
function(brenlow_test_cost test)
  foreach(entry IN LISTS BRENLOW_TEST_COSTS)
    if(entry MATCHES "^${test}=([0-9]+)$")
      set_tests_properties(${test} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()

# brenlow_library(<name> DEPS <libs...>): a static library of every .cpp in the calling
# directory, with its unit tests in tests/*.cpp as one GoogleTest program.
function(brenlow_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/core" "${CMAKE_SOURCE_DIR}/platform/include")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  brenlow_use_pch(${name})
  if(BRENLOW_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(tests)
      add_executable(${name}_tests ${tests})
      set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
      target_compile_definitions(${name}_tests PRIVATE
        BRENLOW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BRENLOW_BIN_DIR="${BRENLOW_BIN_DIR}")
      brenlow_use_pch(${name}_tests)
      brenlow_test_code(${name}_tests)
      add_test(NAME ${name} COMMAND ${name}_tests)
      set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300)
      brenlow_test_cost(${name})
    endif()
  endif()
endfunction()

# brenlow_program(<name> <sources...> DEPS <libs...>)
function(brenlow_program name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/core" "${CMAKE_SOURCE_DIR}/platform/include" "${CMAKE_SOURCE_DIR}")
  brenlow_use_pch(${name})
endfunction()
