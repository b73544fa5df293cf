# One library per module folder under src/, and the check that keeps each module's includes to
# the modules it declares.

set(QUOBEX_CHECK_INCLUDES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake)

# Before <target> is built, checks that the files under src/<module>/ include only <module> and
# the modules given after ALLOWED, and that no subfolder of the module includes one it is kept from
# by a <from>:<to> pair given after FORBIDDEN (cmake/check_includes.cmake). The check runs again
# when one of those files or the script changes; a file added to the folder reconfigures through
# the glob.
function(quobex_check_module_includes target module)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ALLOWED;FORBIDDEN")
  set(folder ${CMAKE_SOURCE_DIR}/src/${module})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS
       ${folder}/*.h ${folder}/*.hpp ${folder}/*.cpp ${folder}/*.cc)
  set(stamp ${CMAKE_BINARY_DIR}/include-checks/${module}.stamp)
  list(JOIN arg_ALLOWED "," allowed)
  list(JOIN arg_FORBIDDEN "," forbidden)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}/src -DMODULE=${module} -DALLOWED=${allowed}
            -DFORBIDDEN=${forbidden} -DSTAMP=${stamp} -P ${QUOBEX_CHECK_INCLUDES_SCRIPT}
    DEPENDS ${files} ${QUOBEX_CHECK_INCLUDES_SCRIPT}
    COMMENT "Checking the includes of module ${module}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# quobex_module(<name> [PUBLIC <module>...] [PRIVATE <module>...] [LIBS <lib>...]
#               [PRIVATE_LIBS <lib>...] [FORBIDDEN <from>:<to>...])
# Builds src/<name>/ as the static library quobex_<name>, linked to the modules it depends on:
# PUBLIC where its headers include them, PRIVATE where only its sources do. A module depends only
# on modules declared before it, so the graph stays acyclic: a dependency the other way round is
# a configure error, to be resolved by moving code, never by a cycle between libraries. Inside the
# module, FORBIDDEN keeps the files under src/<name>/<from>/ from including src/<name>/<to>/.
function(quobex_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PUBLIC;PRIVATE;LIBS;PRIVATE_LIBS;FORBIDDEN")
  get_property(declared GLOBAL PROPERTY QUOBEX_MODULES)
  foreach(dep ${arg_PUBLIC} ${arg_PRIVATE})
    if(NOT dep IN_LIST declared)
      message(FATAL_ERROR "Module ${name} depends on ${dep}, which is not declared before it")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QUOBEX_MODULES ${name})

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  set(target quobex_${name})
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC quobex_build_settings ${arg_LIBS} PRIVATE ${arg_PRIVATE_LIBS})
  foreach(dep ${arg_PUBLIC})
    target_link_libraries(${target} PUBLIC quobex_${dep})
  endforeach()
  foreach(dep ${arg_PRIVATE})
    target_link_libraries(${target} PRIVATE quobex_${dep})
  endforeach()
  quobex_check_module_includes(${target} ${name} ALLOWED ${arg_PUBLIC} ${arg_PRIVATE}
                               FORBIDDEN ${arg_FORBIDDEN})
endfunction()
