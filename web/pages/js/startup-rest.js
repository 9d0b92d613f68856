// Start-up, in order, of what the sign-in screen does not need; it runs after the page's first
// paint (startup.js holds what comes before).

installDrawnRules();
startTray();
document.addEventListener('pointerdown', resumeAudio, true);
document.addEventListener('pointerdown', onDocPointer);
setupContactList();
setupProfile();
setupAvatarDialog();
setupFontDialog();
setupWinkDialog();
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
  renderMe();
  renderContacts();
  renderTabs();
  renderTasks();
  resumeSession();
})();
