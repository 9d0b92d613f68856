# The opening tag of a page's second script: a type that no browser runs, so that the parser
# keeps its text in the page without running it, and the id under which the first script finds
# it. The assembler writes it, the policy hashes what follows it, and the page's own loader
# (js/later.js) looks for the same id.
set(LATER_OPEN "<script type=\"text/x-zopiru-later\" id=\"later\">")
