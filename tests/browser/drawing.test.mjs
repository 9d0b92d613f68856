// The drawing kit, the winks and the sounds.
import test from 'node:test';
import assert from 'node:assert/strict';
import { suite, open } from './lib/harness.mjs';

const env = suite(test);

test('colorFor picks the letter colours from the user name alone', async () => {
  const s = await open(env);
  const r = await s.page.evaluate(() => ({
    abc: PALETTE.indexOf(colorFor('abc')), kevin: PALETTE.indexOf(colorFor('kevin93')),
    same: colorFor('kevin93') === colorFor('kevin93'), empty: PALETTE.indexOf(colorFor('')),
    // Beyond the signed 32-bit range the hash must stay unsigned: it ends at 1718487168.
    long: PALETTE.indexOf(colorFor('zzzzzzzzzzzzzzzzzzzz')),
  }));
  assert.deepEqual(r, { abc: 2, kevin: 3, same: true, empty: 0, long: 0 });
  await s.done();
});

test('pictures: presets by id, letter pictures otherwise, images by URL', async () => {
  const s = await open(env);
  const r = await s.page.evaluate(() => {
    // An inert template: pictures are parsed, nothing is fetched.
    const host = document.createElement('template');
    const draw = markup => { host.innerHTML = markup; return host.content.firstElementChild; };
    const c = (av, letter = 'K') => ({ letter, c: colorFor('kevin93'), av });
    const cat = draw(avatar(c({ type: 'preset', id: 'chat' })));
    const unknown = draw(avatar(c({ type: 'preset', id: 'licorne' })));
    const noUrl = draw(avatar(c({ type: 'img', ver: '3' })));
    const img = draw(avatar(c({ type: 'img', url: 'blob:x"y' })));
    const none = draw(avatar(c(null, '<b>')));
    return {
      ids: AVATARS.map(a => a.id),
      presetsDraw: AVATARS.map(a => draw(a.svg()).querySelectorAll('*').length > 5),
      cat: cat.querySelector('polygon')?.getAttribute('points'),
      unknown: unknown.querySelector('text')?.textContent,
      noUrl: noUrl.querySelector('text')?.textContent,
      img: [img.tagName, img.getAttribute('src'), img.getAttribute('alt')],
      escaped: [none.querySelector('text').textContent, none.querySelectorAll('b').length],
      html: [draw(avatarHTML({ type: 'preset', id: 'foot' })).querySelectorAll('circle').length, draw(avatarHTML({ type: 'img', url: 'data:image/png;base64,AA' })).tagName],
    };
  });
  assert.deepEqual(r.ids, ['m-orange', 'm-bleu', 'm-rose', 'm-vert', 'fleur', 'chat', 'foot', 'plage']);
  assert.ok(r.presetsDraw.every(Boolean));
  assert.equal(r.cat, '13,28 17,7 31,20', 'the cat preset draws the cat');
  assert.equal(r.unknown, 'K', 'an unknown preset falls back to the letter');
  assert.equal(r.noUrl, 'K', 'an image without its URL yet falls back to the letter');
  assert.deepEqual(r.img, ['IMG', 'blob:x"y', '']);
  assert.deepEqual(r.escaped, ['<b>', 0], 'the letter is text, never markup');
  assert.deepEqual(r.html, [1, 'IMG']);
  await s.done();
});

test('drawings on one page never share a gradient, and every gradient they use exists', async () => {
  const s = await open(env);
  const r = await s.page.evaluate(() => {
    const host = document.createElement('div');
    host.innerHTML = mascot(BRAND) + mascot(STATUS.busy.c, 24) + AVATARS.map(a => a.svg()).join('') +
      letterAvatar({ letter: 'A', c: PALETTE[0] }) + letterAvatar({ letter: 'B', c: PALETTE[1] }) + WINKS[0].art();
    document.body.append(host);
    const ids = [...document.querySelectorAll('linearGradient')].map(g => g.id);
    const refs = [...host.querySelectorAll('[fill^="url(#"]')].map(e => e.getAttribute('fill').slice(5, -1));
    return { ids, unique: new Set(ids).size, refs, missing: refs.filter(id => !document.getElementById(id)) };
  });
  assert.equal(r.unique, r.ids.length);
  assert.ok(r.refs.length >= 13);
  assert.deepEqual(r.missing, []);
  await s.done();
});

