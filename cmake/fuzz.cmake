# Fuzz targets. brenlow_fuzz_target(NAME <name> SOURCES <files...> LIBS <libs...>), called from
# a library's CMakeLists.txt, declares one target whose file <name>_fuzz.cpp lives in that
# library's tests/fuzz/, with its seeds in tests/fuzz/corpus/<name>/, the inputs of fixed faults
# in tests/fuzz/regressions/<name>/ and an optional dictionary tests/fuzz/<name>.dict.
#
# - Fuzz build (BRENLOW_FUZZ, clang): a libFuzzer program fuzz_<name>; scripts/fuzz runs them
#   from the list written to <build>/fuzz_targets.txt.
# - Test build (BRENLOW_TESTS): fuzz_<name>_replay, the same file linked with a driver that runs
#   every seed and regression once, registered as the unit test fuzz_<name>.

if(BRENLOW_FUZZ)
  add_custom_target(fuzz_targets)
  set_property(GLOBAL PROPERTY BRENLOW_FUZZ_LIST "")
  # Boost assertions go to our handler in all code of this build (cmake/brenlow.cmake), so every
  # program links it: the fuzz programs and the others (tessel, brenlow-svcd, ...) alike.
  add_library(brenlow_boost_assert STATIC "${CMAKE_SOURCE_DIR}/testing/fuzz/boost_assert.cpp")
  link_libraries(brenlow_boost_assert)
endif()

if(BRENLOW_TESTS AND NOT BRENLOW_FUZZ)
  add_library(brenlow_fuzz_replay OBJECT "${CMAKE_SOURCE_DIR}/testing/fuzz/replay_main.cpp")
endif()

function(brenlow_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_SOURCES)
    message(FATAL_ERROR "brenlow_fuzz_target needs NAME and SOURCES")
  endif()
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz")
  set(corpus "${dir}/corpus/${ARG_NAME}")
  set(regressions "${dir}/regressions/${ARG_NAME}")
  set(dict "${dir}/${ARG_NAME}.dict")
  if(NOT IS_DIRECTORY "${corpus}")
    message(FATAL_ERROR "fuzz target ${ARG_NAME}: no seed corpus at ${corpus}")
  endif()
  if(NOT EXISTS "${dict}")
    set(dict "")
  endif()

  if(BRENLOW_FUZZ)
    set(t fuzz_${ARG_NAME})
    add_executable(${t} ${ARG_SOURCES})
    target_link_libraries(${t} PRIVATE ${ARG_LIBS})
    target_link_options(${t} PRIVATE -fsanitize=fuzzer)
    target_include_directories(${t} PRIVATE "${CMAKE_SOURCE_DIR}/core" "${CMAKE_SOURCE_DIR}/platform/include"
                                            "${CMAKE_SOURCE_DIR}/testing")
    set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzzers")
    add_dependencies(fuzz_targets ${t})
    set_property(GLOBAL APPEND PROPERTY BRENLOW_FUZZ_LIST
                 "${ARG_NAME}\t${CMAKE_BINARY_DIR}/fuzzers/${t}\t${corpus}\t${regressions}\t${dict}")
  elseif(BRENLOW_TESTS)
    set(t fuzz_${ARG_NAME}_replay)
    add_executable(${t} ${ARG_SOURCES} $<TARGET_OBJECTS:brenlow_fuzz_replay>)
    brenlow_test_code(${t})
    target_link_libraries(${t} PRIVATE ${ARG_LIBS})
    target_include_directories(${t} PRIVATE "${CMAKE_SOURCE_DIR}/core" "${CMAKE_SOURCE_DIR}/platform/include"
                                            "${CMAKE_SOURCE_DIR}/testing")
    set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
    add_test(NAME fuzz_${ARG_NAME} COMMAND ${t} "${corpus}" "${regressions}")
    set_tests_properties(fuzz_${ARG_NAME} PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()

function(_brenlow_fuzz_write_list)
  get_property(list GLOBAL PROPERTY BRENLOW_FUZZ_LIST)
  string(REPLACE ";" "\n" text "${list}")
  file(WRITE "${CMAKE_BINARY_DIR}/fuzz_targets.txt" "${text}\n")
endfunction()

if(BRENLOW_FUZZ)
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _brenlow_fuzz_write_list)
endif()
