// Looks and display preferences: the root attributes that the style sheet reads, the stored
// preferences "zopiru.ui", and the colours and fonts of message texts.

const UI_KEY = 'zopiru.ui';
const OS_LOOKS = ['xp', 'seven'];
const THEMES = ['blue', 'olive', 'silver'];

// Read once at load. Anything but a JSON object (missing, unreadable, null, an array, a bare
// number or text) counts as no preference; the next save replaces it.
const ui = (() => {
  try {
    const v = JSON.parse(localStorage.getItem(UI_KEY));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
})();

// Writes the whole object; a full or refused storage only loses the choice at the next start.
function saveUi() {
  try {
    localStorage.setItem(UI_KEY, JSON.stringify(ui));
  } catch { /* the choice still applies until the page closes */ }
}

// Marks the Tools item matching the look; the real chat window follows when it is open.
function applyTheme(os, theme) {
  const root = document.documentElement;
  root.dataset.os = os;
  root.dataset.theme = theme;
  syncPopRoot();
  for (const item of document.querySelectorAll('.dropdown [data-os][data-theme]')) {
    item.classList.toggle('on', item.dataset.os === os && item.dataset.theme === theme);
  }
}

// Only the message log, the input box and the font dialog's preview depend on the mode through
// inline colours; every other surface follows the style sheet.
function applyDark(on) {
  document.documentElement.toggleAttribute('data-dark', !!on);
  document.getElementById('mDark')?.classList.toggle('on', !!on);
  syncPopRoot();
  const input = $('#input');
  if (input) input.style.cssText = fontCss(me.font);
  if (document.getElementById('wFont')?.hidden === false) drawFontPreview();
  if (current != null) renderLog();
}

// Dark message colours are lightened towards white, keeping their hue, until they read on the
// dark log; anything that is not "#rrggbb" is returned as it came.
function readable(hex) {
  if (!document.documentElement.hasAttribute('data-dark')) return hex;
  if (typeof hex !== 'string' || !/^#[0-9a-f]{6}$/i.test(hex)) return hex;
  const n = parseInt(hex.slice(1), 16);
  const rgb = [n >> 16, (n >> 8) & 255, n & 255];
  const l = (0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]) / 255;
  if (l >= 0.45) return hex;
  const k = (0.45 - l) / (1 - l) + 0.25;
  return '#' + rgb.map(v => Math.floor(v + (255 - v) * k + 0.5).toString(16).padStart(2, '0')).join('');
}

// Inline declarations for a message font; the family comes from FONTS or from a font already
// cleaned on reception.
function fontCss(f) {
  return "font-family:'" + f.family + "',Tahoma,sans-serif;color:" + readable(f.color) +
    ';font-weight:' + (f.bold ? 'bold' : 'normal') + ';font-style:' + (f.italic ? 'italic' : 'normal');
}
