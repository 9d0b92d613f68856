// Emoticon faces and the small icons of the conversation, drawn in SVG, and the drawn rules that
// put the drawings repeated by the hundred into the style sheet. Nothing of the sign-in screen
// uses them: they start after its first paint.

// Emoticon faces: 20 × 20 drawings shown 19 px square.
const HEART = 'M10 17.5C2 11.5 2.5 4 7 4C8.8 4 10 5.6 10 5.6C10 5.6 11.2 4 13 4C17.5 4 18 11.5 10 17.5Z';
const INK = '#3b2600';
const line = d => `<path d="${d}" fill="none" stroke="${INK}" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round"/>`;
const FACE_PARTS = {
  eyes: `<circle cx="7.2" cy="8.3" r="1.25" fill="${INK}"/><circle cx="12.8" cy="8.3" r="1.25" fill="${INK}"/>`,
  smile: line('M6 11.6Q10 15.6 14 11.6'),
  sad: line('M6 14.6Q10 10.8 14 14.6'),
  grin: '<path d="M5.6 11Q10 18 14.4 11Z" fill="#7a2a00"/><path d="M5.6 11H14.4L13.4 12.4H6.6Z" fill="#fff"/>',
  tear: (x, y) => `<path d="M${x} ${y}Q${x - 1.3} ${y + 2.2} ${x} ${y + 2.8}Q${x + 1.3} ${y + 2.2} ${x} ${y}Z" fill="#46a6ff"/>`,
};
const faceSvg = body => `<svg class="face" viewBox="0 0 20 20" width="19" height="19">${body}</svg>`;
const disc = (fill = '#ffd93b') =>
  `<circle cx="10" cy="10" r="8.6" fill="${fill}" stroke="#c98a00"/>` +
  '<ellipse cx="7.5" cy="5.4" rx="3.2" ry="1.6" fill="#fff" opacity=".55"/>';
function starPoints(cx, cy, outer, inner) {
  const pts = [];
  for (let i = 0; i < 10; i++) pts.push(polar(cx, cy, i % 2 ? inner : outer, -90 + 36 * i).join(','));
  return pts.join(' ');
}
const F = FACE_PARTS;
const SVG = {
  smile: faceSvg(disc() + F.eyes + F.smile),
  grin: faceSvg(disc() + F.eyes + F.grin),
  wink: faceSvg(disc() + line('M5.9 8.4H8.5') + `<circle cx="12.8" cy="8.3" r="1.25" fill="${INK}"/>` + F.smile),
  sad: faceSvg(disc() + F.eyes + F.sad),
  tongue: faceSvg(disc() + F.eyes + line('M6 12H14') +
    '<path d="M8.6 12V14.2Q10 16.8 11.4 14.2V12Z" fill="#ff5d7e" stroke="#c0304e" stroke-width=".8"/>'),
  wow: faceSvg(disc() + F.eyes + `<ellipse cx="10" cy="13.6" rx="1.9" ry="2.4" fill="${INK}"/>`),
  angry: faceSvg(disc('#ff8a4c') + line('M5.4 6L8.6 7.4M14.6 6L11.4 7.4') + F.eyes + F.sad),
  cool: faceSvg(disc() +
    '<path d="M4.4 7.2H9.2V9.2Q9.2 10.8 7.6 10.8H6Q4.4 10.8 4.4 9.2ZM10.8 7.2H15.6V9.2Q15.6 10.8 14 10.8H12.4Q10.8 10.8 10.8 9.2Z" fill="#1a1a2e"/>' +
    '<path d="M9.2 7.8H10.8" stroke="#1a1a2e"/>' + F.smile),
  cry: faceSvg(disc() + F.eyes + F.sad + F.tear(7.2, 10)),
  heart: faceSvg(`<path d="${HEART}" fill="#e8264a" stroke="#9e0f2b"/><ellipse cx="7" cy="7" rx="2" ry="1.2" fill="#fff" opacity=".5"/>`),
  broken: faceSvg(`<path d="${HEART}" fill="#e8264a" stroke="#9e0f2b"/>` +
    '<path d="M10 5.6L8.8 8.6L11 10.6L9.2 13.4L10.2 17" fill="none" stroke="#fff" stroke-width="1.4" stroke-linejoin="round"/>'),
  star: faceSvg(`<polygon points="${starPoints(10, 10.6, 9, 3.8)}" fill="#ffd200" stroke="#c48f00" stroke-linejoin="round"/>`),
  lol: faceSvg(disc() + line('M5.8 7L8.4 8.3L5.8 9.6M14.2 7L11.6 8.3L14.2 9.6') + F.grin + F.tear(2.4, 9.6) + F.tear(17.6, 9.6)),
  sleep: faceSvg(disc() + line('M5.8 8.2Q7.2 9.8 8.6 8.2M11.4 8.2Q12.8 9.8 14.2 8.2') +
    `<ellipse cx="10" cy="13.6" rx="1.3" ry="1.6" fill="${INK}"/>`),
};

