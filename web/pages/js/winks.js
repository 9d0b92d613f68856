// Winks: seven animated 400 × 300 scenes, built anew at each play, and their player.

const WINK_MS = 4300;
const SCRIPT_FONT = 'font-family="Comic Sans MS,Trebuchet MS,sans-serif" font-weight="bold"';
const anim = (name, s, timing = 'ease', delay = 0, count = 1, alternate = false) =>
  `style="animation:${name} ${s}s ${timing} ${delay}s ${count === Infinity ? 'infinite' : count}${alternate ? ' alternate' : ''} both"`;
const popIn = (s, delay = 0) => anim('wkPopIn', s, 'ease', delay);
const scriptText = (text, x, y, size, fill, outline = 0) =>
  `<text x="${x}" y="${y}" text-anchor="middle" dominant-baseline="central" font-size="${size}" ${SCRIPT_FONT} fill="${fill}"` +
  (outline ? ` stroke="#fff" stroke-width="${outline}" stroke-linejoin="round" paint-order="stroke"` : '') + `>${text}</text>`;
// A random value in [a, b) written with one decimal, cut rather than rounded so it stays below b.
const rnd1 = (a, b) => Math.floor(rnd(a, b) * 10) / 10;

function coucouScene() {
  return `<g ${anim('wkSlideUp', 0.7, 'cubic-bezier(.2,1.5,.5,1)')}>` +
    `<g class="foot" ${anim('wkWave', 0.45, 'ease-in-out', 0.7, 6, true)}>` +
    `<svg x="105" y="80" width="190" height="190" viewBox="0 0 24 24">${mascotInner(BRAND)}</svg></g></g>` +
    `<g ${popIn(0.45, 1.1)}>` +
    '<path d="M262 22H368Q390 22 390 44V76Q390 98 368 98H300L272 122L280 98H262Q240 98 240 76V44Q240 22 262 22Z" fill="#fff" stroke="#333" stroke-width="3"/>' +
    scriptText('Coucou !', 315, 60, 26, '#ff6d00') + '</g>';
}

function heartsScene() {
  const colours = ['#e8264a', '#ff4fa3', '#ff7aa8', '#d81b60'];
  let rain = '';
  for (let i = 0; i < 24; i++) {
    rain += `<g ${anim('wkRise', rnd1(2, 3.2), 'ease-in', rnd1(0, 1.8))}>` +
      `<path transform="translate(${rnd1(0, 380)} 290) scale(${rnd1(1, 2.6)})" d="${HEART}" fill="${pick(colours)}"/></g>`;
  }
  return rain + `<g transform="translate(140 60) scale(6)"><g ${popIn(0.5)}><g ${anim('wkBeat', 0.6, 'ease', 0.5, 5)}>` +
    `<path d="${HEART}" fill="#e8264a" stroke="#9e0f2b" stroke-width=".5"/></g></g></g>`;
}

function fireworksScene() {
  const bursts = [[110, 90, 0, '#ffd54f'], [290, 80, 0.6, '#4fc3f7'], [200, 150, 1.2, '#ff5252'],
    [90, 190, 1.8, '#69f0ae'], [310, 190, 2.3, '#e040fb']];
  let out = '<rect width="400" height="300" fill="#0b0b2e" opacity=".88"/>';
  for (const [x, y, delay, colour] of bursts) {
    for (let deg = 0; deg < 360; deg += 20) {
      const d = rnd(55, 85), a = deg * Math.PI / 180;
      out += `<circle cx="${x}" cy="${y}" r="4" fill="${colour}" ` +
        `style="--dx:${round1(d * Math.cos(a))}px;--dy:${round1(d * Math.sin(a))}px;animation:wkBurst 1.2s ease-out ${delay}s both"/>`;
    }
  }
  return out + `<g ${popIn(0.5, 2.6)}>${scriptText('Youpiii !', 200, 275, 34, '#ffd54f')}</g>`;
}

function cakeScene() {
  const colours = ['#ff5252', '#ffd54f', '#4fc3f7', '#69f0ae', '#e040fb', '#ff9100'];
  let out = '';
  for (let i = 0; i < 34; i++) {
    out += `<rect x="${rnd1(0, 392)}" y="0" width="8" height="12" fill="${pick(colours)}" ` +
      `${anim('wkFall', rnd1(2, 3.4), 'linear', rnd1(0, 1.5))}/>`;
  }
  let candles = '';
  for (const x of [168, 195, 222]) {
    candles += `<rect x="${x - 4}" y="112" width="8" height="28" rx="2" fill="#4fc3f7" stroke="#1e88e5"/>` +
      `<g class="foot" ${anim('wkFlicker', 0.22, 'ease-in-out', 0, Infinity, true)}>` +
      `<path d="M${x} 90Q${x + 7} 102 ${x} 111Q${x - 7} 102 ${x} 90Z" fill="#ffb300" stroke="#ff6f00"/></g>`;
  }
  out += `<g ${popIn(0.6)}>` +
    '<ellipse cx="200" cy="262" rx="128" ry="13" fill="#f5f5f5" stroke="#bbb" stroke-width="2"/>' +
    '<rect x="106" y="190" width="188" height="68" rx="8" fill="#f48fb1" stroke="#c2185b" stroke-width="2"/>' +
    '<rect x="138" y="140" width="124" height="54" rx="8" fill="#f8bbd0" stroke="#c2185b" stroke-width="2"/>' +
    '<path d="M138 152Q148 164 158 152T178 152T198 152T218 152T238 152T262 152V148H138Z" fill="#fff"/>' +
    '<path d="M106 202Q118 216 130 202T154 202T178 202T202 202T226 202T250 202T274 202T294 202V198H106Z" fill="#fff"/>' +
    '<circle cx="122" cy="186" r="7" fill="#d50000"/><circle cx="200" cy="134" r="7" fill="#d50000"/><circle cx="278" cy="186" r="7" fill="#d50000"/>' +
    candles + '</g>';
  return out + `<g ${popIn(0.5, 0.6)}>${scriptText('Joyeux anniversaire !', 200, 48, 32, '#e91e63', 6)}</g>`;
}

