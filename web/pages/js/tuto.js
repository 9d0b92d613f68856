// The tutorial: a page to read, in a window that holds no permission. It borrows the main
// page's look once, when it loads, and behaves as a program window rather than a browser tab.
// It writes nothing to storage and never calls the native side.

// Only the window look and dark mode carry over; the colour theme does not. Missing,
// unreadable or damaged preferences leave the default look (xp, light) without a word.
function applyLook() {
  try {
    const ui = JSON.parse(localStorage.getItem('zopiru.ui')) || {};
    const root = document.documentElement;
    if (ui.os === 'seven') root.setAttribute('data-os', 'seven');
    if (ui.dark === true) root.setAttribute('data-dark', '');
  } catch { /* the default look */ }
}

// Reload, print, view source, save, zoom and the developer tools; copy, select all and find
// stay, since they help reading.
const TUTO_ANY = new Set(['f5', 'f12']);
const TUTO_CTRL = new Set(['r', 'p', 'u', 's', '+', '-', '=', '0']);
const TUTO_CTRL_SHIFT = new Set(['i', 'j', 'c']);

function tutoBlockedKey(e) {
  const key = String(e.key || '').toLowerCase();
  const ctrl = e.ctrlKey || e.metaKey;
  if (TUTO_ANY.has(key)) return true;
  if (ctrl && TUTO_CTRL.has(key)) return true;
  return ctrl && e.shiftKey && TUTO_CTRL_SHIFT.has(key);
}

function guardPage() {
  document.addEventListener('contextmenu', e => e.preventDefault());
  window.addEventListener('keydown', e => {
    if (tutoBlockedKey(e)) e.preventDefault();
  }, true);
  // Not passive, or the browser would zoom regardless.
  window.addEventListener('wheel', e => {
    if (e.ctrlKey) e.preventDefault();
  }, { passive: false });
}

applyLook();
guardPage();
