// Notification boxes in the corner. `html` is trusted markup: every caller escapes what it puts
// in (esc or render). At most TOAST_MAX show at once, and one text never shows twice.

const TOAST_MAX = 4;
const TOAST_MS = 5500;
const TOAST_OUT_MS = 400;
const toastBoxes = []; // { el, html, timer, leaving }, oldest first

function dismissToast(t) {
  if (t.leaving) return;
  t.leaving = true;
  clearTimeout(t.timer);
  t.el.classList.add('out');
  setTimeout(() => {
    t.el.remove();
    toastBoxes.splice(toastBoxes.indexOf(t), 1);
  }, TOAST_OUT_MS);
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
  const picture = who
    ? `<div class="frame ${esc(who.status)}"><div>${avatar(who)}</div></div>`
    : mascot(BRAND, 34);
  const el = document.createElement('div');
  el.className = 'toast';
  el.innerHTML = `<div class="head">${mascot(BRAND, 14)}Zopiru</div><div class="body">${picture}<div class="txt">${html}</div></div>`;
  const t = { el, html, leaving: false, timer: 0 };
  el.addEventListener('click', () => {
    if (onClick) onClick();
    dismissToast(t);
  });
  t.timer = setTimeout(() => dismissToast(t), ms);
  toastBoxes.push(t);
  document.getElementById('toasts').append(el);
}
