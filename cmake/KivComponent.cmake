# Shared helpers for the component libraries, their tests, tools and fuzzers.

set(KIV_WARNINGS -Wall -Wextra -Wpedantic)
# g++ 12 reports out-of-bounds copies inside std::string's small-buffer code that cannot happen
# (GCC bug 105329 and relatives); clang keeps checking array bounds for us.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KIV_WARNINGS -Wno-array-bounds -Wno-restrict -Wno-stringop-overflow
       -Wno-stringop-overread)
  # It also pairs a coroutine frame's allocation with the wrong deallocation when the coroutine's
  # ramp is inlined (GCC bug 109224, fixed in 13).
  list(APPEND KIV_WARNINGS -Wno-mismatched-new-delete)
endif()
# A precompiled header that does not fit the compilation's flags is otherwise skipped in silence.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KIV_WARNINGS -Winvalid-pch)
endif()
# clang checks the lock annotations (base/thread_annotations.h); a broken lock rule is always an
# error, whatever KIV_WERROR says.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND KIV_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()
if(KIV_WERROR)
  list(APPEND KIV_WARNINGS -Werror)
endif()

# kiv_component(<name> [SOURCES ...] DEPS ...)
# A static library whose headers and sources live under <dir>/src/ and are included as
# "<component>/x.h". Without SOURCES, every .cc under src/ is taken.
function(kiv_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  endif()
  if(NOT ARG_SOURCES)  # a component whose code has not arrived yet
    set(ARG_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/empty.cc)
    file(WRITE ${ARG_SOURCES} "")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  if(KIV_FUZZ)
    # The fuzzers are guided by the edges of the code they reach, which lives in these libraries.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kiv_tests(<target> [SOURCES ...] DEPS ... [TIMEOUT s])
# One GoogleTest executable; every test case becomes its own CTest test so they run in parallel.
# Without SOURCES, every tests/*.cc is taken.
function(kiv_tests target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cc)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${KIV_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_property(GLOBAL APPEND PROPERTY KIV_TEST_PROGRAMS ${target})
  # Tests never ask public time servers; one that needs a time server names its own.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "KIV_TOOLS_DIR=${CMAKE_BINARY_DIR}/tools"
               ENVIRONMENT_MODIFICATION "KIV_NTP_SERVER=set:off")
endfunction()

# kiv_tool(<name> SOURCES ... DEPS ...): a small program the tests and the scenario run.
# Tools land in <build>/tools so one PATH entry finds them all.
function(kiv_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
endfunction()

# kiv_fuzzer(<name> SOURCES ... DEPS ...): a libFuzzer target with its corpus in fuzz/corpus/<name>.
function(kiv_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
