# The platform layer: the Linux implementations of the core's facilities (src/platform/linux),
# the only code that links GTK, WebKitGTK, libnotify and Avahi (the tray speaks D-Bus itself,
# through GIO).
# The shell serves the page (frontend/, built with npm and esbuild) from inside the executable,
# so the page is built and embedded here too.

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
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
  COMMAND ${CMAKE_COMMAND} -DFRONTEND_DIR=${QUOBEX_FRONTEND_DIR} -DNPM=${QUOBEX_NPM}
          -DCOPY_DIR=${QUOBEX_PAGE_COPY} -DSTAMP=${QUOBEX_PAGE_STAMP}
          -P ${CMAKE_SOURCE_DIR}/cmake/frontend_build.cmake
  DEPENDS ${QUOBEX_FRONTEND_SOURCES} ${QUOBEX_FRONTEND_DIR}/package.json
          ${QUOBEX_FRONTEND_DIR}/package-lock.json ${QUOBEX_FRONTEND_DIR}/build.mjs
          ${CMAKE_SOURCE_DIR}/cmake/frontend_build.cmake
  COMMENT "Building the page (npm run build)"
  VERBATIM)

add_executable(quobex_embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)

add_custom_command(
  OUTPUT ${QUOBEX_PAGE_SOURCE}
  COMMAND quobex_embed_assets ${QUOBEX_PAGE_SOURCE} ${QUOBEX_PAGE_COPY}
  DEPENDS ${QUOBEX_PAGE_STAMP} quobex_embed_assets
  COMMENT "Embedding the page"
  VERBATIM)

# --- the libraries ---------------------------------------------------------------------------
# The program links the core and the host's facilities that need no toolkit (DNS-SD, notices,
# interfaces, terminals, the module's loader); the window, its web view, the prompts and the tray
# are a module it loads once its listener answers, so GTK and WebKit are not mapped before that.
# The module takes the core's symbols from the program (ENABLE_EXPORTS in app.cmake): one copy of
# the core's state. `quobex_platform` holds both halves for the tests, which link them directly.
include(GNUInstallDirs)
set(QUOBEX_PLATFORM_DIR ${CMAKE_SOURCE_DIR}/src/platform/linux)
set(QUOBEX_PLATFORM_HOST_SOURCES
  ${QUOBEX_PLATFORM_DIR}/advertiser.cpp ${QUOBEX_PLATFORM_DIR}/desktop_loader.cpp
  ${QUOBEX_PLATFORM_DIR}/network_interfaces.cpp ${QUOBEX_PLATFORM_DIR}/notifier.cpp
  ${QUOBEX_PLATFORM_DIR}/terminal_programs.cpp)
