// The drawn windows: focus and stacking, showing and hiding, the taskbar's buttons, attention,
// dragging and maximising.

let z = 10;            // last stacking order handed out
let chatFlash = false; // the conversation's task button blinks
let soundOn = true;    // not stored: every run starts with sounds on
let uid = 0;           // keeps the ids inside drawn pictures unique in one document

function focusWin(w) {
  for (const other of document.querySelectorAll('.win.active')) other.classList.remove('active');
  w.classList.add('active');
  w.style.zIndex = ++z;
  if (w === chatWin()) chatFlash = false;
  renderTasks();
}

function redrawConversation() {
  if (current == null) return;
  renderLog();
  updateStatus();
}

function showWin(w) {
  if (w.id === 'wChat' && nativeSplit()) {
    if (!ensureChatPopup()) return;
    w.hidden = false;
    redrawConversation();
    popDoc()?.defaultView?.focus();
    return;
  }
  w.hidden = false;
  if (w === chatWin()) redrawConversation();
  focusWin(w);
  if (w.classList.contains('dialog')) focusDialog(w);
}

// A dialog takes the focus on its first control, and gives it back when it closes to where it
// was, so that it can be worked from the keyboard.
const FIRST_CONTROL = '.wbody :is(button, input, select, textarea, [tabindex="0"]):not(:disabled, [hidden] *)';
function focusDialog(w) {
  const from = document.activeElement;
  if (w.contains(from)) return;
  w.focusFrom = from;
  w.querySelector(FIRST_CONTROL)?.focus();
}

function hideWin(w) {
  if (w.id === 'wChat' && popDoc()) {
    reclaimChat(false);
    return;
  }
  const from = w.focusFrom;
  w.focusFrom = null;
  if (from?.isConnected && w.contains(document.activeElement)) from.focus();
  w.hidden = true;
  w.classList.remove('active');
  renderTasks();
}

function taskEntries() {
  const name = current == null ? null : byId(current)?.name || current;
  const list = document.getElementById('wList');
  if (layout !== 'split') return [[list, name == null ? 'Zopiru' : 'Zopiru - ' + name]];
  const entries = [[list, 'Zopiru']];
  if (tabs.length && name != null) entries.push([$('#wChat'), name + ' - Conversation']);
  return entries;
}

function renderTasks() {
  const box = document.getElementById('tasks');
  box.replaceChildren();
  for (const [w, label] of taskEntries()) {
    const b = document.createElement('div');
    b.className = 'task';
    b.classList.toggle('on', !w.hidden && w.classList.contains('active'));
    b.classList.toggle('flash', chatFlash && w === chatWin());
    b.innerHTML = mascot(BRAND, 16) + '<span>' + esc(label) + '</span>';
    b.addEventListener('click', () => {
      if (w.hidden) showWin(w);
      else if (w.classList.contains('active')) hideWin(w);
      else focusWin(w);
    });
    box.append(b);
  }
}

// Attention for a message in the current conversation: the system taskbar when the program's
// own windows are not in front, the drawn task button otherwise.
function flashChat() {
  const pop = popDoc();
  if (pop) {
    if (!pop.hasFocus()) native('flash', { chat: true });
    return;
  }
  if (document.documentElement.dataset.shell !== 'retro' && !document.hasFocus()) native('flash', { chat: false });
  const w = chatWin();
  if (w.hidden || !w.classList.contains('active')) {
    chatFlash = true;
    renderTasks();
  }
}

function closeConversations() {
  tabs = [];
  current = null;
  $('#emoPanel').hidden = true;
  renderTabs();
  renderContacts();
}

function setupWin(w) {
  // Tells whether these listeners survived a stay in another document.
  w.addEventListener('zopiru-alive', e => {
    if (e.detail) e.detail.ok = true;
  });
  w.addEventListener('pointerdown', () => {
    if (!w.classList.contains('active')) focusWin(w);
  });
  const bar = w.querySelector(':scope > .titlebar');
  const fixed = () => w.classList.contains('dialog');
  bar.addEventListener('pointerdown', e => {
    if (e.button !== 0 || e.target.closest('.tb') || narrow() || fixed() || w.classList.contains('max')) return;
    const x0 = e.clientX, y0 = e.clientY, left0 = w.offsetLeft, top0 = w.offsetTop;
    bar.setPointerCapture(e.pointerId);
    const move = m => {
      w.style.left = left0 + m.clientX - x0 + 'px';
      w.style.top = Math.max(0, top0 + m.clientY - y0) + 'px';
    };
    const end = () => {
      bar.removeEventListener('pointermove', move);
      bar.removeEventListener('pointerup', end);
      bar.removeEventListener('pointercancel', end);
    };
    bar.addEventListener('pointermove', move);
    bar.addEventListener('pointerup', end);
    bar.addEventListener('pointercancel', end);
  });
  bar.addEventListener('dblclick', e => {
    if (!e.target.closest('.tb') && !fixed()) w.classList.toggle('max');
  });
  w.querySelector(':scope > .titlebar .tb.min')?.addEventListener('click', () => hideWin(w));
  w.querySelector(':scope > .titlebar .tb.max')?.addEventListener('click', () => w.classList.toggle('max'));
  w.querySelector(':scope > .titlebar .tb.close')?.addEventListener('click', () => {
    if (w.id === 'wChat') closeConversations();
    hideWin(w);
  });
}
