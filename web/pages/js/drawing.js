// The drawing kit: statuses and brand colours, the mascot, pictures and emoticon faces. Every
// drawing is SVG markup built as text; gradients take a fresh id so drawings can share a page.

const STATUS = {
  online: { label: 'En ligne', c: ['#a6f36a', '#2a9a14'] },
  busy: { label: 'Occupé', c: ['#ff9a8a', '#cf1d1d'] },
  away: { label: 'Absent', c: ['#ffd77a', '#e88a00'] },
  offline: { label: 'Hors ligne', c: ['#eeeeee', '#9a9a9a'] },
};
const BRAND = ['#ffc061', '#ff6d00'];
const PALETTE = [
  ['#ff9ad5', '#c2185b'], ['#7ec8ff', '#1565c0'], ['#c6a8ff', '#5e35b1'], ['#ffd180', '#ef6c00'],
  ['#a5f3c4', '#2e7d32'], ['#ffab91', '#bf360c'], ['#b0bec5', '#455a64'], ['#80deea', '#00838f'],
];

// A gradient definition for a colour pair; answers [defs markup, fill reference].
function gradient(letter, stops, diagonal = false) {
  const id = letter + ++uid;
  const dir = diagonal ? 'x1="0" y1="0" x2="1" y2="1"' : 'x1="0" y1="0" x2="0" y2="1"';
  const last = stops.length - 1;
  const s = stops.map((c, i) => `<stop offset="${i / last}" stop-color="${c}"/>`).join('');
  return [`<defs><linearGradient id="${id}" ${dir}>${s}</linearGradient></defs>`, `url(#${id})`];
}

// The mascot: a smiling speech bubble in a 24 × 24 box.
function mascotInner(pair) {
  const [defs, fill] = gradient('g', pair);
  return defs +
    `<path d="M4 3H20Q23 3 23 6V14Q23 17 20 17H11L6 21.5V17H4Q1 17 1 14V6Q1 3 4 3Z" fill="${fill}" stroke="rgba(0,0,0,.4)"/>` +
    '<ellipse cx="8" cy="5.6" rx="4.5" ry="1.5" fill="#fff" opacity=".55"/>' +
    '<circle cx="8.5" cy="9.6" r="1.5" fill="#222"/><circle cx="15.5" cy="9.6" r="1.5" fill="#222"/>' +
    '<path d="M8.3 12.6Q12 15.4 15.7 12.6" fill="none" stroke="#222" stroke-width="1.4" stroke-linecap="round"/>';
}
function mascot(pair, size = 16) {
  return `<svg class="mascot" viewBox="0 0 24 24" width="${size}" height="${size}">${mascotInner(pair)}</svg>`;
}

// Colours of a letter picture, chosen by the user name only (a 31-multiplier hash kept to
// 32 unsigned bits).
function colorFor(name) {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) >>> 0;
  return PALETTE[h % 8];
}

const picture = body => `<svg viewBox="0 0 64 64" width="100%" height="100%">${body}</svg>`;

function letterAvatar(c) {
  const [defs, fill] = gradient('a', c.c, true);
  return picture(defs + `<rect width="64" height="64" fill="${fill}"/>` +
    '<circle cx="50" cy="10" r="24" fill="#fff" opacity=".2"/>' +
    '<text x="32" y="45" text-anchor="middle" font-family="Trebuchet MS,Tahoma" font-size="34" font-weight="bold" ' +
    `fill="#fff" stroke="rgba(0,0,0,.25)" stroke-width="1.5" paint-order="stroke">${esc(c.letter)}</text>`);
}

function mascotPicture(pair, sky, hill) {
  const [defs, fill] = gradient('a', sky);
  return picture(defs + `<rect width="64" height="64" fill="${fill}"/>` +
    `<ellipse cx="22" cy="72" rx="56" ry="24" fill="${hill}"/>` +
    `<svg x="9" y="7" width="46" height="46" viewBox="0 0 24 24">${mascotInner(pair)}</svg>`);
}

const round1 = v => Math.round(v * 10) / 10;
const polar = (cx, cy, r, deg) => [round1(cx + r * Math.cos(deg * Math.PI / 180)), round1(cy + r * Math.sin(deg * Math.PI / 180))];

function flowerPicture() {
  const [defs, fill] = gradient('a', ['#ff9ecf', '#ffe680']);
  let petals = '';
  for (let deg = 0; deg < 360; deg += 45) {
    const [x, y] = polar(32, 28, 13, deg);
    petals += `<circle cx="${x}" cy="${y}" r="8.5" fill="#fff" stroke="#f06292" stroke-width="1.5"/>`;
  }
  return picture(defs + `<rect width="64" height="64" fill="${fill}"/>` +
    '<path d="M32 38Q27 51 32 64" fill="none" stroke="#43a047" stroke-width="3.5"/>' +
    '<path d="M30.5 52Q20 44 15 50Q22 57 30.5 52Z" fill="#66bb6a"/>' + petals +
    '<circle cx="32" cy="28" r="8" fill="#ffca28" stroke="#f57f17" stroke-width="1.5"/>');
}

