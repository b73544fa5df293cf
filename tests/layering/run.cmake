# The include check of the build (cmake/check_includes.cmake, wired by cmake/modules.cmake): run
# on its own over the fixture trees, and as part of building the clean fixture, which an upward
# include or an include across folders kept apart, added afterwards, must make fail.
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

# build_fails(<name> <file under the tree's src> <included path> <output regex>): with the include
# added to the file of the built fixture tree, the next build fails with the output; the file is
# put back afterwards.
function(build_fails name file included expect)
  set(path ${WORK}/tree/src/${file})
  file(READ ${path} text)
  file(APPEND ${path} "#include \"${included}\"\n")
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/tree-build
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    message(SEND_ERROR "the build with ${name} passed")
  elseif(NOT out MATCHES "${expect}")
    message(SEND_ERROR "the build with ${name} failed otherwise:\n${out}")
  else()
    message(STATUS "build with ${name} fails: ok")
  endif()
  file(WRITE ${path} "${text}")
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

check("clean module over its dependency" "^$" TRUE
      -DROOT=${FIXTURES}/clean/src -DMODULE=high -DALLOWED=low -DFORBIDDEN=store:page
      -DSTAMP=${WORK}/high.stamp)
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

# Folders of one module kept apart: the one include across is named with its file and line, and
# nothing else (page including store, and a folder without a rule including page, are allowed).
string(CONCAT apart_message
  "Module high has a folder including one it is kept from:[ \n]+"
  "high/store/shelf.cpp:3: includes \"high/page/view.h\": high/store/ is kept from high/page/[ \n]+"
  "\\(the folders kept apart")
check("folder kept from another" "${apart_message}" FALSE
      -DROOT=${FIXTURES}/apart/src -DMODULE=high -DFORBIDDEN=store:page)
check("the same folders without the rule" "^$" TRUE -DROOT=${FIXTURES}/apart/src -DMODULE=high)
check("rule naming a missing folder" "FORBIDDEN rule \"stock:page\" names high/stock" FALSE
      -DROOT=${FIXTURES}/apart/src -DMODULE=high -DFORBIDDEN=stock:page)

# The build: the clean tree builds; an include across the folders kept apart, and then an upward
# include, written into it afterwards fail the next build, naming the file, without a new
# configure.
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

build_fails("an include across folders kept apart" high/store/shelf.h high/page/view.h
            "high/store/shelf.h:2: includes \"high/page/view.h\": high/store/ is kept from high/page/")
build_fails("an upward include" low/parts.h high/app.h
            "low/parts.h:2: includes \"high/app.h\" of module high.*may include only: low")
