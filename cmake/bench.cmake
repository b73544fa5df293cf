# Benchmarks: one executable per bench/*.cpp, never part of ctest.
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(src ${BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(bench_${name} ${src})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  # The start-up benchmarks hand the program the smoke mode's script from tests/ui.
  target_compile_definitions(bench_${name} PRIVATE QUOBEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(bench_${name} PRIVATE quobex_core)
endforeach()

# The page's idle CPU under Xvfb (bench/page/idle_cpu.sh): `cmake --build build --target
# bench_page_idle_cpu`; printed, never part of ctest.
if(TARGET quobex-host)
  add_custom_target(bench_page_idle_cpu
    COMMAND sh ${CMAKE_SOURCE_DIR}/bench/page/idle_cpu.sh $<TARGET_FILE:quobex-host>
            ${CMAKE_BINARY_DIR}/bench-page-idle-cpu
    DEPENDS quobex-host
    USES_TERMINAL
    VERBATIM)
endif()

# The second-launch benchmark's baseline is its own binary exiting at once, so it links what the
# program links.
if(TARGET quobex_platform)
  target_link_libraries(bench_single_instance PRIVATE quobex_platform)
  target_compile_definitions(bench_single_instance PRIVATE QUOBEX_BENCH_WITH_PLATFORM=1)
endif()

# The account benchmark runs against the services double of the tests.
if(TARGET bench_account)
  target_link_libraries(bench_account PRIVATE quobex_test_support)
endif()
if(TARGET bench_account_events)
  target_link_libraries(bench_account_events PRIVATE quobex_test_support)
endif()

# The relayed-request benchmark runs the relay host against the services double of the tests.
if(TARGET bench_relay_request)
  target_link_libraries(bench_relay_request PRIVATE quobex_test_support)
endif()

# The signed-in start-up benchmark seeds its data folders and runs the services double in process.
if(TARGET bench_account_startup)
  target_link_libraries(bench_account_startup PRIVATE quobex_test_support)
endif()

# The page benchmarks' runner in the window's engine (bench/page/run.mjs starts it under xvfb-run).
if(TARGET quobex_platform)
  add_executable(bench_page_webkit ${CMAKE_SOURCE_DIR}/bench/page/webkit_runner.cpp)
  target_link_libraries(bench_page_webkit PRIVATE PkgConfig::GTK3 PkgConfig::WEBKITGTK)
endif()
