# A page's second script: its text goes into a file beside the page (NAME.later.js for
# NAME.html), so that the page's own bytes, which the engine must receive whole before it starts
# the first script, hold none of it. The page keeps only an empty element that no browser runs,
# naming that file; its first script (js/later.js) fetches the file once the page has painted
# and runs it. The assembler writes both, and the policy hashes the file's text. Markup that the
# page shows only once it has started (its dialogs) travels in that file too, as the text of a
# first statement that puts each part in the place of the page's next empty LATER_SLOT.
set(LATER_OPEN "<script type=\"text/x-zopiru-later\" id=\"later\" data-src=\"")
set(LATER_CLOSE "\"></script>")
set(LATER_SLOT "<template data-later></template>")

# The second script's file of the page `page`.
function(later_file out page)
  string(REGEX REPLACE "\\.html$" ".later.js" file "${page}")
  set(${out} "${file}" PARENT_SCOPE)
endfunction()

# The statement that places the markup files `files` (joined by "|") when the second script
# starts: placeLater (js/later.js) with each file's text as a template literal, in order. The
# page `body` must hold one LATER_SLOT per file, or a part would go nowhere or be missing.
function(later_markup out files body)
  string(REPLACE "|" ";" files "${files}")
  list(LENGTH files wanted)
  string(REPLACE "${LATER_SLOT}" "" rest "${body}")
  string(LENGTH "${body}" with)
  string(LENGTH "${rest}" without)
  string(LENGTH "${LATER_SLOT}" slot)
  math(EXPR slots "(${with} - ${without}) / ${slot}")
  if(NOT slots EQUAL wanted)
    message(FATAL_ERROR "later.cmake: ${wanted} markup files for later, ${slots} places for them")
  endif()
  set(texts "")
  foreach(f ${files})
    file(READ ${f} text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "`" "\\`" text "${text}")
    string(REPLACE "\${" "\\\${" text "${text}")
    string(APPEND texts "`${text}`,")
  endforeach()
  set(${out} "placeLater([${texts}]);\n" PARENT_SCOPE)
endfunction()
