# Benchmarks: one executable per bench/*.cpp, never part of ctest.
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(src ${BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(bench_${name} ${src})
  target_link_libraries(bench_${name} PRIVATE quobex_core)
endforeach()

# The second-launch benchmark's baseline is its own binary exiting at once, so it links what the
# program links.
if(TARGET quobex_platform)
  target_link_libraries(bench_single_instance PRIVATE quobex_platform)
  target_compile_definitions(bench_single_instance PRIVATE QUOBEX_BENCH_WITH_PLATFORM=1)
endif()
