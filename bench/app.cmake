# The app's benchmarks (bench/app_run drives them): the composed app and its window over the
# end-to-end world of the app's tests (mock backend, local ovra2 nodes, nginx, the real tessel).
if(NOT BRENLOW_APP)
  return()
endif()
find_package(GTest REQUIRED)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Network Widgets Test)

# The world as the app's end-to-end tests build it, with what the programs share.
add_library(app_bench_world STATIC
  ${CMAKE_SOURCE_DIR}/app/brenlow/tests/e2e_world.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_bench_support.cpp)
target_include_directories(app_bench_world PUBLIC
  "${CMAKE_SOURCE_DIR}/app/brenlow/tests" "${CMAKE_SOURCE_DIR}/app" "${CMAKE_SOURCE_DIR}"
  "${CMAKE_SOURCE_DIR}/testing")
target_link_libraries(app_bench_world PUBLIC app_mock_world app_foundation testing_support Qt6::Test GTest::gtest)
target_compile_definitions(app_bench_world PUBLIC
  BRENLOW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BRENLOW_BIN_DIR="${BRENLOW_BIN_DIR}")

# main's sequence with the window, and the application object that times its frames.
add_library(app_bench_window STATIC ${CMAKE_CURRENT_LIST_DIR}/app_session.cpp ${CMAKE_CURRENT_LIST_DIR}/frame_watch.cpp)
target_link_libraries(app_bench_window PUBLIC app_bench_world app_window app_composition app_shell_kit Qt6::Widgets)

brenlow_program(app_connect_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_connect_bench.cpp
  DEPS app_bench_world app_composition)
brenlow_program(app_window_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_window_bench.cpp DEPS app_bench_window)
brenlow_program(app_download_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_download_bench.cpp
  DEPS app_bench_window app_update)