file(GLOB_RECURSE QUOBEX_PLATFORM_SOURCES CONFIGURE_DEPENDS ${QUOBEX_PLATFORM_DIR}/*.cpp)
set(QUOBEX_DESKTOP_ENTRY_SOURCE ${QUOBEX_PLATFORM_DIR}/shell/desktop_module.cpp)
set(QUOBEX_PLATFORM_DESKTOP_SOURCES ${QUOBEX_PLATFORM_SOURCES})
list(REMOVE_ITEM QUOBEX_PLATFORM_DESKTOP_SOURCES ${QUOBEX_PLATFORM_HOST_SOURCES} ${QUOBEX_DESKTOP_ENTRY_SOURCE})

# Where the module is installed, and found from the program: relative to the program's folder.
set(QUOBEX_DESKTOP_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/quobex-host)
file(RELATIVE_PATH QUOBEX_DESKTOP_MODULE_RELATIVE_DIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBDIR}/quobex-host)

add_library(quobex_platform_host OBJECT ${QUOBEX_PLATFORM_HOST_SOURCES})
target_link_libraries(quobex_platform_host PUBLIC
  quobex_app quobex_base quobex_bonjour quobex_diagnostics quobex_notify quobex_runner PkgConfig::LIBNOTIFY PkgConfig::AVAHI ${CMAKE_DL_LIBS})
set_source_files_properties(${QUOBEX_PLATFORM_DIR}/desktop_loader.cpp PROPERTIES
  COMPILE_DEFINITIONS "QUOBEX_DESKTOP_MODULE_DIR=\"${QUOBEX_DESKTOP_MODULE_RELATIVE_DIR}\"")

# Compiled once, position-independent, for both the module and the tests' library; it sees the
# core's headers and definitions but links none of it.
add_library(quobex_platform_desktop OBJECT ${QUOBEX_PLATFORM_DESKTOP_SOURCES} ${QUOBEX_PAGE_SOURCE})
set_target_properties(quobex_platform_desktop PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(quobex_platform_desktop PUBLIC $<TARGET_PROPERTY:quobex_build_settings,INTERFACE_INCLUDE_DIRECTORIES>
  ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(quobex_platform_desktop PUBLIC $<TARGET_PROPERTY:quobex_build_settings,INTERFACE_COMPILE_DEFINITIONS>)
target_link_libraries(quobex_platform_desktop PUBLIC PkgConfig::GTK3 PkgConfig::WEBKITGTK)

add_library(quobex-desktop MODULE $<TARGET_OBJECTS:quobex_platform_desktop> ${QUOBEX_DESKTOP_ENTRY_SOURCE})
set_target_properties(quobex-desktop PROPERTIES PREFIX "" OUTPUT_NAME quobex-desktop SUFFIX .so
  POSITION_INDEPENDENT_CODE ON LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_include_directories(quobex-desktop PRIVATE $<TARGET_PROPERTY:quobex_build_settings,INTERFACE_INCLUDE_DIRECTORIES>
  ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(quobex-desktop PRIVATE $<TARGET_PROPERTY:quobex_build_settings,INTERFACE_COMPILE_DEFINITIONS>)
target_link_libraries(quobex-desktop PRIVATE PkgConfig::GTK3 PkgConfig::WEBKITGTK)
install(TARGETS quobex-desktop LIBRARY DESTINATION ${QUOBEX_DESKTOP_MODULE_INSTALL_DIR})

add_library(quobex_platform STATIC
  $<TARGET_OBJECTS:quobex_platform_host> $<TARGET_OBJECTS:quobex_platform_desktop>)
target_link_libraries(quobex_platform PUBLIC
  quobex_app quobex_base quobex_bonjour quobex_diagnostics quobex_notify quobex_runner
  PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::LIBNOTIFY PkgConfig::AVAHI ${CMAKE_DL_LIBS})
quobex_check_module_includes(quobex_platform platform ALLOWED app base bonjour diagnostics notify runner)

# --- the shell's smoke test under Xvfb, and the window on small screens --------------------------
# The smoke programs' driver (gtk_driver.h) talks to the X server itself to stage a desktop.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
add_executable(shell_smoke ${CMAKE_SOURCE_DIR}/tests/integration/platform/shell_smoke.cpp)
target_link_libraries(shell_smoke PRIVATE quobex_platform quobex_test_support PkgConfig::X11)
add_test(NAME ui.shell_smoke
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/integration/platform/run_shell_smoke.sh $<TARGET_FILE:shell_smoke>
          ${CMAKE_BINARY_DIR}/ui-artifacts/shell_smoke)
add_test(NAME ui.window_fit
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/integration/platform/run_shell_smoke.sh $<TARGET_FILE:shell_smoke>
          ${CMAKE_BINARY_DIR}/ui-artifacts/window_fit fit)
add_test(NAME ui.window_release
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/integration/platform/run_shell_smoke.sh $<TARGET_FILE:shell_smoke>
          ${CMAKE_BINARY_DIR}/ui-artifacts/window_release release)
# Each run waits on what the window signals; these limits are reached only by a hang (each run has
# its own, which names what it was waiting for).
set_tests_properties(ui.shell_smoke ui.window_fit ui.window_release PROPERTIES LABELS ui SKIP_RETURN_CODE 77
  TIMEOUT 2400)

# --- the native prompts, the tray icon and close-to-tray under Xvfb; screenshots kept ------------
foreach(smoke prompts_smoke close_to_tray_smoke)
  add_executable(${smoke} ${CMAKE_SOURCE_DIR}/tests/integration/platform/${smoke}.cpp)
  target_link_libraries(${smoke} PRIVATE quobex_platform quobex_test_support PkgConfig::X11)
endforeach()
add_test(NAME ui.prompts_smoke
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/integration/platform/run_prompts_smoke.sh $<TARGET_FILE:prompts_smoke>
          ${CMAKE_BINARY_DIR}/ui-artifacts/prompts_smoke
          second_launch_choice tray_close_notice tray_close_notice_ticked second_launch_choice_fallback
          tray_close_notice_fallback tray_close_notice_no_tray tray_close_notice_no_tray_screen tray_icon)
add_test(NAME ui.close_to_tray_smoke
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/integration/platform/run_prompts_smoke.sh
          $<TARGET_FILE:close_to_tray_smoke> ${CMAKE_BINARY_DIR}/ui-artifacts/close_to_tray_smoke
          close_to_tray_notice_over_window)
set_tests_properties(ui.prompts_smoke PROPERTIES LABELS ui SKIP_RETURN_CODE 77 TIMEOUT 120)
# Its waits follow the window's signals and say what they wait for; only a hang reaches this.
set_tests_properties(ui.close_to_tray_smoke PROPERTIES LABELS ui SKIP_RETURN_CODE 77 TIMEOUT 1200)

# --- the close notice with the keyboard alone and through a screen reader's eyes, in the real
# program under Xvfb: the accessible tree read over AT-SPI, keys typed through XTest ---------------
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
add_executable(close_notice_keyboard ${CMAKE_SOURCE_DIR}/tests/integration/platform/close_notice_keyboard.cpp)
target_link_libraries(close_notice_keyboard PRIVATE PkgConfig::ATSPI PkgConfig::XTST PkgConfig::X11 PkgConfig::GTK3)
add_test(NAME ui.close_notice_keyboard
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/integration/platform/run_close_notice_keyboard.sh
          $<TARGET_FILE:quobex-host> $<TARGET_FILE:close_notice_keyboard>
          ${CMAKE_BINARY_DIR}/ui-artifacts/close_notice_keyboard)
# The window hidden in the tray, brought back by the desktop entry's window action.
add_test(NAME ui.show_window_action
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/integration/platform/run_close_notice_keyboard.sh
          $<TARGET_FILE:quobex-host> $<TARGET_FILE:close_notice_keyboard>
          ${CMAKE_BINARY_DIR}/ui-artifacts/show_window_action
          --show-window-action ${CMAKE_BINARY_DIR}/desktop/quobex-host.desktop)
set_tests_properties(ui.close_notice_keyboard ui.show_window_action PROPERTIES LABELS ui SKIP_RETURN_CODE 77
  TIMEOUT 300)

# --- the page of the real program through a screen reader's eyes: dialogs named and described,
# the editor's Test result heard, the fields named by their labels; screenshots kept -------------
add_executable(page_screen_reader ${CMAKE_SOURCE_DIR}/tests/integration/platform/page_screen_reader.cpp)
target_link_libraries(page_screen_reader PRIVATE PkgConfig::ATSPI PkgConfig::XTST PkgConfig::X11 PkgConfig::GTK3)
add_test(NAME ui.page_screen_reader
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/integration/platform/run_page_screen_reader.sh
          $<TARGET_FILE:quobex-host> $<TARGET_FILE:page_screen_reader>
          ${CMAKE_BINARY_DIR}/ui-artifacts/page_screen_reader)
set_tests_properties(ui.page_screen_reader PROPERTIES LABELS ui SKIP_RETURN_CODE 77 TIMEOUT 300)

# --- the page in the real window at the keyboard, keys held as a person holds them: a file
# chooser's Enter, the focus after dialogs, a page, the tray and an approval, read over AT-SPI ----
add_executable(window_keyboard ${CMAKE_SOURCE_DIR}/tests/integration/platform/window_keyboard.cpp)
target_link_libraries(window_keyboard PRIVATE PkgConfig::ATSPI PkgConfig::XTST PkgConfig::X11 PkgConfig::GTK3)
add_test(NAME ui.window_keyboard
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/integration/platform/run_window_keyboard.sh
          $<TARGET_FILE:quobex-host> $<TARGET_FILE:window_keyboard>
          ${CMAKE_BINARY_DIR}/ui-artifacts/window_keyboard)
# Alone: it drives GTK's choosers with no window manager, what the suite's other windows and
# browsers slow the most.
set_tests_properties(ui.window_keyboard PROPERTIES LABELS ui SKIP_RETURN_CODE 77 TIMEOUT 600 RUN_SERIAL TRUE)

# --- the tray memory benchmark's helper (bench/page/tray_memory.mjs); never part of ctest ---------
add_executable(bench_page_tray_helper ${CMAKE_SOURCE_DIR}/bench/page/tray_helper.cpp)
target_include_directories(bench_page_tray_helper PRIVATE ${CMAKE_SOURCE_DIR}/tests/integration/platform)
target_link_libraries(bench_page_tray_helper PRIVATE PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::X11)
