# Precompiled headers, built once for each set of compile flags and reused by every target with
# that set.
#
# A precompiled header is only usable by a compilation with the flags and definitions it was built
# with, so the targets are grouped by the compile flags they end up with (their own options and
# definitions and those their dependencies pass on: the async kit's Asio switches, GoogleTest's
# definitions, the fuzzing instrumentation). Each group gets one small target, kiv-pch-<n>, that
# builds the header with the group's flags; the group's targets reuse it.
#
# The header lists follow what the files of each group include. Loading a precompiled header costs
# time in proportion to its size, also in files that need none of it, so a header goes in only when
# most files of the group include it: the standard headers nearly every file uses; JSON and
# filesystem paths for the code built on the async kit (store, network, daemon), which handles them
# in most files and the lower layers rarely; GoogleTest for the tests. QUIC, pty, Asio and system
# headers, each needed by a minority of files, are left to the files that include them.

set(KIV_PCH_HEADERS
  <array> <functional> <optional> <span> <string> <string_view> <system_error> <tuple>
  <unordered_map> <utility> <vector> <tl/expected.hpp>)
set(KIV_PCH_ASYNC_HEADERS
  <algorithm> <chrono> <filesystem> <map> <memory> <mutex> <variant> <nlohmann/json.hpp>)
set(KIV_PCH_TEST_HEADERS <gtest/gtest.h>)
# A group with fewer source files than this compiles without: building the header would cost more
# than it saves.
set(KIV_PCH_MIN_SOURCES 3)

# The targets <target> links, directly and through the dependencies' usage requirements.
function(_kiv_link_closure out target)
  get_target_property(todo ${target} LINK_LIBRARIES)
  set(seen "")
  while(todo)
    list(POP_FRONT todo dep)
    if(NOT TARGET "${dep}")  # a plain library name, a link flag or $<LINK_ONLY:...>
      continue()
    endif()
    get_target_property(real ${dep} ALIASED_TARGET)
    if(real)
      set(dep ${real})
    endif()
    if(dep IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${dep})
    get_target_property(next ${dep} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND todo ${next})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Every executable and static library defined in <dir> and below.
function(_kiv_targets_under out dir)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kiv_targets_under(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A target property as a list, empty when unset.
function(_kiv_prop out target prop)
  get_target_property(value ${target} ${prop})
  if(NOT value)
    set(value "")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# kiv_precompile_headers(): called once, after every target is defined. Gives each target built on
# kiv-base the precompiled header of its flag group.
function(kiv_precompile_headers)
  _kiv_targets_under(targets ${CMAKE_SOURCE_DIR})
  set(groups "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$")
      continue()
    endif()
    _kiv_link_closure(closure ${target})
    set(uses ${target} ${closure})
    if(NOT "kiv-base" IN_LIST uses)
      continue()
    endif()
    # What decides whether a precompiled header fits: the target's own compile options and
    # definitions and those its dependencies pass on (kept unevaluated: equal text, equal flags).
    _kiv_prop(flags ${target} COMPILE_OPTIONS)
    _kiv_prop(defs ${target} COMPILE_DEFINITIONS)
    set(passed_flags "")
    foreach(dep IN LISTS closure)
      _kiv_prop(dep_flags ${dep} INTERFACE_COMPILE_OPTIONS)
      _kiv_prop(dep_defs ${dep} INTERFACE_COMPILE_DEFINITIONS)
      list(APPEND passed_flags ${dep_flags})
      list(APPEND defs ${dep_defs})
    endforeach()
    # The flags the dependencies pass on come after the target's own, in any order; a library's
    # public flags are its own and its users' at once.
    list(SORT passed_flags)
    list(APPEND flags ${passed_flags})
    list(REMOVE_DUPLICATES flags)
    list(SORT defs)
    list(REMOVE_DUPLICATES defs)
    set(headers ${KIV_PCH_HEADERS})
    if("kiv-platform-async" IN_LIST uses)
      list(APPEND headers ${KIV_PCH_ASYNC_HEADERS})
    endif()
    if("GTest::gtest" IN_LIST uses)
      list(APPEND headers ${KIV_PCH_TEST_HEADERS})
    endif()
    string(SHA1 key "${flags}|${defs}|${headers}")
    if(NOT key IN_LIST groups)
      list(APPEND groups ${key})
      set(group_${key}_flags "${flags}")
      set(group_${key}_defs "${defs}")
      set(group_${key}_headers "${headers}")
      set(group_${key}_targets "")
      set(group_${key}_sources 0)
    endif()
    list(APPEND group_${key}_targets ${target})
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cc$")
    list(LENGTH sources n)
    math(EXPR group_${key}_sources "${group_${key}_sources} + ${n}")
  endforeach()

  set(n 0)
  foreach(key IN LISTS groups)
    if(group_${key}_sources LESS KIV_PCH_MIN_SOURCES)
      continue()
    endif()
    math(EXPR n "${n} + 1")
    set(pch kiv-pch-${n})
    set(source ${CMAKE_BINARY_DIR}/pch/${pch}.cc)
    file(CONFIGURE OUTPUT ${source} CONTENT "")
    add_library(${pch} OBJECT ${source})
    target_compile_options(${pch} PRIVATE ${group_${key}_flags})
    target_compile_definitions(${pch} PRIVATE ${group_${key}_defs})
    foreach(lib IN ITEMS nlohmann_json::nlohmann_json tl::expected GTest::gtest)
      target_include_directories(${pch} SYSTEM PRIVATE
        $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    endforeach()
    target_precompile_headers(${pch} PRIVATE ${group_${key}_headers})
    foreach(target IN LISTS group_${key}_targets)
      target_precompile_headers(${target} REUSE_FROM ${pch})
    endforeach()
  endforeach()
endfunction()
