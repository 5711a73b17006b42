# Shared build rules of the project's own code.

add_library(qm_warnings INTERFACE)
target_compile_options(qm_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)
# When optimising, g++ 12 reports -Wrestrict inside libstdc++'s own std::string copies and
# -Wmaybe-uninitialized inside std::optional of shared pointers: known false positives of that release. The
# debug and sanitizer builds, where developers work, keep both warnings as errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(qm_warnings INTERFACE -Wno-restrict
                         $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
endif()

# qm_component(<name> SOURCES ... [DEPS ...]): the static library qm_<name> from its folder below src/.
# Headers are included by their path from the src/ root ("download/irc/<file>.h").
function(qm_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qm_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qm_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qm_${name} PUBLIC ${ARG_DEPS} PRIVATE qm_warnings)
endfunction()

# qm_test(<name> SOURCES ... [DEPS ...] [LABEL unit|e2e] [TIMEOUT <seconds>]): a GoogleTest executable
# registered with CTest. Every test case gets a time limit that fits it (default 60 s for unit, 120 s for
# e2e), so a hang fails fast under its own name instead of eating the whole run.
function(qm_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    if(ARG_LABEL STREQUAL "e2e")
      set(ARG_TIMEOUT 120)
    else()
      set(ARG_TIMEOUT 60)
    endif()
  endif()
  add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/ignore_sigpipe.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qm_test_support GTest::gtest_main GTest::gmock qm_warnings)
  # Programs that draw do so through Mesa's software renderer, which otherwise starts a rendering thread per
  # core in each program: with many window tests side by side on a busy machine, every frame then waits for
  # all of them to be scheduled. Drawing on the calling thread serves the tests' small windows just as well.
  gtest_discover_tests(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT LP_NUM_THREADS=0
                       DISCOVERY_TIMEOUT 60)
endfunction()

# qm_embed(<target> <symbol> <file>): compiles <file> into <target> as
#   extern const unsigned char <symbol>[]; extern const std::size_t <symbol>_size;
# The bytes are followed by a NUL that <symbol>_size does not count, so text can be read as a C string.
function(qm_embed target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol} -P ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

include(GoogleTest)