function catPicture() {
  const [defs, fill] = gradient('a', ['#8ee3dc', '#2a9d8f']);
  const fur = 'fill="#ffa94d" stroke="#a0522d" stroke-width="1.5" stroke-linejoin="round"';
  return picture(defs + `<rect width="64" height="64" fill="${fill}"/>` +
    `<polygon points="13,28 17,7 31,20" ${fur}/><polygon points="51,28 47,7 33,20" ${fur}/>` +
    '<polygon points="17,23 18.6,12.5 26,19.5" fill="#ffc6d9"/><polygon points="47,23 45.4,12.5 38,19.5" fill="#ffc6d9"/>' +
    `<ellipse cx="32" cy="37" rx="22" ry="19" ${fur}/>` +
    '<ellipse cx="24" cy="34" rx="4.2" ry="5.2" fill="#9be38e" stroke="#222"/><ellipse cx="40" cy="34" rx="4.2" ry="5.2" fill="#9be38e" stroke="#222"/>' +
    '<ellipse cx="24" cy="34" rx="1.3" ry="4.2" fill="#111"/><ellipse cx="40" cy="34" rx="1.3" ry="4.2" fill="#111"/>' +
    '<polygon points="29,42 35,42 32,45.5" fill="#ff6b9a"/>' +
    '<path d="M32 45.5Q30 49.5 26.5 47.5M32 45.5Q34 49.5 37.5 47.5" fill="none" stroke="#7a3e1d" stroke-width="1.4" stroke-linecap="round"/>' +
    '<path d="M21 43L5 40M21 45.5L6 48M43 43L59 40M43 45.5L58 48" stroke="#fff" stroke-width="1" opacity=".9"/>');
}

function footballPicture() {
  const [defs, fill] = gradient('a', ['#8ee05f', '#2e8b3a']);
  const corners = [0, 1, 2, 3, 4].map(i => polar(32, 33, 7, -90 + 72 * i));
  const ends = [0, 1, 2, 3, 4].map(i => polar(32, 33, 19, -90 + 72 * i));
  const seams = corners.map(([x, y], i) => `M${x} ${y}L${ends[i][0]} ${ends[i][1]}`).join('');
  return picture(defs + `<rect width="64" height="64" fill="${fill}"/>` +
    '<path d="M0 16H64M0 36H64M0 56H64" stroke="#fff" stroke-width="7" opacity=".08"/>' +
    '<circle cx="32" cy="33" r="20" fill="#fff" stroke="#222" stroke-width="2"/>' +
    `<path d="${seams}" stroke="#222" stroke-width="1.6"/>` +
    `<polygon points="${corners.map(p => p.join(',')).join(' ')}" fill="#000"/>` +
    '<ellipse cx="25" cy="22" rx="6" ry="3" fill="#fff" opacity=".7"/>');
}

// A palm leaf from the top of the trunk to its tip, bulging to one side.
function palmLeaf(x, y) {
  const [bx, by] = [47, 26];
  const [mx, my] = [(bx + x) / 2, (by + y) / 2];
  const [nx, ny] = [-(y - by) * 0.3, (x - bx) * 0.3];
  return `<path d="M${bx} ${by}Q${round1(mx + nx)} ${round1(my + ny)} ${x} ${y}Q${round1(mx + nx * 0.2)} ${round1(my + ny * 0.2)} ${bx} ${by}Z" fill="#1a1030"/>`;
}

function beachPicture() {
  const [defs, fill] = gradient('a', ['#6a3fa0', '#ff5e7e', '#ffb347']);
  return picture(defs + `<rect width="64" height="64" fill="${fill}"/>` +
    '<circle cx="32" cy="38" r="14" fill="#ffe066"/>' +
    '<rect y="40" width="64" height="24" fill="#2b2d6e"/>' +
    '<path d="M20 45H44M24 50H40M28 55H36" stroke="#ffe066" stroke-width="2" opacity=".7"/>' +
    '<path d="M50 64Q53 44 47 26" fill="none" stroke="#1a1030" stroke-width="3"/>' +
    palmLeaf(30, 26) + palmLeaf(38, 12) + palmLeaf(62, 20) + palmLeaf(60, 34));
}

const AVATARS = [
  { id: 'm-orange', name: 'Mascotte orange', svg: () => mascotPicture(BRAND, ['#5aa8f5', '#e3f2ff'], '#6cbf45') },
  { id: 'm-bleu', name: 'Mascotte bleue', svg: () => mascotPicture(['#8fd3ff', '#1e6fd9'], ['#ffd36a', '#fff6d8'], '#ff9f43') },
  { id: 'm-rose', name: 'Mascotte rose', svg: () => mascotPicture(['#ffb3df', '#e0408f'], ['#b9ecff', '#ffffff'], '#9be7ff') },
  { id: 'm-vert', name: 'Mascotte verte', svg: () => mascotPicture(['#c4f58a', '#3a9e1c'], ['#c9b6ff', '#f3eeff'], '#8e7cc3') },
  { id: 'fleur', name: 'Fleur', svg: flowerPicture },
  { id: 'chat', name: 'Chat', svg: catPicture },
  { id: 'foot', name: 'Ballon de foot', svg: footballPicture },
  { id: 'plage', name: 'Plage', svg: beachPicture },
];
const presetById = id => AVATARS.find(a => a.id === id);

function avatarHTML(av) {
  if (av.type === 'img') return `<img src="${esc(av.url)}" alt="">`;
  return presetById(av.id)?.svg() ?? '';
}

// A contact's picture; an unknown preset or an image without its URL yet falls back to the
// letter picture.
function avatar(c) {
  const av = c.av;
  if (av && av.type === 'preset' && presetById(av.id)) return presetById(av.id).svg();
  if (av && av.type === 'img' && av.url) return avatarHTML(av);
  return letterAvatar(c);
}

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
