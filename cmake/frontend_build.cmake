# The page build step, run as a script by the build (cmake -P frontend_build.cmake): npm builds
# frontend/ into dist/, which is copied into the build folder to be embedded.
#   -DFRONTEND_DIR=... -DNPM=... -DCOPY_DIR=... -DSTAMP=...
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
