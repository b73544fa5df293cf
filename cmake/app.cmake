# The desktop program and its desktop module, and its smoke test under Xvfb in a private network
# namespace.

# The program: the core and the host half of the platform layer, its symbols exported for the
# desktop module (cmake/platform.cmake), which is built with it. The whole core is linked in, as
# the module uses parts of it the program itself does not (the prompts' models).
set(QUOBEX_CORE_OBJECTS)
foreach(module ${QUOBEX_MODULES})
  list(APPEND QUOBEX_CORE_OBJECTS $<TARGET_OBJECTS:quobex_${module}>)
endforeach()
add_executable(quobex-host ${CMAKE_SOURCE_DIR}/src/main.cpp $<TARGET_OBJECTS:quobex_platform_host>
               ${QUOBEX_CORE_OBJECTS})
target_link_libraries(quobex-host PRIVATE quobex_core PkgConfig::LIBNOTIFY PkgConfig::AVAHI ${CMAKE_DL_LIBS})
set_target_properties(quobex-host PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(quobex-host quobex-desktop)

# --- installation: the program, its desktop entry and its icon under the prefix -----------------
include(GNUInstallDirs)
install(TARGETS quobex-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The entry names the program by its path under the prefix the install is given (cmake --install
# --prefix), so it is written when installing.
install(CODE "
  set(QUOBEX_INSTALLED_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quobex-host\")
  configure_file(\"${CMAKE_SOURCE_DIR}/data/quobex-host.desktop.in\"
                 \"${CMAKE_BINARY_DIR}/install/quobex-host.desktop\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/install/quobex-host.desktop\")
")
# The same entry naming the program in the build folder, for the window test that runs what a
# launcher runs for the entry's window action.
set(QUOBEX_INSTALLED_PROGRAM "$<TARGET_FILE:quobex-host>")
configure_file(${CMAKE_SOURCE_DIR}/data/quobex-host.desktop.in ${CMAKE_BINARY_DIR}/desktop/quobex-host.desktop.in
               @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/desktop/quobex-host.desktop
     INPUT ${CMAKE_BINARY_DIR}/desktop/quobex-host.desktop.in)
unset(QUOBEX_INSTALLED_PROGRAM)
install(FILES ${CMAKE_SOURCE_DIR}/data/quobex-host.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# An installation into a temporary prefix: the three files, a valid desktop entry, and the
# information options answering without a display.
add_test(NAME install.prefix
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_COMMAND})
set_tests_properties(install.prefix PROPERTIES LABELS install TIMEOUT 120)

add_test(NAME ui.host_smoke
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/ui/host_smoke.sh $<TARGET_FILE:quobex-host>
          ${CMAKE_BINARY_DIR}/ui-artifacts/host_smoke ${CMAKE_SOURCE_DIR}/tests/ui/smoke_report.js)
set_tests_properties(ui.host_smoke PROPERTIES LABELS ui SKIP_RETURN_CODE 77 TIMEOUT 1800)
