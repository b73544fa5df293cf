# The desktop program: the core and the platform layer, and its smoke test under Xvfb in a
# private network namespace.

add_executable(quobex-host ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(quobex-host PRIVATE quobex_core quobex_platform)

add_test(NAME ui.host_smoke
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/ui/host_smoke.sh $<TARGET_FILE:quobex-host>
          ${CMAKE_BINARY_DIR}/ui-artifacts/host_smoke)
set_tests_properties(ui.host_smoke PROPERTIES LABELS ui SKIP_RETURN_CODE 77 TIMEOUT 300)
