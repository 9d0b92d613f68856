// Texts as markup: escaped first, then typed codes become emoticons. Own emoticons (`custom`)
// are drawn only in the user's own texts; contacts receive their codes as plain text.

// The animated heart that every user starts with, as an image of its own.
const BISOU_URL = 'data:image/svg+xml,' + encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20" width="19" height="19">' +
  '<style>path{transform-origin:10px 10px;animation:b .7s infinite}@keyframes b{50%{transform:scale(1.25)}}</style>' +
  `<path d="${HEART}" fill="#ff4fa3" stroke="#b0126a"/></svg>`);

// Code (lower case, at most 7 characters) → image URL, in creation order.
const custom = new Map([['bisou', BISOU_URL]]);

// The code-matching expressions are built once and again only when own emoticons change:
// texts are rendered by the thousand when a long conversation is drawn.
let codeRes = null;
function codeRe(mine) {
  if (!codeRes) {
    const build = codes => new RegExp('(' + [...codes].sort((a, b) => b.length - a.length).map(escRe).join('|') + ')', 'gi');
    const builtIn = Object.keys(SMILEYS);
    codeRes = { theirs: build(builtIn), mine: build([...builtIn, ...custom.keys()]) };
  }
  return mine ? codeRes.mine : codeRes.theirs;
}
function setCustom(code, url) {
  custom.set(code, url);
  codeRes = null;
}

function plainHtml(s) {
  return esc(s).replace(/\n/g, '<br>');
}

function codeHtml(code, mine) {
  const key = code.toLowerCase();
  const title = esc(code);
  if (mine && custom.has(key)) return `<img class="emo" src="${esc(custom.get(key))}" alt="${title}" title="${title}">`;
  // Case folding may pair letters that lower-casing does not: such a match stays text.
  if (!Object.hasOwn(SMILEYS, key)) return plainHtml(code);
  return faceIcon(SMILEYS[key], title);
}

// Split with a capturing expression: plain pieces at even places, matched codes at odd ones.
function render(text, mine = false) {
  const parts = String(text).split(codeRe(mine));
  let html = '';
  for (let i = 0; i < parts.length; i++) html += i % 2 ? codeHtml(parts[i], mine) : plainHtml(parts[i]);
  return html;
}
