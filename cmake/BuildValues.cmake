# The build values that the running program reports about itself. Commit and date are read from git and the
# clock when the project is configured unless given.
set(QM_VERSION "0.1.0" CACHE STRING "release version")
set(QM_PLATFORM "windows" CACHE STRING "platform reported to the server")
set(QM_ARCH "amd64" CACHE STRING "architecture reported to the server")
set(QM_VARIANT "gui" CACHE STRING "build variant")
set(QM_LANGUAGE "en" CACHE STRING "user-interface language: en or de")
set(QM_BUILD_COMMIT "" CACHE STRING "commit id; empty reads it from git")
set(QM_BUILD_DATE "" CACHE STRING "build time, UTC, RFC 3339; empty takes the configure time")

if(QM_BUILD_COMMIT STREQUAL "")
  execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE QM_BUILD_COMMIT_DETECTED OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(QM_BUILD_COMMIT_VALUE "${QM_BUILD_COMMIT_DETECTED}")
else()
  set(QM_BUILD_COMMIT_VALUE "${QM_BUILD_COMMIT}")
endif()
if(QM_BUILD_DATE STREQUAL "")
  string(TIMESTAMP QM_BUILD_DATE_VALUE "%Y-%m-%dT%H:%M:%SZ" UTC)
else()
  set(QM_BUILD_DATE_VALUE "${QM_BUILD_DATE}")
endif()
