# Runs `npm ci` in WEB_DIR only when node_modules is missing or older than the lock file, so
# that a page build after the first install needs no network.
#   cmake -DNPM=... -DWEB_DIR=... -P npm_ci.cmake
set(stamp ${WEB_DIR}/node_modules/.package-lock.json)
if(EXISTS ${stamp} AND NOT ${WEB_DIR}/package-lock.json IS_NEWER_THAN ${stamp})
  return()
endif()
message(STATUS "Installing the page's packages (npm ci)")
execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${WEB_DIR}")
endif()
