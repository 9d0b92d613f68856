# Project-wide build helpers.

# Warnings for every target of our own.
function(zopiru_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# A fuzz tree is the sanitizer tree with the fuzz targets besides: one build serves the tests
# under sanitizers and the fuzzers.
if(ZOPIRU_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZOPIRU_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  set(ZOPIRU_SANITIZE ON CACHE BOOL "" FORCE)
endif()

if(ZOPIRU_SANITIZE)
  set(ZOPIRU_GUI OFF CACHE BOOL "" FORCE)
  set(ZOPIRU_BENCH OFF CACHE BOOL "" FORCE)
  # Undefined behaviour ends the run like a crash: otherwise a test or libFuzzer prints it and
  # goes on. In a fuzz tree every object is also instrumented for coverage; each fuzz target
  # adds -fsanitize=fuzzer at link.
  set(sanitizers address,undefined)
  if(ZOPIRU_FUZZ)
    set(sanitizers fuzzer-no-link,${sanitizers})
  endif()
  add_compile_options(-fsanitize=${sanitizers} -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  # -O1 and line tables are what the sanitizers' reports need, and a third cheaper to compile
  # than -O2 with full debug information.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-O1 -gline-tables-only)
  else()
    add_compile_options(-O1 -g1)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

# zopiru_fuzzer(NAME SOURCES... LIBS... CORPUS dir [DICT file]): a libFuzzer target, run by CTest
# for $ZOPIRU_FUZZ_SECONDS (default 60) over its seed corpus, with its dictionary if it has one.
function(zopiru_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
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
                   ZOPIRU_FUZZ_DICT=${F_DICT}
                   bash ${PROJECT_SOURCE_DIR}/tools/run-fuzzer)
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()
