# Assembles one page: HEAD markup, the style sheets inside the page's only <style>, BODY markup,
# then the scripts JS inside one <script> at the end of the body. The scripts LATER, if any, go
# into a file beside the page that an inert element after the first script names (later.cmake):
# the first script fetches and runs it once the page has shown what it must show first, so that
# their delivery, parse and work come after the first paint instead of before it. The markup
# LATER_BODY, if any, goes with them (later.cmake): the page parses none of it before that paint.
# Lists arrive joined by "|". Each KEY=VALUE of SET replaces @KEY@ in the scripts; a key that the
# scripts do not hold is an error, so a setting never silently misses its page. The style sheet
# and the scripts are written without their comments and needless space (ESBUILD, the path of
# esbuild).
# Usage: cmake -DOUT=file -DESBUILD=path -DHEAD=f -DBODY=f -DCSS=a|b -DJS=a|b [-DLATER=a|b]
#        [-DLATER_BODY=a|b] [-DSET=K=V|K=V] -P assemble.cmake
foreach(var OUT ESBUILD HEAD BODY CSS JS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "assemble.cmake: ${var} is not set")
  endif()
endforeach()

function(append_files out_var list)
  string(REPLACE "|" ";" files "${list}")
  set(text "")
  foreach(f ${files})
    file(READ ${f} part)
    string(APPEND text "${part}")
  endforeach()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

file(READ ${HEAD} head)
file(READ ${BODY} body)
append_files(css "${CSS}")
append_files(js "${JS}")
set(later "")
if(DEFINED LATER AND NOT LATER STREQUAL "")
  append_files(later "${LATER}")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/later.cmake)
if(DEFINED LATER_BODY AND NOT LATER_BODY STREQUAL "")
  later_markup(placing "${LATER_BODY}" "${body}")
  set(later "${placing}${later}")
endif()

if(DEFINED SET AND NOT SET STREQUAL "")
  string(REPLACE "|" ";" settings "${SET}")
  foreach(setting ${settings})
    string(FIND "${setting}" "=" eq)
    string(SUBSTRING "${setting}" 0 ${eq} key)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${setting}" ${from} -1 value)
    string(FIND "${js}${later}" "@${key}@" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "assemble.cmake: no @${key}@ in the scripts")
    endif()
    string(REPLACE "@${key}@" "${value}" js "${js}")
    string(REPLACE "@${key}@" "${value}" later "${later}")
  endforeach()
endif()

# A script must not be cut short by a closing tag inside a string of its own.
string(FIND "${js}${later}" "</script" bad)
if(NOT bad EQUAL -1)
  message(FATAL_ERROR "assemble.cmake: a script source contains </script")
endif()

# Comments and needless space out, by a parser of the language rather than by patterns, so
# that what runs stays the same: names, strings, template texts and regular expressions are
# kept, characters stay UTF-8 rather than escapes, and a closing tag that joined strings would
# spell comes out escaped. A warning is an error: it points at a fault of the source.
function(minify out_var text extension)
  set(source ${OUT}.min.${extension})
  file(WRITE ${source} "${text}")
  execute_process(
    COMMAND ${ESBUILD} ${source} --minify-whitespace --charset=utf8 --legal-comments=none
            --log-level=warning --color=false
    OUTPUT_VARIABLE minified ERROR_VARIABLE complaints RESULT_VARIABLE failed)
  file(REMOVE ${source})
  if(failed OR NOT complaints STREQUAL "")
    message(FATAL_ERROR "assemble.cmake: esbuild refused the page's ${extension} (${OUT}):\n${complaints}")
  endif()
  set(${out_var} "${minified}" PARENT_SCOPE)
endfunction()

# Each script strict whatever file comes first.
minify(css "${css}" css)
minify(js "'use strict';\n${js}" js)
set(scripts "<script>${js}</script>\n")
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
later_file(later_out ${OUT})
if(NOT later STREQUAL "")
  minify(later "'use strict';\n${later}" js)
  get_filename_component(later_name ${later_out} NAME)
  string(APPEND scripts "${LATER_OPEN}${later_name}${LATER_CLOSE}\n")
  # Before the page, so that no page ever names a file not yet there.
  file(WRITE ${later_out}.tmp "${later}")
  file(RENAME ${later_out}.tmp ${later_out})
else()
  file(REMOVE ${later_out})
endif()
set(page "${head}<style>${css}</style>\n</head>\n${body}${scripts}</body>\n</html>\n")
# Write through a temporary file so an interrupted build never leaves half a page behind.
file(WRITE ${OUT}.tmp "${page}")
file(RENAME ${OUT}.tmp ${OUT})
