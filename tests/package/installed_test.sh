#!/usr/bin/env bash
# The installed package, as a user meets it: the menus' entry and the icon where the desktop
# looks for them, and /usr/bin/zopiru, marked as installed from the package, started with a home
# of its own: its window titled "Zopiru" shows, the page loads without ending the program, and its
# data go to the user's data home. Needs a display (tests/shell/with_display.sh gives one).
# tools/package --install runs it between installing the package and removing it.
set -euo pipefail
source "$(dirname "$0")/../common/start_program.sh"

id=org.zopiru.client
entry=/usr/share/applications/$id.desktop
[ -f "$entry" ] || fail "no desktop entry $entry"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ "$(command -v "${exec_line%% *}")" = /usr/bin/zopiru ] || fail "the entry starts '$exec_line'"
for size in 16 32 48 256; do
  [ -f "/usr/share/icons/hicolor/${size}x$size/apps/$id.png" ] || fail "no $size px icon"
done
grep -aq "ZOPIRU_INSTALLER_KIND=deb " /usr/bin/zopiru || fail "/usr/bin/zopiru is not marked 'deb '"

mkdir "$work/home"
start_program /usr/bin/zopiru "$work/home"
sleep 2  # the page loads in the web process
kill -0 "$pid" 2>/dev/null || fail "the program ended after showing its window: $(cat "$work/stderr")"
[ -d "$work/home/.local/share/$id" ] || fail "no data folder in the user's data home"
echo "ok: /usr/bin/zopiru showed its window"
