// Start-up, in order, of what the sign-in screen shows and needs: all of it is in place before
// the page's first paint. What the screen does not need starts after that paint
// (startup-rest.js), so that the window shows its sign-in screen sooner.

for (const w of document.querySelectorAll('.win')) setupWin(w);
for (const el of document.querySelectorAll('[data-brand]')) el.innerHTML = mascot(BRAND, 16);
setupMenubar(document.querySelector('#wList .menubar'));
// Only the retro desktop's taskbar shows the clock; reading the local time first loads the
// engine's time-zone data, which a native window can do without until after its first paint.
if (ui.retro === true) showClock();
guardDoc(document);
setupLogin();

if (typeof ui.listWidth === 'number') setListWidth(ui.listWidth);
loadCachedAvatar();
if (OS_LOOKS.includes(ui.os) && THEMES.includes(ui.theme)) applyTheme(ui.os, ui.theme);
applyShell(ui.retro === true);
applyDark(ui.dark === true);
renderTrayIcon();
renderLoginAvatar();
restoreLogin();
setTimeout(() => $(document.getElementById('lgUser').value ? '#lgPass' : '#lgUser').focus(), 50);
