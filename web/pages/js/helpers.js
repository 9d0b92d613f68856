// Small helpers shared by every part of the page.

// The conversation block may live in the real chat window's document, so a lookup that finds
// nothing here tries there.
function $(sel) {
  return document.querySelector(sel) || popDoc()?.querySelector(sel) || null;
}

// Delegated handlers for the conversation block: recorded once, installed on every document
// the block visits, so nothing is rebound when it moves and nothing is lost with a closed
// window's document.
// Adding a wheel listener anywhere makes the web engine go over the whole page again, at the
// cost of laying out the conversation: the tab strip, redrawn at each switch, has its wheel here.
const CHAT_EVENTS = ['click', 'keydown', 'input', 'wheel'];
const chatHandlers = [];
function onChat(type, sel, fn) {
  if (!CHAT_EVENTS.includes(type)) throw new Error('onChat: unsupported event ' + type);
  chatHandlers.push({ type, sel, fn });
}
function bindChatEvents(doc) {
  for (const type of CHAT_EVENTS) {
    doc.addEventListener(type, e => {
      if (typeof e.target?.closest !== 'function') return;
      for (const h of chatHandlers) {
        if (h.type !== type) continue;
        const el = e.target.closest(h.sel);
        if (el) h.fn(e, el);
      }
    }, { passive: false });
  }
}

// Native commands through the shell's bridge; in a plain browser (no bridge) nothing happens
// and nothing is returned. A bridge that throws at once is treated the same way.
function native(cmd, args) {
  const bridge = window.__SHELL_BRIDGE__;
  if (!bridge || typeof bridge.invoke !== 'function') return undefined;
  try {
    return bridge.invoke(cmd, args);
  } catch {
    return undefined;
  }
}

const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function esc(s) {
  return String(s).replace(/[&<>"']/g, c => ESC_MAP[c]);
}
function escRe(s) {
  return String(s).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}
function pick(a) {
  return a[Math.floor(Math.random() * a.length)];
}
function rnd(a, b) {
  return a + Math.random() * (b - a);
}

// The width that matters is that of the window showing the conversation.
function narrow() {
  return (popDoc()?.defaultView || window).matchMedia('(max-width:700px)').matches;
}

// The text of a failure: an error object's message, or the plain text that native calls reject
// with.
function errorText(e) {
  return e && typeof e === 'object' && typeof e.message === 'string' ? e.message : String(e);
}
