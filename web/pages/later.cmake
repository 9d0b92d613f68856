# A page's second script: its text goes into a file beside the page (NAME.later.js for
# NAME.html), so that the page's own bytes, which the engine must receive whole before it starts
# the first script, hold none of it. The page keeps only an empty element that no browser runs,
# naming that file; its first script (js/later.js) fetches the file once the page has painted
# and runs it. The assembler writes both, and the policy hashes the file's text.
set(LATER_OPEN "<script type=\"text/x-zopiru-later\" id=\"later\" data-src=\"")
set(LATER_CLOSE "\"></script>")

# The second script's file of the page `page`.
function(later_file out page)
  string(REGEX REPLACE "\\.html$" ".later.js" file "${page}")
  set(${out} "${file}" PARENT_SCOPE)
endfunction()
