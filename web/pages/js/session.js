// The session: the sign-in and connecting screens, signing in (with a two-factor code when the
// account asks for one), resuming a kept session at start, entering and leaving a session, and
// the sign-in memory. The password is sent to the server and never kept; the session token is
// kept on this computer only when the user ticks "Rester connecté sur cet ordinateur".

const AUTH_KEY = 'zopiru.auth';
const STEPS = 3;

function readAuth() {
  try {
    const v = JSON.parse(localStorage.getItem(AUTH_KEY));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}
// remember, stay, user (only with remember), server, status, token (only with stay).
const auth = readAuth();

function saveAuth() {
  try {
    localStorage.setItem(AUTH_KEY, JSON.stringify(auth));
  } catch { /* remembered for this run only */ }
}
function forgetSession() {
  delete auth.token;
  saveAuth();
}
function rememberLogin(token) {
  auth.remember = $('#lgRemember').checked;
  auth.stay = $('#lgStay').checked;
  if (auth.remember) auth.user = me.username;
  else delete auth.user;
  auth.server = net.base;
  auth.status = statusOf($('#lgStatus').value);
  if (auth.stay && typeof token === 'string') auth.token = token;
  else delete auth.token;
  saveAuth();
}

let loggedIn = false;
// The latest sign-in or resumption; an answer for an older one is ignored.
let loginAttempt = 0;

// A new message shakes the window again, even when the same one is showing.
function lgError(msg) {
  const box = $('#lgErr');
  box.textContent = msg;
  box.hidden = !msg;
  if (!msg) return;
  const w = document.getElementById('wList');
  w.classList.remove('shake');
  void w.offsetWidth;
  w.classList.add('shake');
}

function connStep(i, text) {
  $('#connBar').style.width = (i + 1) / STEPS * 100 + '%';
  $('#connStep').textContent = text;
}

function showScreen(name) {
  $('#loginView').hidden = name !== 'login';
  $('#connView').hidden = name !== 'conn';
  $('#listmain').hidden = name !== 'list';
}
function startAttempt(step) {
  showScreen('conn');
  connStep(0, step);
  return ++loginAttempt;
}
function cancelAttempt() {
  loginAttempt++;
  net.token = null;
  showScreen('login');
}

function show2fa() {
  $('#lg2fa').hidden = false;
  $('#lg2faCode').value = '';
  lgError('');
  setTimeout(() => $('#lg2faCode').focus(), 30);
}

async function doLogin() {
  const username = $('#lgUser').value.trim().toLowerCase();
  const password = $('#lgPass').value;
  if (!username || !password) {
    lgError('Entre ton identifiant et ton mot de passe.');
    return;
  }
  net.setServer($('#lgServer').value);
  $('#lgServer').value = net.base;
  lgError('');
  const body = { username, password };
  if (!$('#lg2fa').hidden) body.code = $('#lg2faCode').value.replace(/\s+/g, '');
  const attempt = startAttempt('Connexion au serveur…');
  try {
    const r = await net.api('POST', '/api/login', body);
    if (attempt !== loginAttempt) return;
    net.token = r?.token ?? null;
    if (!(await enterSession(r, attempt))) return;
    rememberLogin(r?.token);
    finishLogin();
  } catch (err) {
    if (attempt !== loginAttempt) return;
    net.token = null;
    showScreen('login');
    // The password was right: the account wants its code too.
    if (err?.data?.two_factor === true) show2fa();
    else lgError(errorText(err));
  }
}

// Unreachable server: the token stays for the next start. Refused token: it goes.
async function resumeSession() {
  if (auth.stay !== true || typeof auth.token !== 'string' || !auth.token) return;
  if (typeof auth.server === 'string' && auth.server) net.setServer(auth.server);
  $('#lgServer').value = net.base;
  if (Object.hasOwn(STATUS, auth.status)) {
    $('#lgStatus').value = auth.status;
    renderLoginAvatar();
  }
  const attempt = startAttempt('Reprise de ta session…');
  net.token = auth.token;
  try {
    const r = await net.api('GET', '/api/me');
    if (attempt !== loginAttempt) return;
    if (await enterSession(r, attempt)) finishLogin();
  } catch (err) {
    if (attempt !== loginAttempt) return;
    net.token = null;
    let msg = errorText(err);
    if (err?.status === 401) {
      forgetSession();
      msg = 'Ta session a expiré, reconnecte-toi.';
    }
    showScreen('login');
    lgError(msg);
  }
}

// The own picture: one chosen before signing in goes to the server; otherwise the server's
// descriptor wins over the cached copy when it names a picture this page can show.
async function takeOwnPicture(r, attempt) {
  if (pendingAvatar) {
    const choice = pendingAvatar;
    pendingAvatar = null;
    try {
      await saveAvatarToServer(choice);
      me.avatar = choice.type === 'preset' ? { type: 'preset', id: choice.id } : { type: 'img', url: choice.url };
    } catch (err) {
      toast(esc(errorText(err)));
    }
    return;
  }
  const av = parseAv(r.avatar);
  if (av?.type === 'preset' && presetById(av.id)) {
    me.avatar = { type: 'preset', id: av.id };
    cacheMyAvatar(me.avatar);
  } else if (av?.type === 'img') {
    net.avatarUrl(me.username, av.ver).then(url => {
      if (!url || attempt !== loginAttempt) return;
      me.avatar = { type: 'img', url };
      renderMe();
      cacheMyAvatar(me.avatar);
    }).catch(() => {});
  }
}

// Answers false when the attempt went stale on the way.
async function enterSession(r, attempt) {
  r = r && typeof r === 'object' ? r : {};
  me.username = String(r.username ?? '');
  me.name = typeof r.display_name === 'string' && r.display_name ? r.display_name : me.username;
  me.msg = typeof r.personal_message === 'string' ? r.personal_message : '';
  loadMuted();
  await takeOwnPicture(r, attempt);
  connStep(1, 'Récupération de tes contacts…');
  await refreshContacts();
  if (attempt !== loginAttempt) return false;
  connStep(2, 'Connexion réussie !');
  return true;
}

function finishLogin() {
  loggedIn = true;
  me.status = statusOf($('#lgStatus').value);
  $('#meStatus').value = me.status;
  $('#lgUser').value = auth.remember ? me.username : '';
  $('#lgPass').value = '';
  $('#lg2faCode').value = '';
  $('#lg2fa').hidden = true;
  showScreen('list');
  renderMe();
  renderContacts();
  setLayout(layout);
  sound('online');
  // The socket waits for the key packages: a contact told that we are online must find them.
  const session = loginAttempt;
  e2eLogin().then(historyStart).then(() => {
    if (loggedIn && session === loginAttempt) net.connect();
  });
  // The tutorial's first showing is scheduled here and nowhere else.
  maybeFirstTuto();
}

// Back to the sign-in screen without telling the server. The own profile stays until the
// next sign-in.
function resetToLogin() {
  loggedIn = false;
  if (e2eAvailable()) e2e('close').catch(() => {});
  net.disconnect();
  net.token = null;
  net.lost = false;
  net.pending.clear();

  contacts = [];
  invites = { incoming: [], outgoing: [] };
  blockedOthers = [];
  net.clearAvatars();
  notesLoaded = false;

  convs.clear();
  lastRecv.clear();
  tabs = [];
  current = null;
  stopTyping();
  renderTabs();
  renderContacts();

  const chat = document.getElementById('wChat');
  hideWin(chat);
  chat.classList.remove('active');
  closeAccount();
  const list = document.getElementById('wList');
  list.classList.remove('unified', 'has-chat', 'max');
  list.style.width = '310px';
  list.style.height = '590px';

  showScreen('login');
  renderLoginAvatar();
  showWin(list);
}

// The sign-out call leaves with the token before the page drops it.
function logout() {
  forgetSession();
  net.api('POST', '/api/logout').catch(() => {});
  resetToLogin();
  toast('Tu es déconnecté. À plus ! ;)');
}

function forceLogout(msg) {
  if (!loggedIn) return;
  resetToLogin();
  lgError(msg);
}

// The sign-in screen's own wiring; the fields are restored from the sign-in memory at start.
function setupLogin() {
  $('#connMascots').innerHTML = `<span class="bounce">${mascot(BRAND, 44)}</span>` +
    `<span class="bounce">${mascot(['#8fd3ff', '#1e6fd9'], 44)}</span>`;
  $('#lgServer').value = net.base;
  $('#lgFrame').addEventListener('click', () => openAvatar());
  $('#lgStatus').addEventListener('change', renderLoginAvatar);
  $('#lgUser').addEventListener('input', () => {
    $('#lg2fa').hidden = true;
  });
  for (const id of ['#lgUser', '#lgPass', '#lg2faCode']) {
    $(id).addEventListener('keydown', e => {
      if (e.key === 'Enter') afterStart(doLogin);
    });
  }
  $('#lgGo').addEventListener('click', doLogin);
  $('#connCancel').addEventListener('click', cancelAttempt);
  $('#lgForgot').addEventListener('click', e => {
    e.preventDefault();
    openForgot();
  });
  $('#lgSignup').addEventListener('click', e => {
    e.preventDefault();
    openSignup();
  });
}

function restoreLogin() {
  if (auth.remember === false) $('#lgRemember').checked = false;
  if (typeof auth.user === 'string' && auth.user) $('#lgUser').value = auth.user;
  if (auth.stay === true) $('#lgStay').checked = true;
}
