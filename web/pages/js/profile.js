// The own profile block above the list (picture, pseudo, status, personal message, id), its
// inline edits, copying the own id, and the list column's width with its splitter.

const PROFILE_MAX = 130;
const COPIED_MS = 1200;
const LIST_WIDTH = 290;

// An element being edited inline keeps its field through redraws.
const editing = el => !!el.querySelector('input');

function renderMe() {
  const st = statusOf(me.status);
  const name = $('#meName'), msg = $('#meMsg');
  if (!editing(name)) name.innerHTML = render(me.name, true);
  if (!editing(msg)) msg.innerHTML = me.msg ? render(me.msg, true) : '<span class="dim">&lt;Tape un message perso&gt;</span>';
  $('#meId').innerHTML = loggedIn ? 'Identifiant : <b>' + esc(me.username) + '</b> ❐' : '';
  for (const n of ['', '2']) {
    $('#meFrame' + n).className = 'frame ' + st;
    $('#meAvatar' + n).innerHTML = avatarHTML(me.avatar);
  }
  renderTrayIcon();
  renderLoginAvatar();
}

// The own status on the retro desktop's taskbar.
function renderTrayIcon() {
  document.getElementById('trayIcon').innerHTML = mascot(STATUS[statusOf(me.status)].c, 16);
}

// The sign-in screen's picture, in the frame of the status chosen there.
function renderLoginAvatar() {
  const pic = $('#lgAvatar'), frame = $('#lgFrame');
  if (!pic || !frame) return;
  pic.innerHTML = avatarHTML(me.avatar);
  frame.className = 'frame bigframe ' + statusOf($('#lgStatus')?.value);
}

// Enter or leaving the field saves, Escape does not; either ends the edit once.
function editInline(el, value, save) {
  if (editing(el)) return;
  const field = document.createElement('input');
  field.type = 'text';
  field.className = 'inedit';
  field.maxLength = PROFILE_MAX;
  field.value = value;
  el.replaceChildren(field);
  field.focus();
  field.select();
  let ended = false;
  const end = keep => {
    if (ended) return;
    ended = true;
    field.remove();
    if (keep) save(field.value);
    renderMe();
    renderTasks();
  };
  // Ended by a key, the edit gives the focus back to what was edited.
  field.addEventListener('keydown', e => {
    if (e.key === 'Enter') {
      e.preventDefault();
      end(true);
      el.focus();
    } else if (e.key === 'Escape') {
      end(false);
      el.focus();
    }
  });
  field.addEventListener('blur', () => end(true));
}

// The sending is not waited for: the new value stays even when the server refuses it.
function putMe(body) {
  net.api('PUT', '/api/me', body).catch(err => toast(esc(errorText(err))));
}
function editName() {
  editInline($('#meName'), me.name, v => {
    if (!v.trim() || v === me.name) return;
    me.name = v;
    putMe({ display_name: v });
  });
}
function editMsg() {
  editInline($('#meMsg'), me.msg, v => {
    if (v === me.msg) return;
    me.msg = v;
    putMe({ personal_message: v });
  });
}

// The clipboard, or the engine's copy command on a hidden text area when it refuses.
async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement('textarea');
    area.value = text;
    area.style.cssText = 'position:fixed;left:-9999px;top:0';
    document.body.append(area);
    area.select();
    try {
      return document.execCommand('copy');
    } catch {
      return false;
    } finally {
      area.remove();
    }
  }
}

async function copyMyId() {
  if (!loggedIn) return;
  const id = me.username;
  if (await copyText(id)) {
    const line = $('#meId');
    line.classList.add('copied');
    setTimeout(() => line.classList.remove('copied'), COPIED_MS);
    toast('Identifiant <b>' + esc(id) + '</b> copié !<br>Envoie-le à un ami : il le tape dans sa barre de recherche, puis +.');
  } else {
    toast('Ton identifiant : <b>' + esc(id) + '</b>');
  }
}

// Not stored: the status chosen on the sign-in screen is the one remembered.
function setOwnStatus(status) {
  me.status = statusOf(status);
  renderMe();
  net.wsSend({ type: 'presence', status: me.status });
}

// Width of the list column in the unified layout; the style sheet further keeps the docked
// conversation at least 320 px wide.
function setListWidth(px) {
  const w = Math.min(640, Math.max(200, Math.round(Number.isFinite(px) ? px : LIST_WIDTH)));
  document.getElementById('wList').style.setProperty('--listw', w + 'px');
  document.getElementById('splitter').setAttribute('aria-valuenow', w);
  return w;
}
function storeListWidth(w) {
  ui.listWidth = w;
  saveUi();
  updateTabNav();
}

function setupSplitter() {
  const bar = document.getElementById('splitter');
  const column = document.querySelector('#wList .listcol');
  bar.addEventListener('pointerdown', e => {
    if (e.button !== 0) return;
    const x0 = e.clientX, w0 = column.getBoundingClientRect().width;
    bar.setPointerCapture(e.pointerId);
    bar.classList.add('drag');
    const move = m => {
      setListWidth(w0 + m.clientX - x0);
      updateTabNav();
    };
    const end = () => {
      bar.removeEventListener('pointermove', move);
      bar.removeEventListener('pointerup', end);
      bar.removeEventListener('pointercancel', end);
      bar.classList.remove('drag');
      storeListWidth(Math.min(640, Math.round(column.getBoundingClientRect().width)));
    };
    bar.addEventListener('pointermove', move);
    bar.addEventListener('pointerup', end);
    bar.addEventListener('pointercancel', end);
  });
  bar.addEventListener('dblclick', () => storeListWidth(setListWidth(LIST_WIDTH)));
  // From the keyboard: the arrows move it by 10 px, Enter puts it back as a double click does.
  bar.addEventListener('keydown', e => {
    const step = { ArrowLeft: -10, ArrowRight: 10 }[e.key];
    if (step) storeListWidth(setListWidth(column.getBoundingClientRect().width + step));
    else if (e.key === 'Enter') storeListWidth(setListWidth(LIST_WIDTH));
    else return;
    e.preventDefault();
  });
}

function setupProfile() {
  $('#meName').addEventListener('click', editName);
  $('#meMsg').addEventListener('click', editMsg);
  $('#meId').addEventListener('click', copyMyId);
  $('#meFrame').addEventListener('click', openAvatar);
  onChat('click', '#meFrame2', () => openAvatar());
  $('#meStatus').addEventListener('change', e => setOwnStatus(e.target.value));
  setupSplitter();
}
