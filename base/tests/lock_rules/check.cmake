# Proves that clang enforces the lock annotations: planted.cc compiles cleanly with
# -Wthread-safety -Werror, and fails with each planted unlocked access.
#   cmake -DCLANGXX=<clang++> -DINCLUDE=<base/src> -DSOURCE=<planted.cc> -P check.cmake
set(plants "" KIV_PLANT_UNLOCKED_VALUE KIV_PLANT_UNGUARDED_MEMBER KIV_PLANT_MISSING_REQUIRES
    KIV_PLANT_AFTER_UNLOCK)
foreach(plant IN LISTS plants)
  set(define "")
  if(plant)
    set(define -D${plant})
  endif()
  execute_process(
    COMMAND ${CLANGXX} -std=c++20 -fsyntax-only -Wthread-safety -Werror -I${INCLUDE} ${define}
            ${SOURCE}
    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT plant)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "the sound version does not build:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "${plant}: the build passed despite the unlocked access")
  elseif(NOT err MATCHES "requires holding mutex")
    message(FATAL_ERROR "${plant}: the build failed for another reason:\n${err}")
  else()
    message(STATUS "${plant}: refused as it should be")
  endif()
endforeach()
