# One GoogleTest executable per folder under tests/unit and tests/integration, so a module's
# tests are added by dropping a *_test.cpp file into its folder. Tests of the core link the core
# and the fakes only; the folders named `platform` test the platform layer and also link it, and
# exist in the build only with it.
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB FAKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fakes/*.cpp)
add_library(quobex_test_support STATIC ${FAKE_SOURCES})
target_include_directories(quobex_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quobex_test_support PUBLIC quobex_core GTest::gtest GTest::gmock)
# Tests that run a program kept in the tree (the simulated phone) find it from here.
target_compile_definitions(quobex_test_support PUBLIC QUOBEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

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
    target_link_libraries(${target} PRIVATE quobex_test_support GTest::gtest_main)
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