const SMILEYS = {
  ':)': 'smile', ':-)': 'smile', ':d': 'grin', ':-d': 'grin', ';)': 'wink', ';-)': 'wink',
  ':(': 'sad', ':-(': 'sad', ':p': 'tongue', ':-p': 'tongue', ':o': 'wow', ':-o': 'wow',
  ':@': 'angry', '(h)': 'cool', ":'(": 'cry', '(l)': 'heart', '(u)': 'broken', '(*)': 'star',
};
const PICKER = [':)', ':D', ';)', ':(', ':P', ':O', ':@', '(H)', ":'(", '(L)', '(U)', '(*)'];

const FACE_SIZE = /width="19" height="19"/;
function sized(face, size) {
  return face.replace(FACE_SIZE, `width="${size}" height="${size}"`);
}
function placed(face, x, y, size) {
  return face.replace(FACE_SIZE, `x="${x}" y="${y}" width="${size}" height="${size}"`);
}

const ICON_WIZZ = '<svg class="icon" viewBox="0 0 20 20" width="18" height="18">' +
  '<polygon points="11.5,1 4,11.2 9.2,11.2 7,19 15.6,7.6 10.3,7.6" fill="#ffd200" stroke="#d08a00" stroke-linejoin="round"/></svg>';
const ICON_WINK = sized(SVG.wink, 18);

// Drawings that lists and logs repeat by the hundred (status mascots, emoticon faces) are drawn
// once into the style sheet as background images, and shown by an empty element of their class:
// markup repeated inline costs several times a row of text to parse and lay out, a background
// next to nothing. They go in as rules of the parsed sheet: adding text to the <style> element
// would parse the whole sheet again. A document that takes a copy of the sheet's text (the real
// chat window) gets them the same way.
const svgUrl = svg => 'url("data:image/svg+xml,' +
  encodeURIComponent(svg.replace('<svg ', '<svg xmlns="http://www.w3.org/2000/svg" ')) + '")';
function drawnRules() {
  const pairs = { ...Object.fromEntries(Object.entries(STATUS).map(([k, v]) => [k, v.c])), brand: BRAND };
  return Object.entries(pairs).map(([k, pair]) => `.mascot.m-${k}{background-image:${svgUrl(mascot(pair, 24))}}`)
    .concat(Object.keys(SVG).map(name => `.emo.f-${name}{background-image:${svgUrl(SVG[name])}}`));
}
let drawnRuleList = null;
function installDrawnRules(doc = document) {
  drawnRuleList ??= drawnRules();
  const sheet = doc.querySelector('style').sheet;
  for (const rule of drawnRuleList) sheet.insertRule(rule, sheet.cssRules.length);
}
// The mascot of a status key, or of "brand", at 16 or 14 pixels.
function mascotIcon(key, size = 16) {
  return `<i class="mascot m-${key}${size === 14 ? ' small' : ''}"></i>`;
}
function faceIcon(name, title) {
  return `<span class="emo f-${name}" title="${title}"></span>`;
}