test('emoticon codes, the picker and face sizes', async () => {
  const s = await open(env);
  const r = await s.page.evaluate(() => {
    const host = document.createElement('div');
    host.innerHTML = Object.values(SVG).join('') + sized(SVG.smile, 32) + placed(SVG.star, 10, 20, 40) + ICON_WIZZ + ICON_WINK;
    const svgs = [...host.children];
    return {
      faces: Object.keys(SVG),
      unknownFaces: Object.values(SMILEYS).filter(f => !SVG[f]),
      codes: Object.keys(SMILEYS).filter(k => k !== k.toLowerCase()),
      picker: PICKER.map(c => SMILEYS[c.toLowerCase()]),
      sizes: svgs.map(e => e.getAttribute('width')),
      placed: ['x', 'y', 'width'].map(a => svgs.at(-3).getAttribute(a)),
    };
  });
  assert.deepEqual(r.faces, ['smile', 'grin', 'wink', 'sad', 'tongue', 'wow', 'angry', 'cool', 'cry', 'heart', 'broken', 'star', 'lol', 'sleep']);
  assert.deepEqual(r.unknownFaces, []);
  assert.deepEqual(r.codes, [], 'codes are kept in lower case');
  assert.deepEqual(r.picker, ['smile', 'grin', 'wink', 'sad', 'tongue', 'wow', 'angry', 'cool', 'cry', 'heart', 'broken', 'star']);
  assert.deepEqual(r.sizes, [...Array(14).fill('19'), '32', '40', '18', '18']);
  assert.deepEqual(r.placed, ['10', '20', '40']);
  await s.done();
});

test('a wink plays over its container, replaces a running one and is gone after 4.3 s', async () => {
  const s = await open(env, { clock: 1e12, paused: 1e12 + 1000 });
  const layers = () => s.page.evaluate(() => [...document.querySelectorAll('#chatPane .winkfx')].map(l =>
    l.querySelector('svg.wk') ? 'svg' : l.querySelector('img')?.getAttribute('src')));
  await s.page.evaluate(() => showWin(document.getElementById('wChat')));
  await s.page.evaluate(() => playWink(WINKS[0], document.getElementById('chatPane')));
  await s.page.clock.runFor(2000);
  assert.deepEqual(await layers(), ['svg']);
  await s.page.evaluate(() => playWink({ id: 'perso0', name: 'chat', gif: 'data:image/gif;base64,R0lGODlhAQABAAAAACw=' }, document.getElementById('chatPane')));
  assert.deepEqual(await layers(), ['data:image/gif;base64,R0lGODlhAQABAAAAACw='], 'the new wink replaces the running one at once');
  const style = await s.page.evaluate(() => {
    const l = document.querySelector('.winkfx');
    const cs = getComputedStyle(l);
    return [cs.pointerEvents, cs.animationName, cs.position];
  });
  assert.deepEqual(style, ['none', 'wkFade', 'absolute']);
  await s.page.clock.runFor(4299);
  assert.equal((await layers()).length, 1);
  await s.page.clock.runFor(2);
  assert.deepEqual(await layers(), []);
  await s.done();
});

