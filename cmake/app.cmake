# The desktop program: the page (frontend/, built with npm and esbuild, embedded into the
# executable), the GTK/WebKitGTK shell library `quobex_shell`, the program `quobex-host`, and the
# shell's Xvfb smoke test.
#
# This file also runs as a script (cmake -DQUOBEX_STEP=frontend -P app.cmake): the page build step.

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT QUOBEX_STEP STREQUAL "frontend")
    message(FATAL_ERROR "app.cmake: unknown step '${QUOBEX_STEP}'")
  endif()
  # One page build at a time per source tree: several build folders may share it.
  file(LOCK "${FRONTEND_DIR}/.build.lock" GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE lock_result)
  if(NOT lock_result EQUAL 0)
    message(FATAL_ERROR "frontend: cannot lock ${FRONTEND_DIR}/.build.lock: ${lock_result}")
  endif()
  # npm ci only when node_modules is missing or older than the lockfile, so that a build with
  # node_modules in place needs no network.
  set(installed "${FRONTEND_DIR}/node_modules/.package-lock.json")
  if(NOT EXISTS "${installed}" OR "${FRONTEND_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
    message(STATUS "frontend: npm ci")
    execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
      WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "frontend: npm ci failed (${rc})")
    endif()
  endif()
  execute_process(COMMAND "${NPM}" run build
    WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "frontend: npm run build failed (${rc})")
  endif()
  if(NOT EXISTS "${FRONTEND_DIR}/dist/index.html")
    message(FATAL_ERROR "frontend: the build left no dist/index.html")
  endif()
  # Each build folder embeds its own copy, taken while the lock is held.
  file(REMOVE_RECURSE "${COPY_DIR}")
  file(COPY "${FRONTEND_DIR}/dist/" DESTINATION "${COPY_DIR}")
  file(TOUCH "${STAMP}")
  file(LOCK "${FRONTEND_DIR}/.build.lock" RELEASE)
  return()
endif()

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
find_program(QUOBEX_NODE node)
find_program(QUOBEX_NPM npm)
if(NOT QUOBEX_NODE OR NOT QUOBEX_NPM)
  message(FATAL_ERROR "Node.js and npm are needed to build the page (scripts/install-deps.sh installs them)")
endif()

# --- the page -----------------------------------------------------------------------------
set(QUOBEX_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(QUOBEX_PAGE_COPY ${CMAKE_BINARY_DIR}/frontend-dist)
set(QUOBEX_PAGE_STAMP ${CMAKE_BINARY_DIR}/frontend-dist.stamp)
set(QUOBEX_PAGE_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_page.cpp)
file(GLOB_RECURSE QUOBEX_FRONTEND_SOURCES CONFIGURE_DEPENDS ${QUOBEX_FRONTEND_DIR}/src/*)

add_custom_command(
  OUTPUT ${QUOBEX_PAGE_STAMP}
  COMMAND ${CMAKE_COMMAND} -DQUOBEX_STEP=frontend -DFRONTEND_DIR=${QUOBEX_FRONTEND_DIR}
          -DNPM=${QUOBEX_NPM} -DCOPY_DIR=${QUOBEX_PAGE_COPY} -DSTAMP=${QUOBEX_PAGE_STAMP}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${QUOBEX_FRONTEND_SOURCES} ${QUOBEX_FRONTEND_DIR}/package.json
          ${QUOBEX_FRONTEND_DIR}/package-lock.json ${QUOBEX_FRONTEND_DIR}/build.mjs ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Building the page (npm run build)"
  VERBATIM)

add_executable(quobex_embed_assets ${CMAKE_SOURCE_DIR}/src/app/shell/tools/embed_assets.cpp)

add_custom_command(
  OUTPUT ${QUOBEX_PAGE_SOURCE}
  COMMAND quobex_embed_assets ${QUOBEX_PAGE_SOURCE} ${QUOBEX_PAGE_COPY}
  DEPENDS ${QUOBEX_PAGE_STAMP} quobex_embed_assets
  COMMENT "Embedding the page"
  VERBATIM)

# --- the shell ----------------------------------------------------------------------------
file(GLOB QUOBEX_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/shell/*.cpp)
add_library(quobex_shell STATIC ${QUOBEX_SHELL_SOURCES} ${QUOBEX_PAGE_SOURCE})
target_link_libraries(quobex_shell PUBLIC quobex_core PkgConfig::GTK3 PkgConfig::WEBKITGTK)

# --- the program (main.cpp arrives with the application core) --------------------------------
if(EXISTS ${CMAKE_SOURCE_DIR}/src/main.cpp)
  add_executable(quobex-host ${CMAKE_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(quobex-host PRIVATE quobex_shell)
endif()

# --- the shell's smoke test under Xvfb ------------------------------------------------------
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/ui/shell_smoke.cpp)
  enable_testing()
  add_executable(shell_smoke ${CMAKE_SOURCE_DIR}/tests/ui/shell_smoke.cpp)
  target_link_libraries(shell_smoke PRIVATE quobex_shell)
  add_test(NAME ui.shell_smoke
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/ui/run_shell_smoke.sh $<TARGET_FILE:shell_smoke>
            ${CMAKE_BINARY_DIR}/ui-artifacts/shell_smoke)
  set_tests_properties(ui.shell_smoke PROPERTIES LABELS ui SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()

# --- the program's smoke test under Xvfb, in a private network namespace ---------------------
if(TARGET quobex-host AND EXISTS ${CMAKE_SOURCE_DIR}/tests/ui/host_smoke.sh)
  add_test(NAME ui.host_smoke
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/ui/host_smoke.sh $<TARGET_FILE:quobex-host>
            ${CMAKE_BINARY_DIR}/ui-artifacts/host_smoke)
  set_tests_properties(ui.host_smoke PROPERTIES LABELS ui SKIP_RETURN_CODE 77 TIMEOUT 240)
endif()
