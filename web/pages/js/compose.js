// Writing: the input box and its tool row, sending texts, typing notices, Wizz and winks, the
// emoticon panel with the own emoticons, and closing floating panels on a press elsewhere.
// Every payload leaves through net.sendPayload, which reports failures in the conversation.

const TYPING_EVERY_MS = 3000;
const WIZZ_EVERY_MS = 4000;

// An alert over the document that shows the conversation, the real chat window included.
function chatAlert(text) {
  $('#chatPane').ownerDocument.defaultView.alert(text);
}

function drawCompose() {
  $('#emoBtn').innerHTML = SVG.smile + '<small>▼</small>';
  $('#winkBtn').innerHTML = ICON_WINK + '<span class="blabel">Clin d\'œil</span>';
  $('#wizzBtn').innerHTML = ICON_WIZZ + '<span class="blabel">Wizz</span>';
}

// Taken as typed, spaces and line feeds included; only a blank text is not sent.
function send() {
  const input = $('#input');
  const text = input.value;
  if (!text.trim()) return;
  const to = sendingTo();
  if (to == null) return;
  input.value = '';
  if (to === NOTES) {
    sendNote(text);
    return;
  }
  const font = { ...me.font };
  lastTypingSent = 0;
  net.sendPayload(to, { kind: 'text', text, font }, () => add(to, { kind: 'msg', who: 'me', text, font }));
}

function sendWizz() {
  const to = sendingTo();
  if (to == null) return;
  if (to === NOTES) {
    toast('Un Wizz à toi-même ? Secoue plutôt ta souris 😄');
    return;
  }
  const now = Date.now();
  if (now - lastWizz < WIZZ_EVERY_MS) {
    add(to, { kind: 'sys', cls: 'info', text: 'Vous ne pouvez pas envoyer de Wizz trop souvent.' });
    return;
  }
  lastWizz = now;
  add(to, { kind: 'sys', cls: 'wizz', text: 'Vous avez envoyé un Wizz !' });
  shake();
  sound('wizz');
  net.sendPayload(to, { kind: 'wizz' });
}

function sendWink(wink) {
  const to = sendingTo();
  if (to == null) {
    // A chosen contact that could not be opened has already said why.
    if (current == null) chatAlert('Ouvre d\'abord une conversation avec quelqu\'un !');
    return;
  }
  if (to === NOTES) {
    hideWin(document.getElementById('wWink'));
    toast('Les clins d\'œil, c\'est pour les autres 😉');
    return;
  }
  if (wink.gif) {
    toast('Les clins d\'œil GIF perso ne peuvent pas encore être envoyés : ça arrive avec l\'envoi de fichiers.');
    return;
  }
  hideWin(document.getElementById('wWink'));
  showWin(chatWin());
  add(to, { kind: 'sys', cls: 'wink', text: 'Vous avez envoyé un clin d\'œil : « ' + wink.name + ' »' });
  playWink(wink, $('#chatPane'));
  sound('wink');
  net.sendPayload(to, { kind: 'wink', wink: wink.id });
}

onChat('keydown', '#input', e => {
  if (e.key !== 'Enter' || e.shiftKey || e.isComposing) return;
  e.preventDefault();
  send();
});
onChat('click', '#send', send);
onChat('click', '#wizzBtn', sendWizz);
onChat('click', '#winkBtn', () => openWinks());
onChat('click', '#fontBtn', () => openFont());

// At most one notice every 3 s while typing; the first keystroke after a text announces at once.
onChat('input', '#input', (e, input) => {
  if (!input.value.trim()) return;
  const to = sendingTo();
  if (to == null || to === NOTES) return;
  const now = Date.now();
  if (now - lastTypingSent < TYPING_EVERY_MS) return;
  lastTypingSent = now;
  net.sendPayload(to, { kind: 'typing' });
});

// The emoticon panel.
const emoButton = (code, face) => `<button data-emo="${esc(code)}" title="${esc(code)}">${face}</button>`;
function renderEmoPanel() {
  const own = [...custom].map(([code, url]) => emoButton(code, `<img src="${esc(url)}" alt="">`)).join('');
  $('#emoPanel').innerHTML =
    '<h4>Émoticônes</h4><div class="emogrid">' +
    PICKER.map(code => emoButton(code, SVG[SMILEYS[code.toLowerCase()]])).join('') + '</div>' +
    '<h4>Mes émoticônes perso</h4>' + (own ? `<div class="emogrid">${own}</div>` : '<div class="dim">aucune</div>') +
    '<div class="emoform">' +
    '<div>Image : <label class="xpbtn filebtn">Choisir…<input id="emoFile" type="file" accept="image/png,image/jpeg,image/gif,image/webp"></label>' +
    ' <span id="emoFileName" class="dim">aucune image</span></div>' +
    '<div><label>Raccourci : <input id="emoCode" type="text" maxlength="7" placeholder="ex : lol, a, ^^"></label>' +
    ' <button class="xpbtn" id="emoCreate">Créer l\'émoticône</button></div>' +
    '<div class="hint">7 caractères max, comme à l\'époque. Mets « a » ou « e » si tu aimes le chaos.</div></div>';
}

// Just above the tool row, as high as the conversation block lets it be, but never less than 120 px.
function placeEmoPanel(panel) {
  const pane = $('#chatPane').getBoundingClientRect();
  const bar = $('.composebar').getBoundingClientRect();
  panel.style.bottom = pane.bottom - bar.top + 2 + 'px';
  panel.style.maxHeight = Math.max(120, bar.top - pane.top - 6) + 'px';
}

onChat('click', '#emoBtn', () => {
  const panel = $('#emoPanel');
  if (!panel.hidden) {
    panel.hidden = true;
    return;
  }
  renderEmoPanel();
  panel.hidden = false;
  placeEmoPanel(panel);
});
onChat('click', '#emoPanel [data-emo]', (e, el) => {
  const input = $('#input');
  input.setRangeText(el.dataset.emo, input.selectionStart, input.selectionEnd, 'end');
  input.focus();
});
onChat('input', '#emoFile', (e, el) => {
  $('#emoFileName').textContent = el.files[0]?.name ?? 'aucune image';
});
onChat('click', '#emoCreate', () => {
  const file = $('#emoFile').files[0];
  const code = $('#emoCode').value.trim().toLowerCase();
  if (!file || !code) {
    chatAlert('Choisis une image ET un raccourci.');
    return;
  }
  setCustom(code, URL.createObjectURL(file));
  renderEmoPanel();
  renderMe();
});

// Installed on every document the conversation block visits.
function onDocPointer(e) {
  const t = e.target;
  if (typeof t?.closest !== 'function') return;
  if (!t.closest('#emoPanel, #emoBtn')) $('#emoPanel').hidden = true;
  closeMenubar(t.closest('.menubar .menu'));
  if (!t.closest('#tabList, #ctabs [data-list]')) $('#tabList').hidden = true;
}
