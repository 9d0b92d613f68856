# Writes the content-security policy that a page is served with, computed over the page's final
# bytes: its scripts (one, or two: later.cmake) and its one style sheet are allowed by their
# SHA-256 hashes, so this runs last, after every step that changes the page. The policy goes to
# PAGE.csp, one line with no line break, where the program's asset table and the browser tests'
# server take it from.
# Usage: cmake -DPAGE=file -P policy.cmake
if(NOT DEFINED PAGE)
  message(FATAL_ERROR "policy.cmake: PAGE is not set")
endif()
file(READ ${PAGE} page)

# The text of the page's first element `tag`, as the browser hashes it: the HTML parser turns
# CR LF and lone CR into LF before the text reaches the element. The assembler puts the page's
# style sheet first in its head and its scripts last in its body; what either holds (a comment,
# a picture drawn in SVG) may name the other tags, but no script holds "</script".
function(element_text out tag)
  string(FIND "${page}" "<${tag}>" open)
  if(open EQUAL -1)
    message(FATAL_ERROR "policy.cmake: no <${tag}> in ${PAGE}")
  endif()
  string(LENGTH "<${tag}>" skip)
  math(EXPR from "${open} + ${skip}")
  string(SUBSTRING "${page}" ${from} -1 rest)
  string(FIND "${rest}" "</${tag}>" close)
  if(close EQUAL -1)
    message(FATAL_ERROR "policy.cmake: no </${tag}> in ${PAGE}")
  endif()
  string(SUBSTRING "${rest}" 0 ${close} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\r" "\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A policy hash source: 'sha256-' and the base64 of the digest (CMake gives it in hex).
function(hash_source out text)
  string(SHA256 hex "${text}")
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(b64 "")
  # 32 bytes: ten groups of three, then two bytes and one "=".
  foreach(at RANGE 0 60 6)
    string(SUBSTRING "${hex}" ${at} 6 group)
    string(LENGTH "${group}" digits)
    if(digits EQUAL 4)
      set(group "${group}00")
    endif()
    math(EXPR value "0x${group}")
    foreach(shift 18 12 6 0)
      if(digits EQUAL 4 AND shift EQUAL 0)
        string(APPEND b64 "=")
      else()
        math(EXPR index "(${value} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 char)
        string(APPEND b64 "${char}")
      endif()
    endforeach()
  endforeach()
  set(${out} "'sha256-${b64}'" PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/later.cmake)
foreach(tag script style)
  element_text(text ${tag})
  hash_source(${tag}_hash "${text}")
endforeach()
# The second script runs only once the first has made an element of the text of its file: it
# needs a hash of its own, and it is the only other script that the page allows.
string(FIND "${page}" "${LATER_OPEN}" at)
if(NOT at EQUAL -1)
  later_file(later ${PAGE})
  file(READ ${later} text)
  hash_source(later_hash "${text}")
  string(APPEND script_hash " ${later_hash}")
endif()

# Exactly what the pages do, nothing from elsewhere: their own scripts and style sheet, style
# attributes (the pages write them into markup), pictures of their own and from data: and blob:
# addresses, requests to whatever server the user names (REST and the socket), to the pictures
# the page holds as data: and blob: addresses (it reads them back to keep) and to its own origin
# (the text of its second script). Sounds are synthesised with Web Audio, which loads nothing.
# No frames, no plug-ins, no <base>, no form targets, and no page of any origin may frame these.
set(directives
  "default-src 'none'"
  "script-src ${script_hash}"
  "style-src-elem ${style_hash}"
  "style-src-attr 'unsafe-inline'"
  "img-src 'self' data: blob:"
  "connect-src 'self' http: https: ws: wss: data: blob:"
  "frame-src 'none'"
  "object-src 'none'"
  "base-uri 'none'"
  "form-action 'none'"
  "frame-ancestors 'none'")
list(JOIN directives "; " policy)
file(WRITE ${PAGE}.csp.tmp "${policy}")
file(RENAME ${PAGE}.csp.tmp ${PAGE}.csp)