function happyScene() {
  const stars = [[40, 40], [320, 30], [30, 200], [340, 190], [90, 120], [290, 120], [180, 10], [200, 250]];
  let out = '';
  stars.forEach(([x, y], i) => {
    out += `<g ${popIn(0.4, round1(1 + 0.15 * i))}><g ${anim('wkTwinkle', 0.8, 'ease-in-out', round1(1.4 + 0.1 * i), Infinity)}>` +
      placed(SVG.star, x, y, 40) + '</g></g>';
  });
  return out + `<g ${anim('wkSpinIn', 1, 'ease-out')}><g ${anim('wkBounce', 0.5, 'ease-in-out', 1, 5)}>` +
    placed(SVG.grin, 110, 55, 180) + '</g></g>';
}

function sleepScene() {
  const zs = [[34, 265, 110, 0], [40, 271, 106, 0.8], [46, 277, 102, 1.6]];
  return '<rect width="400" height="300" fill="#1a237e" opacity=".22"/>' +
    `<g ${popIn(0.6)}><path d="M352 18A36 36 0 1 0 388 70A28 28 0 1 1 352 18Z" fill="#ffe066" stroke="#c9a400" stroke-width="2"/></g>` +
    `<g ${popIn(0.6, 0.2)}><g ${anim('wkBounce', 1.8, 'ease-in-out', 0.8, Infinity)}>${placed(SVG.sleep, 100, 70, 170)}</g></g>` +
    zs.map(([size, x, y, delay]) => `<g ${anim('wkFloatZ', 2.4, 'ease-out', delay, Infinity)}>` +
      scriptText('Z', x, y, size, '#5c6bc0') + '</g>').join('');
}

function laughScene() {
  const colours = ['#e53935', '#fb8c00', '#fdd835', '#43a047', '#1e88e5', '#8e24aa'];
  const letters = ['M', 'D', 'R', '!', '!', '!'].map((ch, i) =>
    `<g ${popIn(0.35, round1(0.5 + 0.15 * i))}>${scriptText(ch, 95 + 42 * i, 62, 52, colours[i], 5)}</g>`).join('');
  return `<g ${popIn(0.5)}><g ${anim('wkLaugh', 0.14, 'ease-in-out', 0.5, Infinity, true)}>` +
    placed(SVG.lol, 115, 85, 170) + '</g></g>' + letters;
}

const thumb44 = body => `<svg viewBox="0 0 44 44" width="44" height="44">${body}</svg>`;
function fireworksThumb() {
  const colours = ['#ffd54f', '#4fc3f7', '#ff5252', '#69f0ae'];
  let rays = '';
  for (let i = 0; i < 12; i++) {
    const [x, y] = polar(22, 22, 15, i * 30);
    rays += `<path d="M22 22L${x} ${y}" stroke="${colours[i % 4]}" stroke-width="2" stroke-linecap="round"/>`;
  }
  return thumb44('<rect width="44" height="44" rx="8" fill="#0b0b2e"/>' + rays + '<circle cx="22" cy="22" r="2.5" fill="#fff"/>');
}
function cakeThumb() {
  return thumb44('<rect x="7" y="24" width="30" height="14" rx="3" fill="#f48fb1" stroke="#c2185b"/>' +
    '<rect x="12" y="15" width="20" height="10" rx="3" fill="#f8bbd0" stroke="#c2185b"/>' +
    '<rect x="20.5" y="7" width="3" height="8" fill="#4fc3f7"/><path d="M22 1Q25 5 22 7Q19 5 22 1Z" fill="#ffb300"/>');
}

const WINKS = [
  { id: 'coucou', name: 'Coucou !', thumb: () => mascot(BRAND, 44), art: coucouScene },
  { id: 'coeurs', name: 'Pluie de cœurs', thumb: () => sized(SVG.heart, 44), art: heartsScene },
  { id: 'feux', name: "Feu d'artifice", thumb: fireworksThumb, art: fireworksScene },
  { id: 'gateau', name: 'Joyeux anniv !', thumb: cakeThumb, art: cakeScene },
  { id: 'content', name: 'Trop content', thumb: () => sized(SVG.grin, 44), art: happyScene },
  { id: 'dodo', name: 'Dodo…', thumb: () => sized(SVG.sleep, 44), art: sleepScene },
  { id: 'mdr', name: 'MDR !!!', thumb: () => sized(SVG.lol, 44), art: laughScene },
];

// Plays a wink over a container; a new wink replaces one still running there.
function playWink(wink, container) {
  for (const old of container.querySelectorAll('.winkfx')) old.remove();
  const doc = container.ownerDocument;
  const fx = doc.createElement('div');
  fx.className = 'winkfx';
  if (wink.gif) {
    const img = doc.createElement('img');
    img.alt = '';
    img.src = wink.gif;
    fx.append(img);
  } else {
    fx.innerHTML = '<svg class="wk" viewBox="0 0 400 300" width="100%" height="100%" preserveAspectRatio="xMidYMid meet">' +
      wink.art() + '</svg>';
  }
  container.append(fx);
  setTimeout(() => fx.remove(), WINK_MS);
}
