# Benchmarks: one executable per bench/*.cpp, never part of ctest.
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(src ${BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(bench_${name} ${src})
  target_link_libraries(bench_${name} PRIVATE quobex_core)
endforeach()
# The account benchmark runs against the services double of the tests.
if(TARGET bench_account)
  target_link_libraries(bench_account PRIVATE quobex_test_support)
endif()
if(TARGET bench_account_events)
  target_link_libraries(bench_account_events PRIVATE quobex_test_support)
endif()
