# The include check of the build (cmake/check_includes.cmake, wired by cmake/modules.cmake): run
# on its own over the fixture trees, and as part of building the clean fixture, which an upward
# include added afterwards must make fail.
#   cmake -DFIXTURES=<tests/layering> -DCMAKE_DIR=<cmake> -DWORK=<scratch folder> -P run.cmake
cmake_minimum_required(VERSION 3.25)

set(script ${CMAKE_DIR}/check_includes.cmake)
set(failures)

# check(<name> <output regex> <should pass> <cmake -D arguments>...)
function(check name expect pass)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} -P ${script}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(pass AND NOT rc EQUAL 0)
    set(fault "failed:\n${out}")
  elseif(NOT pass AND rc EQUAL 0)
    set(fault "passed, expected to fail")
  elseif(NOT out MATCHES "${expect}")
    set(fault "output does not match '${expect}':\n${out}")
  endif()
  if(fault)
    message(SEND_ERROR "${name}: ${fault}")
  else()
    message(STATUS "${name}: ok")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

check("clean module over its dependency" "^$" TRUE
      -DROOT=${FIXTURES}/clean/src -DMODULE=high -DALLOWED=low -DSTAMP=${WORK}/high.stamp)
if(NOT EXISTS ${WORK}/high.stamp)
  message(SEND_ERROR "a clean module leaves no stamp")
endif()
check("clean module with system, beside and own includes" "^$" TRUE
      -DROOT=${FIXTURES}/clean/src -DMODULE=low -DALLOWED=)
check("dependency not declared" "high/app.h:3: includes \"low/engine.h\" of module low" FALSE
      -DROOT=${FIXTURES}/clean/src -DMODULE=high -DALLOWED=)

# Every fault is named with its file and line, then the modules the module may include.
string(CONCAT upward_message
  "Module low includes a module it does not depend on:.*"
  "low/engine.cpp:3: includes \"../high/app.h\", a path out of its folder.*"
  "low/engine.h:4: includes \"high/app.h\" of module high.*"
  "Module low may include only: base low")
check("upward includes" "${upward_message}" FALSE
      -DROOT=${FIXTURES}/upward/src -DMODULE=low -DALLOWED=base -DSTAMP=${WORK}/low.stamp)
if(EXISTS ${WORK}/low.stamp)
  message(SEND_ERROR "a failed check leaves a stamp")
endif()

# The build: the clean tree builds; an upward include written into it afterwards fails the next
# build, naming the file, without a new configure.
file(COPY ${FIXTURES}/clean/ DESTINATION ${WORK}/tree)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/tree -B ${WORK}/tree-build -G Ninja
                        -DQUOBEX_CMAKE_DIR=${CMAKE_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the fixture failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/tree-build
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(SEND_ERROR "building the clean fixture failed:\n${out}")
else()
  message(STATUS "clean build: ok")
endif()
file(APPEND ${WORK}/tree/src/low/parts.h "#include \"high/app.h\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/tree-build
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(SEND_ERROR "the build with an upward include passed")
elseif(NOT out MATCHES "low/parts.h:2: includes \"high/app.h\" of module high.*may include only: low")
  message(SEND_ERROR "the build with an upward include failed otherwise:\n${out}")
else()
  message(STATUS "build with an upward include fails: ok")
endif()
