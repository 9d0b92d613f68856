// Start-up, in order. Steps that belong to parts of the page not built into it are skipped.

installDrawnRules();
for (const w of document.querySelectorAll('.win')) setupWin(w);
for (const el of document.querySelectorAll('[data-brand]')) el.innerHTML = mascot(BRAND, 16);
setupMenubar(document.querySelector('#wList .menubar'));
startTray();
document.addEventListener('pointerdown', resumeAudio, true);
document.addEventListener('pointerdown', onDocPointer);
setupContactList();
setupProfile();
setupAvatarDialog();
setupFontDialog();
setupWinkDialog();
setupLogin();
setupSignup();
setupForgot();
setupAccount();
drawCompose();
// On the element itself, which takes its listener along into the real chat window's document.
document.getElementById('log').addEventListener('scroll', drawEarlierLines, { passive: true });
// The tab arrows follow the conversation block's size wherever it is docked.
new ResizeObserver(() => updateTabNav()).observe(document.getElementById('chatPane'));
loadAppVersion();
startUpdateChecks();

(() => {
  const empty = document.getElementById('chatEmpty');
  empty.innerHTML = mascot(BRAND, 96) + '<b>Bienvenue sur Zopiru !</b>' +
    '<div>Double-clique sur un contact pour commencer à zopirur.<br>Chaque conversation s\'ouvre dans un onglet.</div>';

  bindChatEvents(document);
  guardDoc(document);

  if (typeof ui.listWidth === 'number') setListWidth(ui.listWidth);
  loadCachedAvatar();
  if (OS_LOOKS.includes(ui.os) && THEMES.includes(ui.theme)) applyTheme(ui.os, ui.theme);
  applyShell(ui.retro === true);
  applyDark(ui.dark === true);

  renderMe();
  renderContacts();
  renderTabs();
  renderTasks();

  restoreLogin();
  setTimeout(() => $(document.getElementById('lgUser').value ? '#lgPass' : '#lgUser').focus(), 50);

  resumeSession();
})();
