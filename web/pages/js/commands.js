// The list window's menu items that act on the account, the contacts, the conversation and the
// help. The looks, shell, dark mode and sound items are registered with the menu bar itself.

const PRIVACY = '<b>Le serveur garde :</b> ton identifiant, ton pseudo, ton message perso, ton image, tes contacts, ' +
  'et les messages <i>en attente</i> (effacés dès leur livraison). Les mots de passe ne sont gardés que sous forme ' +
  'd\'empreinte.<br><b>Il ne garde pas :</b> email, téléphone, adresse IP, historique.<br>🔒 Les conversations sont ' +
  'chiffrées de bout en bout (MLS) : le serveur ne peut pas les lire.';

function aboutText() {
  return '<b>Zopiru ' + esc(APP_VERSION) + '</b><br>Messagerie instantanée : contacts, Wizz, clins d\'œil et émoticônes, ' +
    'avec chaque conversation chiffrée de bout en bout (MLS).';
}

// The conversation actions need one shown, or one chosen that waits for its kept lines.
function withConversation(run) {
  if (current == null && !waitingOpen) toast('Ouvre d\'abord une conversation (double-clic sur un contact).');
  else run();
}

onMenu('#mAccount', () => {
  if (loggedIn) openAccount();
});
onMenu('#mLogout', () => {
  if (loggedIn) logout();
});
onMenu('#mSignup', () => openSignup());
onMenu('#mAvatar, #mAvatar2', () => openAvatar());

onMenu('#mAddContact', () => {
  const field = document.getElementById('search');
  field.focus();
  field.select();
  toast('Tape l\'<b>identifiant</b> de ton ami dans la barre de recherche, puis clique sur <b>+</b>.');
});
onMenu('#mCopyId', () => copyMyId());

onMenu('#mWizz', () => withConversation(sendWizz));
onMenu('#mWinkSend', () => withConversation(openWinks));
onMenu('.dropdown [data-status]', item => {
  if (!loggedIn) return;
  $('#meStatus').value = item.dataset.status;
  setOwnStatus(item.dataset.status);
});

onMenu('.dropdown [data-layout]', item => {
  setLayout(item.dataset.layout);
});
onMenu('#mWink', () => openWinks());
onMenu('#mFont', () => openFont());

onMenu('#mTuto', () => openTuto());
onMenu('#mUpdate', () => checkUpdate(true));
onMenu('#mPrivacy', () => toast(PRIVACY));
onMenu('#mAbout', () => toast(aboutText()));
