// The tutorial page: its document and texts, the look it borrows from the main page's stored
// preferences, its guard, and that it stays a page to read (no native call, no storage write,
// nothing fetched); screenshots of each look. Then how the main page opens it: from the Help
// menu, and once by itself after the first sign-in.
import test from 'node:test';
import assert from 'node:assert/strict';
import { suite, open, screenshot } from './lib/harness.mjs';

const env = suite(test);
const WINDOW = { width: 780, height: 720 };
const tuto = (options = {}) => open(env, { file: 'tuto.html', viewport: WINDOW, ...options });

// Each section's headings, paragraphs, list items, table cells and boxes, in order, as markup.
const SECTIONS = [
  ['quoi', [
    ['h2', "C'est quoi, Zopiru ?"],
    ['p.big', "Une messagerie instantanée comme dans les années 2000 : <b>Wizz</b>, <b>clins d'œil</b>, émoticônes perso, pseudos à rallonge, thèmes Windows XP et 7."],
    ['p', "Mais construite avec les techniques d'aujourd'hui : tes conversations sont <b>chiffrées de bout en bout</b>, et tu n'as besoin ni d'email ni de numéro de téléphone pour t'inscrire."],
    ['p', 'Illustrations, animations et sons : créations originales du projet.'],
  ]],
  ['ambition', [
    ['h2', "L'ambition"],
    ['li', "<b>Le fun d'avant</b> : une messagerie qui a de la personnalité, où l'on se fait des Wizz, où l'on change de pseudo dix fois par jour."],
    ['li', "<b>La vie privée d'aujourd'hui</b> : personne, pas même le serveur de Zopiru, ne peut lire ce que tu écris."],
    ['li', "<b>Le moins de données possible</b> : pas de publicité, pas de revente, pas de profilage. Ce qu'on ne collecte pas ne peut pas fuiter."],
    ['li', '<b>Léger</b> : une petite appli de bureau qui ne mange pas toute ta mémoire. Android et iOS viendront plus tard.'],
  ]],
  ['usage', [
    ['h2', "S'en servir"],
    ['h3', "Ajouter quelqu'un"],
    ['p', "Chaque compte a un <b>identifiant</b> (celui choisi à l'inscription, il ne change jamais) et un <b>pseudo</b> (que tu changes quand tu veux). Ton identifiant est affiché sous ton message perso : clique dessus pour le copier et l'envoyer à un ami. Lui le tape dans sa barre de recherche, puis clique sur <b>+</b>. Tu acceptes l'invitation, et c'est parti."],
    ['h3', 'Discuter'],
    ['li', 'Double-clic sur un contact pour ouvrir une conversation.'],
    ['li', '<b>Wizz</b> : la fenêtre de ton ami tremble. Avec modération 😉'],
    ['li', "<b>Clins d'œil</b> : des animations en grand."],
    ['li', '<b>Détacher</b> : chaque conversation dans sa propre fenêtre, que tu poses où tu veux.'],
    ['li', '<b>Outils</b> : thèmes Windows XP / 7, mode sombre, bureau rétro, police de tes messages.'],
    ['li', '<b>📝 Mes notes</b> (en tête de ta liste) : une conversation avec toi-même pour garder des notes. Elles restent sur cet appareil, rien ne part sur le serveur.'],
    ['h3', 'Ton compte'],
    ['li', "<b>Phrase de récupération</b> (12 mots, donnée à l'inscription) : c'est la clé de secours de ton compte. Note-la sur papier et range-la. Sans elle, un mot de passe oublié = un compte perdu."],
    ['li', '<b>Fichier › Mon compte et sécurité</b> : double authentification, déconnexion de tous tes appareils, suppression du compte.'],
    ['li', 'Les mises à jour arrivent toutes seules : Zopiru te prévient quand une nouvelle version est prête.'],
  ]],
  ['securite', [
    ['h2', 'La sécurité, expliquée simplement'],
    ['h3', 'Chiffré de bout en bout'],
    ['p', "Tes messages, Wizz et clins d'œil sont chiffrés <b>sur ton ordinateur</b>, avant de partir, avec <b>MLS</b> (un standard international, RFC 9420). Seul l'ordinateur de ton contact peut les déchiffrer. Le serveur ne fait que transmettre des données illisibles, et les efface dès qu'elles sont livrées."],
    ['h3', 'Les empreintes de sécurité (🔒)'],
    ['p', "En haut de chaque conversation, le 🔒 affiche deux suites de chiffres : la tienne et celle de ton contact. <b>Comparez-les une fois, de vive voix ou par téléphone</b> : si elles correspondent des deux côtés, personne ne s'est glissé entre vous. Si Zopiru t'annonce un jour que « la clé de sécurité a changé » alors que ton ami n'a pas changé d'ordinateur, méfie-toi et revérifiez."],
    ['h3', 'Si une conversation ne passe plus'],
    ['p', "Clique sur 🔒 › <b>Renouveler la connexion sécurisée</b> : vos deux appareils repartent sur des clés toutes neuves, et c'est noté dans la conversation des deux côtés. En cas de doute plus sérieux (ordinateur prêté, clés peut-être copiées) : <b>Fichier › Mon compte et sécurité › Générer une nouvelle empreinte</b>. Tous tes contacts en sont prévenus ; recomparez vos empreintes."],
    ['h3', 'Ce que le serveur sait, et ne sait pas'],
    ['th', 'Le serveur connaît'],
    ['th', 'Le serveur ne connaît pas'],
    ['td', 'Ton identifiant, ton pseudo, ton message perso, ton image<br>Ta liste de contacts<br>Qui envoie un message à qui, et quand<br>Tes sessions ouvertes'],
    ['td', "Le contenu de tes messages<br>Ton mot de passe (seulement une empreinte)<br>Ta phrase de récupération (seulement une empreinte)<br>Ton email, ton téléphone (jamais demandés)<br>L'historique de tes conversations"],
    ['h3', 'Ton compte'],
    ['li', 'Active la <b>double authentification</b> (Fichier › Mon compte et sécurité) : même avec ton mot de passe, personne ne pourra se connecter sans ton téléphone.'],
    ['li', "Un mot de passe <b>unique</b>, que tu n'utilises nulle part ailleurs."],
    ['li', "Sur un PC qui n'est pas le tien : ne coche pas « Rester connecté », et pense à te déconnecter."],
  ]],
  ['prudence', [
    ['h2', '⚠️ Prudence : Internet peut être très méchant'],
    ['box.danger', "<b>Zopiru est une messagerie : tu parles à de vraies personnes, et tout le monde n'a pas de bonnes intentions.</b> Le chiffrement protège tes messages des curieux en chemin. Il ne te protège pas de la personne à qui tu écris."],
    ['li', "<b>Méfie-toi des inconnus.</b> Sur Internet, n'importe qui peut prétendre être n'importe qui. Un pseudo, une photo, un âge, une histoire touchante : tout ça s'invente en deux secondes."],
    ['li', "<b>Ne donne jamais ton mot de passe, ta phrase de récupération ou un code de double authentification.</b> Personne n'en a besoin, pas même « l'équipe Zopiru » : Zopiru ne te les demandera jamais, ni par message, ni par email."],
    ['li', "<b>Pas d'argent, pas de coordonnées bancaires, pas de codes de cartes cadeaux.</b> « Un ami en galère », « un colis bloqué », « tu as gagné »… ce sont des arnaques classiques."],
    ['li', "<b>Réfléchis avant d'envoyer une photo ou une info perso</b> (adresse, école, travail, horaires). Une fois envoyée, tu ne contrôles plus ce que l'autre en fait. Il peut faire une capture d'écran, même d'un message chiffré."],
    ['li', "<b>Ne te laisse pas mettre la pression.</b> Urgence, menaces, chantage, demandes insistantes : coupe la conversation et parles-en à quelqu'un de confiance."],
    ['li', "<b>Méfie-toi des liens</b>, même venant d'un ami : son compte a peut-être été piraté. En cas de doute, demande-lui par un autre moyen."],
    ['li', "<b>Clic droit sur un contact</b> : <b>Rendre muet</b> (plus de sons ni de notifications, il n'en sait rien), <b>Bloquer</b> (il ne peut plus t'écrire ni te voir en ligne, et il n'est pas prévenu) ou <b>Retirer</b> de tes contacts."],
    ['box.warn', "<b>Mineurs :</b> ne rencontre jamais en vrai quelqu'un connu sur Internet sans en parler à un adulte de confiance. Si quelqu'un te met mal à l'aise, te demande des photos ou de garder un secret : arrête de lui répondre et parles-en. En France : <b>3018</b> (gratuit, anonyme) pour le harcèlement et les violences en ligne."],
    ['box.warn', "<b>Zopiru n'est pas un service d'urgence.</b> En danger : appelle le <b>112</b> (ou le 17 en France)."],
  ]],
  ['limites', [
    ['h2', 'Les limites, en toute honnêteté'],
    ['li', "<b>Zopiru est jeune</b> et n'a pas encore été audité par des experts en sécurité indépendants. Ne l'utilise pas pour des secrets dont ta vie ou ta liberté dépend."],
    ['li', "<b>Les métadonnées</b> (qui parle à qui, et quand) sont visibles du serveur, même si le contenu ne l'est pas."],
    ['li', "<b>Un appareil à la fois</b> : si tu changes d'ordinateur, les messages envoyés à l'ancien entre-temps sont perdus."],
    ['li', "<b>Pas d'historique sur le serveur</b> : si tu perds ton ordinateur, tes anciennes conversations partent avec lui."],
    ['li', 'Pas encore de système de signalement : en cas de problème, bloque le compte (clic droit sur le contact).'],
    ['p', 'Tu restes responsable de ce que tu écris et de ce que tu partages.'],
  ]],
];