test('random scenes differ between plays, the others repeat; every scene draws', async () => {
  const s = await open(env);
  const r = await s.page.evaluate(() => {
    // Gradient ids change at every drawing; the scene itself is what must repeat.
    const scene = w => w.art().replace(/"(url\(#)?[ga]\d+\)?"/g, '"id"');
    const host = document.createElement('div');
    document.body.append(host);
    return WINKS.map(w => {
      host.innerHTML = `<svg viewBox="0 0 400 300">${w.art()}</svg>` + w.thumb();
      const thumb = host.lastElementChild;
      return {
        id: w.id, name: w.name, differs: scene(w) !== scene(w),
        shapes: host.firstElementChild.querySelectorAll('path,circle,rect,ellipse,polygon,text').length,
        thumb: [thumb.getAttribute('width'), thumb.getAttribute('height')],
      };
    });
  });
  assert.deepEqual(r.map(w => [w.id, w.name, w.differs]), [
    ['coucou', 'Coucou !', false], ['coeurs', 'Pluie de cœurs', true], ['feux', "Feu d'artifice", true],
    ['gateau', 'Joyeux anniv !', true], ['content', 'Trop content', false], ['dodo', 'Dodo…', false], ['mdr', 'MDR !!!', false],
  ]);
  assert.ok(r.every(w => w.shapes > 5), 'every scene draws');
  assert.ok(r.every(w => w.thumb.join() === '44,44'));
  const counts = await s.page.evaluate(() => {
    const host = document.createElement('div');
    const count = (i, sel) => { host.innerHTML = `<svg>${WINKS[i].art()}</svg>`; return host.querySelectorAll(sel).length; };
    return { hearts: count(1, 'path[transform]'), sparks: count(2, 'circle[style*="wkBurst"]'), confetti: count(3, 'rect[style*="wkFall"]') };
  });
  assert.deepEqual(counts, { hearts: 24, sparks: 90, confetti: 34 });
  await s.done();
});

test('random values of the scenes stay within their half-open ranges', async () => {
  const s = await open(env);
  const drawn = await s.page.evaluate(() => {
    const random = Math.random;
    const host = document.createElement('div');
    const read = r => {
      Math.random = () => r;
      try {
        host.innerHTML = `<svg>${WINKS[1].art()}</svg>`;
        const heart = host.querySelector('path[transform]');
        const [, x, scale] = heart.getAttribute('transform').match(/translate\(([\d.]+) 290\) scale\(([\d.]+)\)/);
        const rise = heart.parentElement.style;
        host.innerHTML = `<svg>${WINKS[3].art()}</svg>`;
        const fall = host.querySelector('rect[style*="wkFall"]');
        return [+x, +scale, parseFloat(rise.animationDuration), parseFloat(rise.animationDelay),
          +fall.getAttribute('x'), parseFloat(fall.style.animationDuration), parseFloat(fall.style.animationDelay)];
      } finally {
        Math.random = random;
      }
    };
    return { low: read(0), high: read(1 - 1e-9) };
  });
  // Heart x, scale, rise duration and delay; confetto x, fall duration and delay.
  const low = [0, 1, 2, 0, 0, 2, 0];
  const high = [380, 2.6, 3.2, 1.8, 392, 3.4, 1.5];
  assert.deepEqual(drawn.low, low);
  drawn.high.forEach((v, i) => assert.ok(v >= low[i] && v < high[i], `value ${i}: ${v} within [${low[i]}, ${high[i]})`));
  await s.done();
});

test('a shape placed by its transform attribute stays where the scene puts it', async () => {
  const s = await open(env);
  const r = await s.page.evaluate(() => {
    const host = document.createElement('div');
    host.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:300px';
    document.body.append(host);
    playWink(WINKS.find(w => w.id === 'coeurs'), host);
    // Every animation at its end, where the big heart is back to scale 6.
    for (const a of host.getAnimations({ subtree: true })) a.finish();
    const box = host.querySelector('g[transform="translate(140 60) scale(6)"]').getBoundingClientRect();
    return { cx: box.x + box.width / 2, width: box.width };
  });
  // The heart is symmetric about x 10 of its own units: scaled by 6 from 140, its middle is at 200.
  assert.ok(Math.abs(r.cx - 200) < 1, `big heart centred at ${r.cx}`);
  assert.ok(r.width > 70 && r.width < 80, `big heart ${r.width} wide, 6 times its 12.5 units`);
  await s.done();
});

