# The build values that the running program reports about itself. Commit and date are read from git when the
# project is configured unless given; platform and architecture default to what the compiler builds for.
set(QM_VERSION "0.1.0" CACHE STRING "release version")
set(QM_PLATFORM "" CACHE STRING "platform reported to the server; empty: the one compiled for")
set(QM_ARCH "" CACHE STRING "architecture reported to the server; empty: the one compiled for")
set(QM_VARIANT "gui" CACHE STRING "build variant")
set(QM_LANGUAGE "en" CACHE STRING "user-interface language: en or de")
set(QM_BUILD_COMMIT "" CACHE STRING "commit id; empty reads it from git")
set(QM_BUILD_DATE "" CACHE STRING "build time, UTC, RFC 3339; empty takes the commit time")

if(QM_BUILD_COMMIT STREQUAL "")
  execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE QM_BUILD_COMMIT_DETECTED OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(QM_BUILD_COMMIT_VALUE "${QM_BUILD_COMMIT_DETECTED}")
else()
  set(QM_BUILD_COMMIT_VALUE "${QM_BUILD_COMMIT}")
endif()
# The time of the commit built, not of the configure run: a new stamp on every configure would rebuild the
# build information and relink every program. Outside a git checkout the first configure time is kept.
if(QM_BUILD_DATE STREQUAL "")
  execute_process(COMMAND git log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE QM_BUILD_DATE_VALUE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(QM_BUILD_DATE_VALUE STREQUAL "")
    if(NOT DEFINED CACHE{QM_BUILD_DATE_FIRST_CONFIGURE})
      string(TIMESTAMP stamp "%Y-%m-%dT%H:%M:%SZ" UTC)
      set(QM_BUILD_DATE_FIRST_CONFIGURE "${stamp}" CACHE INTERNAL "")
    endif()
    set(QM_BUILD_DATE_VALUE "${QM_BUILD_DATE_FIRST_CONFIGURE}")
  endif()
else()
  set(QM_BUILD_DATE_VALUE "${QM_BUILD_DATE}")
endif()

# Compile definitions of the build information for a given interface language.
function(qm_build_values_definitions out language)
  set(${out}
    QM_BUILD_VERSION="${QM_VERSION}" QM_BUILD_PLATFORM="${QM_PLATFORM}" QM_BUILD_ARCH="${QM_ARCH}"
    QM_BUILD_VARIANT="${QM_VARIANT}" QM_BUILD_LANGUAGE="${language}" QM_BUILD_COMMIT="${QM_BUILD_COMMIT_VALUE}"
    QM_BUILD_DATE="${QM_BUILD_DATE_VALUE}" PARENT_SCOPE)
endfunction()