test('the document: its head, header, navigation and footer, one inline style and script, nothing to fetch or submit', async () => {
  const s = await tuto();
  const doc = await s.page.evaluate(() => {
    const all = sel => [...document.querySelectorAll(sel)];
    const svg = document.querySelector('header svg');
    return {
      title: document.title,
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]')?.content,
      styles: all('style').length,
      scripts: all('script').map(x => x.src),
      // Anything that would load, submit, run elsewhere or offer a control.
      outside: all('link, img, iframe, object, embed, video, audio, form, button, input, select, textarea, [src], [srcset]')
        .map(e => e.outerHTML),
      fetches: /https?:|url\(|@import/.test(document.documentElement.outerHTML),
      header: document.querySelector('header h1').textContent,
      icon: {
        hidden: svg.getAttribute('aria-hidden'),
        size: [svg.getAttribute('width'), svg.getAttribute('height')],
        shapes: [...svg.children].map(e => [e.localName, e.getAttribute('d') ?? `${e.getAttribute('cx')},${e.getAttribute('cy')},${e.getAttribute('r')}`,
          e.getAttribute('fill'), e.getAttribute('stroke')]),
      },
      nav: all('nav a').map(a => [a.textContent, a.getAttribute('href')]),
      links: all('a').length,
      footer: document.querySelector('footer').textContent,
    };
  });
  assert.deepEqual([doc.title, doc.lang, doc.charset, doc.viewport],
    ["Tuto Zopiru : c'est quoi, et comment rester prudent", 'fr', 'UTF-8', 'width=device-width,initial-scale=1']);
  assert.deepEqual([doc.styles, doc.scripts], [1, ['']], 'one style element and one inline script');
  assert.deepEqual(doc.outside, []);
  assert.equal(doc.fetches, false, 'no address, font or image to fetch');
  assert.equal(doc.header, 'Tuto Zopiru');
  assert.deepEqual(doc.icon, {
    hidden: 'true',
    size: ['24', '24'],
    shapes: [
      ['path', 'M4 3H20Q23 3 23 6V14Q23 17 20 17H11L6 21.5V17H4Q1 17 1 14V6Q1 3 4 3Z', '#ffb347', 'rgba(0,0,0,.4)'],
      ['circle', '8.5,9.6,1.5', '#222', null],
      ['circle', '15.5,9.6,1.5', '#222', null],
      ['path', 'M8.3 12.6Q12 15.4 15.7 12.6', 'none', '#222'],
    ],
  });
  assert.deepEqual(doc.nav, [["C'est quoi ?", '#quoi'], ["L'ambition", '#ambition'], ["S'en servir", '#usage'],
    ['La sécurité', '#securite'], ['⚠️ Prudence', '#prudence'], ['Les limites', '#limites']]);
  assert.equal(doc.links, 6, 'the navigation links are the only links');
  assert.equal(doc.footer, 'Zopiru · bonne zopiru, et prudence ! 😉');
  await s.done();
});

