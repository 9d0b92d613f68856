// Notification boxes in the corner. `html` is trusted markup: every caller escapes what it puts
// in (esc or render). At most TOAST_MAX show at once, and one text never shows twice.
//
// Texts kept by the server while the user was away arrive by the hundred, faster than anyone
// reads. A box that would push out one still arriving waits until that one has arrived, and then
// only the last TOAST_MAX of those waiting are shown (the others would be pushed out unread): a
// burst builds at most TOAST_MAX boxes per arrival time. Those boxes take their predecessors'
// places at once, without sliding in or out: a burst that kept the corner sliding would keep the
// page drawing for as long as it lasts. A box pushed out while still arriving goes at once too.

const TOAST_MAX = 4;
const TOAST_MS = 5500;
const TOAST_IN_MS = 450;
const TOAST_OUT_MS = 400;
// { el, at (when it was built), html, timer, leaving }, oldest first
const toastBoxes = [];
// Boxes waiting for room: { html, onClick, who, ms }, oldest first; and the timer that shows them.
let toastsWaiting = [];
let toastWaitTimer = 0;

const showingToasts = () => toastBoxes.filter(t => !t.leaving);

function dropToast(t) {
  t.el.remove();
  toastBoxes.splice(toastBoxes.indexOf(t), 1);
}

function dismissToast(t, atOnce = false) {
  if (t.leaving) return;
  t.leaving = true;
  clearTimeout(t.timer);
  if (atOnce || performance.now() - t.at < TOAST_IN_MS) {
    dropToast(t);
    return;
  }
  t.el.classList.add('out');
  setTimeout(() => dropToast(t), TOAST_OUT_MS);
}

function toastEl(html, who) {
  const picture = who
    ? `<div class="frame ${esc(who.status)}"><div>${avatar(who)}</div></div>`
    : mascot(BRAND, 34);
  const el = document.createElement('div');
  el.className = 'toast';
  el.innerHTML = `<div class="head">${mascot(BRAND, 14)}Zopiru</div><div class="body">${picture}<div class="txt">${html}</div></div>`;
  return el;
}

// `inPlace`: a box of a burst, which neither slides in nor lets the box it pushes out slide out.
function showToast({ html, onClick, who, ms }, inPlace = false) {
  const showing = showingToasts();
  if (showing.length >= TOAST_MAX) dismissToast(showing[0], inPlace);

  const t = { el: toastEl(html, who), at: performance.now(), html, leaving: false, timer: 0 };
  if (inPlace) t.el.classList.add('now');
  t.el.addEventListener('click', () => {
    if (onClick) onClick();
    dismissToast(t);
  });
  t.timer = setTimeout(() => dismissToast(t), ms);
  toastBoxes.push(t);
  document.getElementById('toasts').append(t.el);
}

// The oldest showing box when a new one would push it out while it is still arriving.
function arrivingVictim() {
  const showing = showingToasts();
  const oldest = showing.length >= TOAST_MAX ? showing[0] : null;
  return oldest && performance.now() - oldest.at < TOAST_IN_MS ? oldest : null;
}

function showWaitingToasts() {
  toastWaitTimer = 0;
  const waiting = toastsWaiting;
  toastsWaiting = [];
  for (const request of waiting) showToast(request, true);
}

function toast(html, onClick, contact, ms = TOAST_MS) {
  const same = toastBoxes.find(t => !t.leaving && t.html === html);
  if (same) {
    clearTimeout(same.timer);
    same.timer = setTimeout(() => dismissToast(same), ms);
    return;
  }
  const who = contact && typeof contact === 'object' && contact.id != null ? contact : null;
  const request = { html, onClick, who, ms };
  if (!toastWaitTimer) {
    const victim = arrivingVictim();
    if (!victim) {
      showToast(request);
      return;
    }
    toastWaitTimer = setTimeout(showWaitingToasts, TOAST_IN_MS - (performance.now() - victim.at));
  }
  toastsWaiting = toastsWaiting.filter(r => r.html !== html);
  toastsWaiting.push(request);
  if (toastsWaiting.length > TOAST_MAX) toastsWaiting.shift();
}
