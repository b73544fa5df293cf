# Fails when a file of one module includes a module it has not declared as a dependency.
#   cmake -DROOT=<src> -DMODULE=<name> -DALLOWED=<a,b,...> [-DSTAMP=<file>] -P check_includes.cmake
# Every header is reached as "module/file.h" from ROOT, so an include names its module by its
# first path component; a component that is a folder under ROOT is a module, anything else (a
# system or third-party header, a file beside the includer) is not checked. A path climbing out
# with ".." is refused, since it would reach another module without naming it. STAMP is written
# when the module is clean, for the build to know the check is up to date.

cmake_minimum_required(VERSION 3.25)

foreach(var ROOT MODULE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_includes: ${var} is not set")
  endif()
endforeach()
string(REPLACE "," ";" allowed "${ALLOWED}")
list(APPEND allowed ${MODULE})
list(REMOVE_DUPLICATES allowed)
list(SORT allowed)

file(GLOB_RECURSE files RELATIVE ${ROOT}
     ${ROOT}/${MODULE}/*.h ${ROOT}/${MODULE}/*.hpp ${ROOT}/${MODULE}/*.cpp ${ROOT}/${MODULE}/*.cc)
list(SORT files)

set(faults)
foreach(file ${files})
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "[\"<]([^\">]+)[\">]" unused "${line}")
    set(path ${CMAKE_MATCH_1})
    set(fault)
    if(path MATCHES "(^|/)\\.\\.(/|$)")
      set(fault "includes \"${path}\", a path out of its folder")
    elseif(path MATCHES "^([^/]+)/")
      set(included ${CMAKE_MATCH_1})
      if(IS_DIRECTORY ${ROOT}/${included} AND NOT included IN_LIST allowed)
        set(fault "includes \"${path}\" of module ${included}")
      endif()
    endif()
    if(fault)
      # The line number, counted only for a fault: the newlines before the line's first occurrence.
      file(READ ${ROOT}/${file} text)
      string(FIND "${text}" "${line}" at)
      string(SUBSTRING "${text}" 0 ${at} before)
      string(REGEX MATCHALL "\n" newlines "${before}")
      list(LENGTH newlines number)
      math(EXPR number "${number} + 1")
      list(APPEND faults "${file}:${number}: ${fault}")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN allowed " " allowed_text)
  list(JOIN faults "\n  " faults_text)
  message(FATAL_ERROR "Module ${MODULE} includes a module it does not depend on:\n  ${faults_text}\n"
                      "Module ${MODULE} may include only: ${allowed_text}\n"
                      "(declare a dependency in CMakeLists.txt only if it keeps the module graph acyclic)")
endif()
if(DEFINED STAMP)
  file(TOUCH ${STAMP})
endif()
