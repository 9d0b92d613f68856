// The account and security dialog: the identifier, two-factor authentication, the own
// fingerprint and its renewal, signing out of every device, and deleting the account. Every
// action that can lock the user out asks for the password again in the confirmation panel.

const NO_2FA_SERVER = '⚠️ Ton serveur Zopiru ne connaît pas encore la double authentification : ' +
  '<b>il faut le mettre à jour</b>. (La déconnexion de tous les appareils et la suppression du compte en dépendent aussi.)';
const CONFIRM_FOCUS_MS = 30;

let ac2fa = false;
let acAction = null;

const cleanCode = text => String(text).replace(/\s+/g, '');

function acMsg(text, ok = false) {
  setMsg($('#acLine'), text, ok);
}

function showFingerprint(fp) {
  $('#acFp').textContent = fp || (e2eAvailable() ? '…' : '(chiffrement disponible dans l\'appli)');
}

function acButton(label, run) {
  const b = document.createElement('button');
  b.className = 'xpbtn';
  b.textContent = label;
  b.addEventListener('click', run);
  return b;
}

function render2fa() {
  const state = $('#ac2faState');
  const row = $('#ac2faBtns');
  if (ac2fa) {
    state.innerHTML = '✅ <b>Activée</b> : à chaque connexion, Zopiru te demande aussi le code de ton appli.';
    row.replaceChildren(acButton('Désactiver…', disable2fa));
  } else {
    state.textContent = 'Désactivée. Active-la : même si quelqu\'un devine ton mot de passe, il ne pourra pas se connecter sans ton téléphone.';
    row.replaceChildren(...($('#ac2faSetup').hidden ? [acButton('Activer…', start2fa)] : []));
  }
}

async function openAccount() {
  $('#acUser').textContent = me.username;
  showFingerprint(me.fingerprint);
  hideSetup();
  hideConfirm();
  acMsg('');
  showWin($('#wAccount'));
  try {
    const r = await net.api('GET', '/api/2fa');
    ac2fa = r?.enabled === true;
    render2fa();
  } catch (err) {
    $('#ac2faBtns').replaceChildren();
    $('#ac2faState').innerHTML = err?.status === undefined || err.status === 404 ? NO_2FA_SERVER : '⚠️ ' + esc(errorText(err));
  }
}

function clearConfirmFields() {
  for (const id of ['#acPass', '#acCode', '#acName']) $(id).value = '';
}

// The panel holds one action at a time: a new request replaces the one waiting.
function askConfirm(title, { code = false, name = false } = {}, run) {
  acAction = run;
  $('#acConfirmTitle').textContent = title;
  clearConfirmFields();
  $('#acCodeRow').hidden = !code;
  $('#acNameRow').hidden = !name;
  $('#acConfirm').hidden = false;
  acMsg('');
  setTimeout(() => $('#acPass').focus(), CONFIRM_FOCUS_MS);
}

function hideConfirm() {
  $('#acConfirm').hidden = true;
  clearConfirmFields();
  acAction = null;
}

// The dialog closes with what it showed of the account: a two-factor key being set up and a
// password typed for a confirmation. Signing out closes it too, so that nothing of the account
// waits there for whoever signs in next.
function closeAccount() {
  hideSetup();
  hideConfirm();
  hideWin($('#wAccount'));
}

async function confirmAction() {
  const ok = $('#acOk');
  if (!acAction || ok.disabled) return;
  ok.disabled = true;
  try {
    await acAction($('#acPass').value, cleanCode($('#acCode').value), $('#acName').value.trim().toLowerCase());
  } catch (err) {
    acMsg(errorText(err));
  } finally {
    ok.disabled = false;
  }
}

function hideSetup() {
  $('#ac2faSetup').hidden = true;
  $('#acQr').removeAttribute('src');
  $('#acSecret').textContent = '';
}

// The server's picture goes in as an image, where no script of its can run.
function start2fa() {
  askConfirm('Activer la double authentification', {}, async password => {
    const r = await net.api('POST', '/api/2fa/setup', { password });
    hideConfirm();
    $('#acQr').src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(String(r?.qr_svg ?? ''));
    $('#acSecret').textContent = String(r?.secret ?? '').match(/.{1,4}/g)?.join(' ') ?? '';
    $('#ac2faSetup').hidden = false;
    $('#acSetupCode').value = '';
    // A refused password typed before this one must not stand beside the code that follows.
    acMsg('');
    setTimeout(() => $('#acSetupCode').focus(), CONFIRM_FOCUS_MS);
    render2fa();
  });
}

async function confirm2fa() {
  try {
    await net.api('POST', '/api/2fa/confirm', { code: cleanCode($('#acSetupCode').value) });
  } catch (err) {
    acMsg(errorText(err));
    return;
  }
  ac2fa = true;
  hideSetup();
  render2fa();
  acMsg('✓ Double authentification activée ! Garde ta phrase de récupération : elle reste ta roue de secours.', true);
}

function disable2fa() {
  askConfirm('Désactiver la double authentification', { code: true }, async (password, code) => {
    await net.api('POST', '/api/2fa/disable', { password, code });
    ac2fa = false;
    hideConfirm();
    render2fa();
    acMsg('Double authentification désactivée.', true);
  });
}

// The server has closed this session too.
async function logoutAll() {
  if (!confirm('Fermer toutes tes sessions, y compris celle-ci ?')) return;
  try {
    await net.api('POST', '/api/logout_all');
  } catch (err) {
    acMsg(errorText(err));
    return;
  }
  forgetSession();
  resetToLogin();
  lgError('');
  toast('Toutes tes sessions sont fermées. Reconnecte-toi ici quand tu veux.');
}

function deleteAccount() {
  askConfirm('Supprimer définitivement mon compte', { code: ac2fa, name: true }, async (password, code, typed) => {
    const id = me.username;
    if (typed !== id) throw new Error('L\'identifiant tapé ne correspond pas.');
    await net.api('DELETE', '/api/me', { password, code: ac2fa ? code : '' });
    // The account's keys leave this computer too.
    if (e2eAvailable()) await e2e('wipe', { username: id }).catch(() => {});
    forgetSession();
    if (auth.user === id) {
      delete auth.user;
      saveAuth();
    }
    try {
      localStorage.removeItem(MY_AVATAR_KEY);
    } catch { /* nothing kept to remove */ }
    resetToLogin();
    lgError('');
    $('#lgUser').value = '';
    toast(`Le compte <b>${esc(id)}</b> a été supprimé. Bye bye ;)`);
  });
}

function setupAccount() {
  $('#acCopy').addEventListener('click', copyMyId);
  $('#acSetupGo').addEventListener('click', confirm2fa);
  $('#acSetupCode').addEventListener('keydown', e => {
    if (e.key === 'Enter') confirm2fa();
  });
  $('#acRotate').addEventListener('click', () => rotateIdentity(acMsg, showFingerprint));
  $('#acLogoutAll').addEventListener('click', logoutAll);
  $('#acDelete').addEventListener('click', deleteAccount);
  $('#acOk').addEventListener('click', confirmAction);
  $('#acPass').addEventListener('keydown', e => {
    if (e.key === 'Enter') confirmAction();
  });
  $('#acNo').addEventListener('click', hideConfirm);
  $('#acClose').addEventListener('click', closeAccount);
}
