# Project-wide build helpers.

# Warnings for every target of our own.
function(zopiru_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

if(ZOPIRU_SANITIZE)
  set(ZOPIRU_GUI OFF CACHE BOOL "" FORCE)
  set(ZOPIRU_BENCH OFF CACHE BOOL "" FORCE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ZOPIRU_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZOPIRU_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  set(ZOPIRU_GUI OFF CACHE BOOL "" FORCE)
  set(ZOPIRU_BENCH OFF CACHE BOOL "" FORCE)
  # Every object is instrumented for coverage; each fuzz target adds -fsanitize=fuzzer at link.
  # Undefined behaviour ends the run like a crash: otherwise libFuzzer prints it and goes on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# zopiru_fuzzer(NAME SOURCES... LIBS... CORPUS dir): a libFuzzer target, run by CTest for
# $ZOPIRU_FUZZ_SECONDS (default 60) over its seed corpus.
function(zopiru_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT ZOPIRU_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME fuzz.${name}
           COMMAND ${CMAKE_COMMAND} -E env ZOPIRU_FUZZ_TARGET=$<TARGET_FILE:${name}>
                   ZOPIRU_FUZZ_WORK=${work} ZOPIRU_FUZZ_SEEDS=${F_CORPUS}
                   bash ${PROJECT_SOURCE_DIR}/tools/run-fuzzer)
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()