test('the sections come in order with every text as written', async () => {
  const s = await tuto();
  const got = await s.page.evaluate(() => [...document.querySelectorAll('main > section')].map(sec => [sec.id,
    [...sec.querySelectorAll('h2, h3, p, li, th, td')].map(e => {
      const box = e.parentElement.closest('.box');
      if (box) return ['box.' + [...box.classList].find(c => c !== 'box'), e.innerHTML];
      return [e.localName + (e.className ? '.' + e.className : ''), e.innerHTML];
    })]));
  assert.deepEqual(got.map(([id]) => id), SECTIONS.map(([id]) => id));
  for (const [i, [id, items]] of SECTIONS.entries()) assert.deepEqual(got[i][1], items, id);
  const table = await s.page.evaluate(() => [...document.querySelectorAll('#securite tr')].map(r => [...r.cells].map(c => c.localName)));
  assert.deepEqual(table, [['th', 'th'], ['td', 'td']], 'one header row and one row of two cells');
  await s.done();
});

// What the style sheet gives each look.
const LOOKS = {
  xp: {
    '--bg': '#ece9d8', '--card': '#fff', '--ink': '#1b1b1b', '--muted': '#555', '--accent': '#0b3fa8', '--line': '#c5c2b2',
    '--warn-bg': '#fff6d6', '--warn-line': '#e0c34d', '--danger-bg': '#fff0ee', '--danger-line': '#e99a8a',
    '--tb1': '#3a8cf3', '--tb2': '#0a58d8', font: 'Tahoma, "Segoe UI", Verdana, sans-serif', scheme: 'normal',
  },
};
LOOKS.seven = { ...LOOKS.xp, '--tb1': '#6aa6e0', '--tb2': '#2b6cb5', font: '"Segoe UI", Tahoma, sans-serif' };
const DARK = {
  '--bg': '#1b1e25', '--card': '#23262e', '--ink': '#e4e6eb', '--muted': '#a4abb8', '--accent': '#8fb4ff', '--line': '#3c4456',
  '--warn-bg': '#2e2a1c', '--warn-line': '#57502f', '--danger-bg': '#3a1f1c', '--danger-line': '#7a3b33', scheme: 'dark',
};
LOOKS['xp-dark'] = { ...LOOKS.xp, ...DARK };
LOOKS['seven-dark'] = { ...LOOKS.seven, ...DARK };

