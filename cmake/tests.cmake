# One GoogleTest executable per folder under tests/unit and tests/integration, so a module's
# tests are added by dropping a *_test.cpp file into its folder, or into a subfolder mirroring one
# of the module's (the test names do not name it). Tests of the core link the core and the fakes
# only; the folders named `platform` test the platform layer and also link it, and exist in the
# build only with it.
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB FAKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fakes/*.cpp)
add_library(quobex_test_support STATIC ${FAKE_SOURCES})
# Compiled a few at a time as one unit, as the test files are (see quobex_test_folders).
set_target_properties(quobex_test_support PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
# A unit includes each file, and GCC then takes a file's own anonymous types for a header's.
target_compile_options(quobex_test_support PRIVATE -Wno-subobject-linkage)
target_include_directories(quobex_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quobex_test_support PUBLIC quobex_core GTest::gtest GTest::gmock)
# Tests that run a program kept in the tree (the simulated phone) find it from here.
target_compile_definitions(quobex_test_support PUBLIC QUOBEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# Clears the proxy variables before main, in every test program (an object, so nothing drops it).
add_library(quobex_test_environment OBJECT ${CMAKE_SOURCE_DIR}/tests/proxy_free_environment.cpp)

function(quobex_test_folders kind)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/${kind}/*)
  foreach(dir ${dirs})
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    get_filename_component(name ${dir} NAME)
    if(name STREQUAL "platform" AND NOT TARGET quobex_platform)
      continue()
    endif()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    if(NOT srcs)
      continue()
    endif()
    set(target ${kind}_${name})
    add_executable(${target} ${srcs})
    # A folder's test files are compiled a few at a time as one unit: a test file costs mostly the
    # headers and templates it shares with its neighbours, and the tests compile in half the time.
    # So the names in a test file's anonymous namespace must not repeat a neighbour's.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    target_link_libraries(${target} PRIVATE quobex_test_support quobex_test_environment GTest::gtest_main)
    if(name STREQUAL "platform")
      target_link_libraries(${target} PRIVATE quobex_platform)
    endif()
    gtest_discover_tests(${target}
      TEST_PREFIX "${kind}.${name}."
      PROPERTIES LABELS ${kind}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

quobex_test_folders(unit)
quobex_test_folders(integration)

# The full-stack browser test: the real application and the built page behind a loopback bridge
# (tests/ui/stack_host.cpp, never part of the program), driven by Node with Playwright and the
# system's Chromium.
if(TARGET quobex_platform)
  add_executable(ui_stack_host ${CMAKE_SOURCE_DIR}/tests/ui/stack_host.cpp)
  target_link_libraries(ui_stack_host PRIVATE quobex_platform quobex_test_support quobex_test_environment)
  add_test(NAME ui.stack
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/ui/run_stack_test.sh $<TARGET_FILE:ui_stack_host>
            ${CMAKE_BINARY_DIR}/ui-artifacts/stack)
  set_tests_properties(ui.stack PROPERTIES LABELS ui SKIP_RETURN_CODE 77 TIMEOUT 240)
endif()

# The page's tests under node: the DOM-free rules, and the browser tests (Debian's Chromium
# through playwright-core) over the built page, answered with the dashboard and diagnostics the
# host itself encodes (written by the PageFixtures test first).
find_program(QUOBEX_NODE_TESTS node)
if(QUOBEX_NODE_TESTS)
  add_test(NAME page.logic COMMAND ${QUOBEX_NODE_TESTS} --test ${CMAKE_SOURCE_DIR}/frontend/test/logic/)
  set_tests_properties(page.logic PROPERTIES LABELS page)
  if(TARGET unit_app AND DEFINED QUOBEX_PAGE_COPY)
    set(QUOBEX_PAGE_FIXTURES_DIR ${CMAKE_BINARY_DIR}/page-fixtures)
    add_test(NAME page.fixtures COMMAND unit_app --gtest_filter=PageFixtures.*)
    set_tests_properties(page.fixtures PROPERTIES LABELS page FIXTURES_SETUP page_fixtures
      ENVIRONMENT "QUOBEX_PAGE_FIXTURES=${QUOBEX_PAGE_FIXTURES_DIR}")
    add_test(NAME page.browser
      COMMAND ${QUOBEX_NODE_TESTS} --test --test-concurrency=2 ${CMAKE_SOURCE_DIR}/frontend/test/browser/)
    set_tests_properties(page.browser PROPERTIES LABELS page FIXTURES_REQUIRED page_fixtures TIMEOUT 1200
      ENVIRONMENT "QUOBEX_PAGE_FIXTURES=${QUOBEX_PAGE_FIXTURES_DIR};QUOBEX_PAGE_DIST=${QUOBEX_PAGE_COPY}")
    # Focus order in the window's own engine: WebKitGTK's MiniBrowser under a private Xvfb,
    # through WebKitWebDriver, the keys typed by xdotool.
    add_test(NAME page.webkit_focus COMMAND ${QUOBEX_NODE_TESTS} --test ${CMAKE_SOURCE_DIR}/frontend/test/webkit/)
    set_tests_properties(page.webkit_focus PROPERTIES LABELS page FIXTURES_REQUIRED page_fixtures TIMEOUT 600
      ENVIRONMENT "QUOBEX_PAGE_FIXTURES=${QUOBEX_PAGE_FIXTURES_DIR};QUOBEX_PAGE_DIST=${QUOBEX_PAGE_COPY}")
  endif()
endif()

# The build's include check bites: an upward include in a fixture tree fails it, in a build too.
add_test(NAME unit.layering.include_check
  COMMAND ${CMAKE_COMMAND} -DFIXTURES=${CMAKE_SOURCE_DIR}/tests/layering -DCMAKE_DIR=${CMAKE_SOURCE_DIR}/cmake
          -DWORK=${CMAKE_BINARY_DIR}/layering-test -P ${CMAKE_SOURCE_DIR}/tests/layering/run.cmake)
set_tests_properties(unit.layering.include_check PROPERTIES LABELS unit TIMEOUT 120)
