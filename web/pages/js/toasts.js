// Notification boxes in the corner. `html` is trusted markup: every caller escapes what it puts
// in (esc or render). At most TOAST_MAX show at once, and one text never shows twice.
//
// Texts kept by the server while the user was away arrive by the hundred: a box pushed out while
// still arriving goes at once, since a slide-out for each would keep the page drawing long after
// the burst.

const TOAST_MAX = 4;
const TOAST_MS = 5500;
const TOAST_IN_MS = 450;
const TOAST_OUT_MS = 400;
// { el (null until built), at (when it was built), html, onClick, who, timer, leaving }, oldest first
const toastBoxes = [];
let toastDrawnAt = -Infinity;

function dropToast(t) {
  t.el?.remove();
  toastBoxes.splice(toastBoxes.indexOf(t), 1);
}

function dismissToast(t) {
  if (t.leaving) return;
  t.leaving = true;
  clearTimeout(t.timer);
  if (!t.el || performance.now() - t.at < TOAST_IN_MS) {
    dropToast(t);
    return;
  }
  t.el.classList.add('out');
  setTimeout(() => dropToast(t), TOAST_OUT_MS);
}

function toastEl(t) {
  const picture = t.who
    ? `<div class="frame ${esc(t.who.status)}"><div>${avatar(t.who)}</div></div>`
    : mascot(BRAND, 34);
  const el = document.createElement('div');
  el.className = 'toast';
  el.innerHTML = `<div class="head">${mascot(BRAND, 14)}Zopiru</div><div class="body">${picture}<div class="txt">${t.html}</div></div>`;
  el.addEventListener('click', () => {
    if (t.onClick) t.onClick();
    dismissToast(t);
  });
  return el;
}

// The boxes not yet built are the newest, so they go last.
function drawToasts() {
  toastDrawnAt = performance.now();
  const stack = document.getElementById('toasts');
  for (const t of toastBoxes) {
    if (t.el || t.leaving) continue;
    t.el = toastEl(t);
    t.at = toastDrawnAt;
    stack.append(t.el);
  }
}

function toast(html, onClick, contact, ms = TOAST_MS) {
  const same = toastBoxes.find(t => !t.leaving && t.html === html);
  if (same) {
    clearTimeout(same.timer);
    same.timer = setTimeout(() => dismissToast(same), ms);
    return;
  }
  const showing = toastBoxes.filter(t => !t.leaving);
  if (showing.length >= TOAST_MAX) dismissToast(showing[0]);

  const who = contact && typeof contact === 'object' && contact.id != null ? contact : null;
  const t = { el: null, at: 0, html, onClick, who, leaving: false, timer: 0 };
  t.timer = setTimeout(() => dismissToast(t), ms);
  toastBoxes.push(t);
  drawToasts();
}
