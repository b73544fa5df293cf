# Fails when a file of one module includes a module it has not declared as a dependency, or a
# folder of its own module that its folder is kept from.
#   cmake -DROOT=<src> -DMODULE=<name> -DALLOWED=<a,b,...> [-DFORBIDDEN=<from:to,...>]
#         [-DSTAMP=<file>] -P check_includes.cmake
# Every header is reached as "module/file.h" from ROOT, so an include names its module by its
# first path component; a component that is a folder under ROOT is a module, anything else (a
# system or third-party header, a file beside the includer) is not checked. A path climbing out
# with ".." is refused, since it would reach another module without naming it. FORBIDDEN names
# pairs of the module's own subfolders: the files under <from>/ may not include "module/<to>/...".
# STAMP is written when the module is clean, for the build to know the check is up to date.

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

# A rule naming a folder that is not there would keep nothing apart, so it is refused.
string(REPLACE "," ";" forbidden "${FORBIDDEN}")
foreach(rule IN LISTS forbidden)
  if(NOT rule MATCHES "^([^:/]+):([^:/]+)$")
    message(FATAL_ERROR "check_includes: FORBIDDEN rule \"${rule}\" is not <folder>:<folder>")
  endif()
  foreach(folder ${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    if(NOT IS_DIRECTORY ${ROOT}/${MODULE}/${folder})
      message(FATAL_ERROR "check_includes: FORBIDDEN rule \"${rule}\" names ${MODULE}/${folder}, "
                          "which is not a folder")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE files RELATIVE ${ROOT}
     ${ROOT}/${MODULE}/*.h ${ROOT}/${MODULE}/*.hpp ${ROOT}/${MODULE}/*.cpp ${ROOT}/${MODULE}/*.cc)
list(SORT files)

set(faults)
set(folder_faults)
foreach(file ${files})
  set(folder)
  if(file MATCHES "^[^/]+/([^/]+)/")
    set(folder ${CMAKE_MATCH_1})
  endif()
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "[\"<]([^\">]+)[\">]" unused "${line}")
    set(path ${CMAKE_MATCH_1})
    set(fault)
    set(folder_fault)
    if(path MATCHES "(^|/)\\.\\.(/|$)")
      set(fault "includes \"${path}\", a path out of its folder")
    elseif(path MATCHES "^([^/]+)/")
      set(included ${CMAKE_MATCH_1})
      if(IS_DIRECTORY ${ROOT}/${included} AND NOT included IN_LIST allowed)
        set(fault "includes \"${path}\" of module ${included}")
      elseif(folder AND path MATCHES "^${MODULE}/([^/]+)/")
        set(to ${CMAKE_MATCH_1})
        if("${folder}:${to}" IN_LIST forbidden)
          set(folder_fault "includes \"${path}\": ${MODULE}/${folder}/ is kept from ${MODULE}/${to}/")
        endif()
      endif()
    endif()
    if(fault OR folder_fault)
      # The line number, counted only for a fault: the newlines before the line's first occurrence.
      file(READ ${ROOT}/${file} text)
      string(FIND "${text}" "${line}" at)
      string(SUBSTRING "${text}" 0 ${at} before)
      string(REGEX MATCHALL "\n" newlines "${before}")
      list(LENGTH newlines number)
      math(EXPR number "${number} + 1")
      if(fault)
        list(APPEND faults "${file}:${number}: ${fault}")
      else()
        list(APPEND folder_faults "${file}:${number}: ${folder_fault}")
      endif()
    endif()
  endforeach()
endforeach()

set(report)
if(faults)
  list(JOIN allowed " " allowed_text)
  list(JOIN faults "\n  " faults_text)
  string(APPEND report "Module ${MODULE} includes a module it does not depend on:\n  ${faults_text}\n"
                       "Module ${MODULE} may include only: ${allowed_text}\n"
                       "(declare a dependency in CMakeLists.txt only if it keeps the module graph acyclic)\n")
endif()
if(folder_faults)
  list(JOIN folder_faults "\n  " faults_text)
  string(APPEND report "Module ${MODULE} has a folder including one it is kept from:\n  ${faults_text}\n"
                       "(the folders kept apart are the FORBIDDEN pairs of the module in CMakeLists.txt)\n")
endif()
if(report)
  message(FATAL_ERROR "${report}")
endif()
if(DEFINED STAMP)
  file(TOUCH ${STAMP})
endif()