// A recording stand-in for the audio context: what was scheduled, at what time and level.
const RECORDER = () => {
  window.played = [];
  window.contexts = 0;
  const param = (owner, key) => ({
    value: 0,
    setValueAtTime(v, t) { owner[key].push(['set', v, t]); },
    linearRampToValueAtTime(v, t) { owner[key].push(['lin', v, t]); },
    exponentialRampToValueAtTime(v, t) { owner[key].push(['exp', v, t]); },
  });
  class Node {
    connect(target) { (this.to ||= []).push(target); return target; }
  }
  class Osc extends Node {
    constructor() { super(); this.f = []; this.frequency = param(this, 'f'); played.push(this); }
    start(t) { this.t0 = t; }
    stop(t) { this.t1 = t; }
  }
  class Gain extends Node {
    constructor() { super(); this.g = []; this.gain = param(this, 'g'); }
  }
  window.AudioContext = class {
    constructor() { contexts++; this.state = 'running'; this.currentTime = 1; this.destination = new Node(); }
    createOscillator() { return new Osc(); }
    createGain() { return new Gain(); }
    resume() { this.state = 'running'; return Promise.resolve(); }
  };
};

test('sounds are silent before the first press and while switched off, then play their tones', async () => {
  const s = await open(env, { init: RECORDER });
  const heard = name => s.page.evaluate(n => {
    played.length = 0;
    sound(n);
    return played.map(o => ({
      type: o.type, f: o.f, start: +(o.t0 - 1).toFixed(3), stop: +(o.t1 - 1).toFixed(3),
      gain: o.to?.[0]?.g,
    }));
  }, name);
  assert.deepEqual(await heard('online'), [], 'no audio before a pointer press');
  await s.page.mouse.click(700, 400);
  await s.page.mouse.click(700, 400);
  assert.equal(await s.page.evaluate(() => contexts), 1, 'one context for the page');

  const online = await heard('online');
  assert.deepEqual(online.map(o => [o.type, o.f[0][1], o.start, o.stop]),
    [['sine', 523, 0, 0.25], ['sine', 659, 0.1, 0.35], ['sine', 988, 0.2, 0.6]]);
  assert.deepEqual(online[1].gain.map(([k, v, t]) => [k, v, +(t - 1).toFixed(3)]),
    [['set', 0, 0.1], ['lin', 0.18, 0.115], ['exp', 0.001, 0.3]]);
  const msg = await heard('msg');
  assert.deepEqual(msg.map(o => [o.type, o.f[0][1], o.start, o.stop]), [['triangle', 1175, 0, 0.19], ['triangle', 880, 0.11, 0.46]]);
  const wink = await heard('wink');
  assert.deepEqual(wink.map(o => [o.f[0][1], o.start, o.gain[1][1]]),
    [[784, 0, 0.12], [988, 0.07, 0.12], [1175, 0.14, 0.12], [1568, 0.21, 0.12], [1976, 0.28, 0.12]]);
  const wizz = await heard('wizz');
  assert.deepEqual(wizz.map(o => [o.type, o.f.map(([k, v]) => k + v).join(' '), o.start, o.stop]),
    [['sawtooth', 'set95 lin60', 0, 0.7], ['square', 'set26', 0, 0.7]]);
  const rattle = await s.page.evaluate(() => {
    const [buzz, lfo] = played;
    const depth = lfo.to[0];
    return [buzz.to[0].g[0][1], depth.g[0][1], depth.to[0] === buzz.to[0].gain];
  });
  assert.deepEqual(rattle, [0.12, 0.12, true], 'the square wave shakes the buzz gain');

  assert.deepEqual(await heard('unknown'), [], 'an unknown sound plays nothing');
  assert.deepEqual(await heard('msg'), [], 'not started again while it still plays');
  await s.page.evaluate(() => { audioCtx.currentTime = 1.5; });
  assert.equal((await heard('msg')).length, 2, 'once it is over it plays again');
  await s.page.evaluate(() => { audioCtx.currentTime = 2; });
  await s.page.click('#mTools .mtitle');
  await s.page.click('#mSound');
  assert.deepEqual(await heard('msg'), [], 'switched off');
  await s.done();
});