const lookOf = page => page.evaluate(names => {
  const root = document.documentElement;
  const css = getComputedStyle(root);
  const props = Object.fromEntries(names.map(n => [n, css.getPropertyValue(n).trim()]));
  return {
    os: root.getAttribute('data-os'), dark: root.getAttribute('data-dark'),
    ...props, font: getComputedStyle(document.body).fontFamily, scheme: css.colorScheme,
    // The properties reach what they colour.
    header: getComputedStyle(document.querySelector('header')).backgroundImage,
    title: getComputedStyle(document.querySelector('h2')).color,
  };
}, Object.keys(LOOKS.xp).filter(n => n.startsWith('--')));

const rgb = hex => {
  const full = hex.length === 4 ? hex.replace(/[0-9a-f]/gi, c => c + c) : hex;
  const n = parseInt(full.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

test('the look follows the stored "zopiru.ui": seven and dark only, anything else the light xp look', async () => {
  const cases = [
    ['absent', null, 'xp'],
    ['{}', {}, 'xp'],
    ['seven', { os: 'seven', theme: 'blue' }, 'seven'],
    ['dark', { os: 'xp', theme: 'olive', dark: true }, 'xp-dark'],
    ['seven dark', { os: 'seven', theme: 'blue', dark: true, retro: true, listWidth: 300, tutoSeen: true }, 'seven-dark'],
    ['silver theme, light', { os: 'xp', theme: 'silver', dark: false }, 'xp'],
    ['dark not true', { dark: 'yes' }, 'xp'],
    ['dark as 1', { dark: 1 }, 'xp'],
    ['os in capitals', { os: 'Seven' }, 'xp'],
    ['not JSON', 'not json', 'xp'],
    ['cut short', '{"os":"seven","dark":tr', 'xp'],
    ['null', 'null', 'xp'],
    ['a list', '[{"os":"seven"}]', 'xp'],
    ['a bare text', '"seven"', 'xp'],
    ['a number', '42', 'xp'],
  ];
  const check = async (page, name, look) => {
    const got = await lookOf(page);
    const want = LOOKS[look];
    assert.equal(got.os, look.startsWith('seven') ? 'seven' : null, `${name}: data-os`);
    assert.equal(got.dark, look.endsWith('dark') ? '' : null, `${name}: data-dark`);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${name}: ${k}`);
    assert.equal(got.header, `linear-gradient(${rgb(want['--tb1'])}, ${rgb(want['--tb2'])})`, `${name}: header`);
    assert.equal(got.title, rgb(want['--accent']), `${name}: section title`);
  };
  let s = await tuto();
  for (const [name, stored, look] of cases) {
    await s.page.evaluate(v => {
      if (v === null) localStorage.removeItem('zopiru.ui');
      else localStorage.setItem('zopiru.ui', typeof v === 'string' ? v : JSON.stringify(v));
    }, stored);
    await s.reload();
    await check(s.page, name, look);
  }
  await s.done();

  s = await tuto({
    ui: { os: 'seven', dark: true },
    init: () => { Storage.prototype.getItem = () => { throw new DOMException('denied', 'SecurityError'); }; },
  });
  await check(s.page, 'unreadable storage', 'xp');
  await s.done();
});

test('the look is taken once, at load: a later change of the preferences waits for the next opening', async () => {
  const s = await tuto({ ui: { os: 'xp', theme: 'blue' } });
  // The main page saving a new look from another window of the same origin.
  const other = await s.context.newPage();
  await other.goto(s.page.url());
  await other.evaluate(() => localStorage.setItem('zopiru.ui', JSON.stringify({ os: 'seven', theme: 'blue', dark: true })));
  await s.page.evaluate(() => new Promise(requestAnimationFrame));
  assert.deepEqual(await s.page.evaluate(() => [document.documentElement.getAttribute('data-os'),
    document.documentElement.getAttribute('data-dark')]), [null, null]);
  await s.reload();
  const got = await lookOf(s.page);
  assert.deepEqual([got.os, got.dark], ['seven', '']);
  await s.done();
});

test('it never calls the native side and writes nothing, whatever the reader does', async () => {
  const stored = JSON.stringify({ os: 'seven', theme: 'blue', dark: true });
  const s = await tuto({
    raw: stored,
    init: () => {
      window.nativeCalls = [];
      window.__SHELL_BRIDGE__ = { invoke: (...a) => { nativeCalls.push(a); return Promise.resolve(null); } };
      for (const name of ['setItem', 'removeItem', 'clear']) {
        const real = Storage.prototype[name];
        Storage.prototype[name] = function (...a) { nativeCalls.push([name, ...a]); return real.apply(this, a); };
      }
    },
  });
  for (const link of await s.page.locator('nav a').all()) await link.click();
  await s.page.mouse.wheel(0, -2000);
  await s.page.click('main p', { button: 'right' });
  for (const key of ['F5', 'Control+s', 'End', 'Home']) await s.page.keyboard.press(key);
  assert.deepEqual(await s.page.evaluate(() => nativeCalls), []);
  assert.equal(await s.page.evaluate(() => localStorage.getItem('zopiru.ui')), stored);
  await s.done();
});

test('reload, print, source, save, zoom and developer keys do nothing; copy, select all and find still work', async () => {
  const s = await tuto();
  await s.page.evaluate(() => {
    window.keys = [];
    addEventListener('keydown', e => keys.push([e.key, e.defaultPrevented]));
  });
  const blocked = ['F5', 'Shift+F5', 'Control+F5', 'F12', 'Control+r', 'Meta+r', 'Control+Shift+R', 'Control+p', 'Control+u',
    'Control+s', 'Control+Shift+S', 'Control+=', 'Control+-', 'Control+0', 'Control+Shift+Equal', 'Control+Shift+I',
    'Control+Shift+J', 'Control+Shift+C', 'Meta+Shift+I'];
  const allowed = ['Control+c', 'Control+a', 'Control+f', 'Control+x', 'Control+Shift+K', 'r', 'Shift+C', 'i', 'Alt+ArrowLeft', 'F7'];
  for (const [combos, want] of [[blocked, true], [allowed, false]]) {
    for (const combo of combos) {
      await s.page.evaluate(() => { keys = []; });
      await s.page.keyboard.press(combo);
      const got = await s.page.evaluate(() => keys);
      const main = got.at(-1);
      assert.ok(main, `${combo}: no key event`);
      assert.equal(main[1], want, `${combo} (${main[0]})`);
    }
  }
  assert.equal(await s.page.evaluate(() => typeof keys), 'object', 'the page was never reloaded');
  await s.done();
});

test('the context menu never opens and Ctrl with the wheel does not zoom, while the plain wheel scrolls', async () => {
  const s = await tuto();
  await s.page.evaluate(() => {
    window.seen = [];
    for (const type of ['contextmenu', 'wheel']) addEventListener(type, e => seen.push([type, e.ctrlKey, e.defaultPrevented]));
  });
  for (const sel of ['main p', 'header h1', 'nav a', 'footer', 'table td']) await s.page.click(sel, { button: 'right' });
  await s.page.evaluate(() => scrollTo(0, 0));
  await s.page.mouse.move(300, 400);
  await s.page.keyboard.down('Control');
  await s.page.mouse.wheel(0, 300);
  await s.page.keyboard.up('Control');
  await s.page.evaluate(() => new Promise(requestAnimationFrame));
  const zoomed = await s.page.evaluate(() => [scrollY, visualViewport.scale]);
  await s.page.mouse.wheel(0, 300);
  await s.page.waitForFunction(() => scrollY > 0);
  const seen = await s.page.evaluate(() => seen);
  assert.deepEqual(seen, [...Array(5).fill(['contextmenu', false, true]), ['wheel', true, true], ['wheel', false, false]]);
  assert.deepEqual(zoomed, [0, 1], 'neither scrolled nor zoomed with Ctrl held');
  await s.done();
});

test('header and navigation bar stay on top; a link stops its section 90 px down; a hovered link takes a border', async () => {
  const s = await tuto();
  for (const id of ['usage', 'securite', 'prudence']) {
    await s.page.click(`nav a[href="#${id}"]`);
    const got = await s.page.evaluate(i => ({
      section: Math.round(document.getElementById(i).getBoundingClientRect().top),
      header: document.querySelector('header').getBoundingClientRect().top,
      nav: document.querySelector('nav').getBoundingClientRect().top,
      scrolled: scrollY > 0,
    }), id);
    assert.deepEqual(got, { section: 90, header: 0, nav: 42, scrolled: true }, id);
  }
  // In the smallest window the links wrap to a second row; the section still clears them.
  await s.page.setViewportSize({ width: 420, height: 360 });
  await s.page.click('nav a[href="#usage"]');
  const clear = await s.page.evaluate(() => document.getElementById('usage').getBoundingClientRect().top -
    document.querySelector('nav').getBoundingClientRect().bottom);
  assert.ok(clear >= 4, `the section title shows under the links (${clear} px)`);
  await s.page.setViewportSize(WINDOW);
  const border = () => s.page.evaluate(() => getComputedStyle(document.querySelector('nav a[href="#limites"]')).borderTopColor);
  assert.equal(await border(), 'rgba(0, 0, 0, 0)');
  await s.page.hover('nav a[href="#limites"]');
  assert.equal(await border(), rgb(LOOKS.xp['--line']));
  await s.done();
});

test('screenshots of the tutorial in each look', async () => {
  for (const [name, ui] of [['xp', undefined], ['seven', { os: 'seven' }], ['dark', { dark: true }],
    ['seven-dark', { os: 'seven', dark: true }]]) {
    const s = await tuto({ ui });
    await screenshot(s.page, 'tuto-' + name);
    await s.page.click('nav a[href="#prudence"]');
    await s.page.mouse.move(0, 0);
    await screenshot(s.page, 'tuto-' + name + '-prudence');
    await s.done();
  }
  // The smallest tutorial window.
  const s = await tuto({ viewport: { width: 420, height: 360 } });
  await s.page.click('nav a[href="#securite"]');
  await screenshot(s.page, 'tuto-small');
  const wide = await s.page.evaluate(() => document.documentElement.scrollWidth);
  assert.equal(wide, 420, 'nothing wider than the window');
  await s.done();
});

// How the main page opens it.
const T0 = new Date(2024, 4, 6, 9, 0, 0).getTime();
const TUTO_WINDOW = ['tuto.html', 'zopiru-tuto', 'width=780,height=720'];
const toasts = page => page.evaluate(() => [...document.querySelectorAll('#toasts .toast:not(.out) .txt')].map(t => t.innerHTML));

test('the Help menu opens the tutorial in its named window; a refused window says so', async () => {
  const s = await open(env, {
    init: () => {
      window.opened = [];
      const real = window.open;
      window.open = (...a) => { opened.push(a); return real.apply(window, a); };
    },
  });
  const fromMenu = async () => {
    await s.page.click('#mHelp .mtitle');
    await s.page.click('#mHelp #mTuto');
  };
  const [win] = await Promise.all([s.context.waitForEvent('page'), fromMenu()]);
  await win.waitForLoadState();
  assert.deepEqual(await s.page.evaluate(() => opened), [TUTO_WINDOW]);
  assert.deepEqual(await win.evaluate(() => [location.pathname, window.name, document.title]),
    ['/tuto.html', 'zopiru-tuto', 'Tuto Zopiru : c\'est quoi, et comment rester prudent']);
  assert.deepEqual(await toasts(s.page), []);
  await s.page.evaluate(() => { window.open = () => null; });
  await fromMenu();
  assert.deepEqual(await toasts(s.page), ['Impossible d\'ouvrir le tuto.']);
  await s.done();
});

test('the first sign-in opens it 1.2 s later, once in the life of the storage, marked before it opens', async () => {
  const cases = [
    ['fresh storage', undefined, true],
    ['other preferences, not seen', { dark: true, os: 'seven', tutoSeen: false }, true],
    ['seen', { dark: true, tutoSeen: true }, false],
  ];
  for (const [name, ui, opens] of cases) {
    // Every opening is refused: a failed one is not tried again either.
    const s = await open(env, {
      ui, clock: T0, paused: T0 + 5000,
      init: () => {
        window.opened = [];
        window.open = (...a) => { opened.push(a); return null; };
      },
    });
    const opened = () => s.page.evaluate(() => opened);
    await s.page.evaluate(() => maybeFirstTuto());
    assert.deepEqual(JSON.parse(await s.page.evaluate(() => localStorage.getItem('zopiru.ui'))), { ...ui, tutoSeen: true }, name);
    await s.page.clock.runFor(1199);
    assert.deepEqual(await opened(), [], name);
    await s.page.clock.runFor(1);
    assert.deepEqual(await opened(), opens ? [TUTO_WINDOW] : [], name);
    assert.deepEqual(await toasts(s.page), opens ? ['Impossible d\'ouvrir le tuto.'] : [], name);
    // A later sign-in, in this page or after a restart, opens nothing.
    await s.page.evaluate(() => maybeFirstTuto());
    await s.reload();
    await s.page.evaluate(() => maybeFirstTuto());
    await s.page.clock.runFor(5000);
    assert.deepEqual(await opened(), [], name);
    await s.done();
  }
});
