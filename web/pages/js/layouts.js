// Layouts and shells: the conversation docked beside the list (unified) or in a window of its
// own (split); the list window filling the program window (native shell) or drawn on the retro
// desktop. In the native shell the split layout opens a real program window, whose document
// this page writes and keeps driving from here; closing it hands the conversation back.

let layout = 'unified'; // not stored: every run starts unified
let chatPop = null;     // the real chat window while it is open
let popupsOk = true;    // false for good once window.open has answered nothing

// The conversation window and block are held here, not looked up: while the real chat window's
// document is being replaced, neither is in any document that a lookup would search.
const chatWindowEl = document.getElementById('wChat');
const chatPaneEl = document.getElementById('chatPane');

const SPLIT_MAIN = { width: 340, height: 680 };
const UNIFIED_MAIN = { width: 1150, height: 760 };
const POPUP_FEATURES = 'width=760,height=600';
const POPUP_WATCH_MS = 250;
const POPUP_DOC = '<!doctype html><html lang="fr"><head><meta charset="utf-8"><title>Conversation</title></head>' +
  '<body class="popup" data-zopiru="1"></body></html>';

// The style sheet counts a missing attribute as the native shell; so does the page.
function nativeShell() {
  return document.documentElement.dataset.shell !== 'retro';
}
function nativeSplit() {
  return nativeShell() && layout === 'split' && popupsOk;
}
function popDoc() {
  if (!chatPop || chatPop.closed) return null;
  try {
    return chatPop.document;
  } catch {
    return null; // the window left our origin: it is no longer ours to drive
  }
}

function applyFill() {
  document.getElementById('wList').classList.toggle('fill', nativeShell() && (layout === 'unified' || popupsOk));
}

function setLayout(m) {
  layout = m;
  if (m === 'unified' && popDoc()) reclaimChat(false);
  const list = document.getElementById('wList');
  if (m === 'unified') {
    list.querySelector('.dock').append(chatPaneEl);
    list.classList.add('unified');
    chatWindowEl.hidden = true;
    chatWindowEl.classList.remove('active');
    if (list.offsetWidth < 700 && !list.classList.contains('max')) {
      list.style.width = Math.max(310, Math.min(940, innerWidth - 60)) + 'px';
      list.style.height = Math.max(400, Math.min(620, innerHeight - 90)) + 'px';
    }
    showWin(list);
  } else {
    chatWindowEl.querySelector('.wbody').append(chatPaneEl);
    list.classList.remove('unified', 'max');
    if (nativeSplit()) {
      // The program window's minimum width still holds: it becomes 360 px wide, not 340.
      native('main_size', SPLIT_MAIN);
      if (current != null) showWin(chatWindowEl); // opens the real chat window
    } else {
      list.style.width = '310px';
      list.style.height = '590px';
      applyFill(); // the corner to place the conversation from is the drawn list's
      if (current != null) {
        chatWindowEl.style.left = list.offsetLeft + 335 + 'px';
        chatWindowEl.style.top = list.offsetTop + 30 + 'px';
        showWin(chatWindowEl);
      } else {
        focusWin(list);
      }
    }
  }
  for (const item of document.querySelectorAll('.dropdown [data-layout]')) {
    item.classList.toggle('on', item.dataset.layout === m);
  }
  if (m === 'unified' && nativeShell()) native('main_size', UNIFIED_MAIN);
  applyFill();
  renderTabs();
  renderTasks();
}

function applyShell(retro) {
  if (popDoc()) reclaimChat(false);
  document.documentElement.dataset.shell = retro ? 'retro' : 'native';
  // Back in the native shell, the split layout has its real window again.
  if (!retro && layout === 'split' && loggedIn) setLayout('split');
  document.getElementById('mShell').classList.toggle('on', !!retro);
  document.getElementById('wList').hidden = false;
  if (current == null) chatWindowEl.hidden = true;
  applyFill();
  renderTasks();
}

// Opens and mounts the real chat window when it is not there; answers whether it is.
function ensureChatPopup() {
  if (popDoc()) return true;
  const win = window.open('', 'zopiru-chat', POPUP_FEATURES);
  if (!win) {
    popupsOk = false;
    toast('Impossible d\'ouvrir une fenêtre séparée : la conversation reste ici.');
    setLayout('split'); // now with drawn windows
    return false;
  }
  chatPop = win;
  mountChat(win);
  // The blank page may load again over what was written: the next tick writes it again.
  const watch = setInterval(() => {
    if (chatPop !== win) {
      clearInterval(watch);
    } else if (win.closed) {
      clearInterval(watch);
      reclaimChat(true);
    } else {
      try {
        mountChat(win);
      } catch { /* the next tick tries again */ }
    }
  }, POPUP_WATCH_MS);
  return true;
}

// Writes the real chat window's document and moves the conversation window into it; does
// nothing on a document already written.
function mountChat(win) {
  const doc = win.document;
  if (doc.body?.hasAttribute('data-zopiru')) return;
  doc.open();
  doc.write(POPUP_DOC);
  doc.close();
  doc.head.append(doc.importNode(document.querySelector('style'), true));
  installDrawnRules(doc);
  syncPopRoot();
  // Its root is in the native shell: the system's title bar and close button serve.
  chatWindowEl.classList.add('fill', 'active');
  doc.body.append(doc.adoptNode(chatWindowEl));
  doc.addEventListener('pointerdown', resumeAudio, true);
  doc.addEventListener('pointerdown', onDocPointer);
  bindChatEvents(doc);
  guardDoc(doc);
  // Writing the document dropped the window's listeners: they go on after it.
  win.addEventListener('pagehide', () => {
    if (chatPop === win) reclaimChat(true);
  });
  win.addEventListener('resize', () => updateTabNav());
  win.addEventListener('focus', () => {
    chatFlash = false;
  });
  if (current != null) {
    setChatTitle(tabName(current) + ' - Conversation');
    renderLog();
  }
  renderTabs();
}

function syncPopRoot() {
  const doc = popDoc();
  if (!doc) return;
  const from = document.documentElement, to = doc.documentElement;
  to.dataset.os = from.dataset.os;
  to.dataset.theme = from.dataset.theme;
  to.dataset.shell = 'native';
  to.toggleAttribute('data-dark', from.hasAttribute('data-dark'));
}

// The native side shows the chat document's title as the real window's.
function setChatTitle(t) {
  chatWindowEl.querySelector('#chatTitle').textContent = t;
  const doc = popDoc();
  if (doc) doc.title = t;
}

// Brings the conversation window home. `closing`: the user closed the real window, which
// closes every conversation with it.
function reclaimChat(closing) {
  const win = chatPop;
  chatPop = null;
  chatWindowEl.classList.remove('fill', 'active');
  if (chatWindowEl.ownerDocument !== document) {
    document.getElementById('desktop').append(document.adoptNode(chatWindowEl));
  }
  // Listeners may not survive a stay in a document that has since been destroyed.
  const probe = { ok: false };
  chatWindowEl.dispatchEvent(new CustomEvent('zopiru-alive', { detail: probe }));
  if (!probe.ok) setupWin(chatWindowEl);
  chatWindowEl.hidden = true;
  if (closing) {
    closeConversations();
    renderTasks();
  }
  if (win && !win.closed) win.close();
}

// Called by the native side in this window when a real chat window is asked to close, after
// it has cancelled that close. Whatever happens here, the chat windows must then go.
window.__zopiruCloseChat = () => {
  try {
    if (chatPop) reclaimChat(true);
  } catch { /* the windows still close below */ }
  native('close_chat_windows', {});
};
