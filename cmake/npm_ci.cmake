# Build step of kvr_build_page: runs npm ci in WEB_DIR when node_modules is missing or
# older than package-lock.json (npm ci writes node_modules/.package-lock.json last).
# Run with -DWEB_DIR= -DNPM=.
cmake_minimum_required(VERSION 3.25)
set(marker "${WEB_DIR}/node_modules/.package-lock.json")
if(EXISTS "${marker}" AND NOT "${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${marker}")
  return()
endif()
message(STATUS "npm ci in ${WEB_DIR}")
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${WEB_DIR} (status ${status})")
endif()
