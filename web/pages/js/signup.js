// The sign-up wizard: an identifier and a password, a 12-word recovery phrase drawn here and
// shown once, a check that the user noted it, then the registration. The phrase is the only way
// back into an account whose password is lost, so it never leaves this page except in the
// registration itself.

// 109 words: short, unaccented, easy to write down and to read back.
const WORDS = ('abeille abricot acier aigle album ancre ange arbre argent avion bagage balcon baleine banane ' +
  'bateau biscuit bougie boussole bulle cactus cadeau camion canard carton castor cerise chapeau chemin citron ' +
  'clavier colline comete corail crayon dauphin desert diamant domino dragon echelle eclair etoile falaise ' +
  'fanfare fenetre flocon fontaine fougere fusee galaxie gateau girafe glacier guitare hamac hibou horizon igloo ' +
  'jardin jongleur kayak koala lagune lampion lanterne licorne lune marmotte meteore miroir montagne moulin ' +
  'nuage oasis orage panda papillon parapluie phare piano planete plume pompon prairie puzzle radeau renard ' +
  'riviere robot sablier safran sapin sirene soleil tambour tempete tigre tornade tortue tresor tulipe vague ' +
  'valise vanille violon volcan wagon yaourt zebre').split(' ');
const RESERVED = ['admin', 'zopiru', 'support', 'moderateur', 'moderation', 'root', 'system', 'equipe'];
const ID_RULE = /^[a-z0-9_.]{3,20}$/;
const PASSWORD_MIN = 10;
const PHRASE_WORDS = 12;
const PROOF_TICK_MS = 160;

const wz = { step: 1, phrase: [], check: [0, 1], busy: false, run: 0 };
let proofTimer = 0;

// Twelve words, every one as likely as any other: numbers from the top of the 32-bit range,
// where 109 does not fit a whole number of times, are drawn again rather than folded back.
function randomWords(n) {
  const limit = Math.floor(2 ** 32 / WORDS.length) * WORDS.length;
  const words = [];
  const pool = new Uint32Array(n);
  while (words.length < n) {
    crypto.getRandomValues(pool);
    for (const x of pool) if (x < limit && words.length < n) words.push(WORDS[x % WORDS.length]);
  }
  return words;
}

const typedId = () => $('#suId').value.trim().toLowerCase();

// 'empty', 'bad', 'reserved' or 'ok'. Two dots in a row pass here: the server decides.
function idState() {
  const id = typedId();
  if (!id) return 'empty';
  if (!ID_RULE.test(id)) return 'bad';
  return RESERVED.includes(id) ? 'reserved' : 'ok';
}

// 0 to 100: length up to 14 characters gives 60, each kind of character present 10 more.
function passScore(p) {
  const kinds = [/[a-z]/, /[A-Z]/, /[0-9]/, /[^a-zA-Z0-9]/].filter(re => re.test(p)).length;
  return Math.round(Math.min(p.length / 14, 1) * 60 + kinds * 10);
}

// Every allowed password scores at least 53, so the levels start above that: the shortest
// password of one kind of character reads as weak, and the bar says the same as the text.
function passLevel(p) {
  if (!p) return null;
  const score = passScore(p);
  if (p.length < PASSWORD_MIN) return { score, text: 'Trop court (10 caractères minimum)', color: '#e53935' };
  if (score < 60) return { score, text: 'Faible', color: '#e53935' };
  if (score < 80) return { score, text: 'Moyen', color: '#fb8c00' };
  return { score, text: 'Solide !', color: '#43a047' };
}

function setMsg(el, text, ok) {
  el.textContent = text;
  el.className = text ? 'msg ' + (ok ? 'ok' : 'bad') : 'msg';
}

const ID_TEXTS = {
  empty: ['', true],
  bad: ['3 à 20 caractères : lettres minuscules, chiffres, _ ou .', false],
  reserved: ['✗ Identifiant réservé, essaie autre chose', false],
  ok: ['✓ Format valide (la disponibilité est vérifiée à la fin). Conseil : n\'y mets pas ton vrai nom si tu veux rester anonyme.', true],
};

// The identifier's line, the preview and the strength meter, from the fields as they are.
function suValidate() {
  setMsg($('#suIdMsg'), ...ID_TEXTS[idState()]);
  const shown = $('#suPseudo').value.trim() || typedId() || 'Ton pseudo ici :)';
  $('#suPreview').innerHTML = render(shown, true);
  const level = passLevel($('#suPass').value);
  const bar = $('#suBar');
  bar.style.width = level ? Math.max(8, level.score) + '%' : '0';
  bar.style.background = level ? level.color : '';
  $('#suStrength').textContent = level ? level.text : '';
}

function renderWz() {
  for (const el of document.querySelectorAll('#wSignup [data-step]')) el.hidden = Number(el.dataset.step) !== wz.step;
  for (const [i, li] of document.querySelectorAll('#wzSteps li').entries()) li.classList.toggle('on', i + 1 === wz.step);
  if (wz.step === 2) {
    $('#suWords').innerHTML = wz.phrase.map((w, i) => `<span><b>${i + 1}.</b> ${esc(w)}</span>`).join('');
  }
  $('#wzPrev').disabled = wz.step === 1 || wz.busy;
  $('#wzNext').disabled = wz.busy;
  $('#wzNext').textContent = wz.step === 4 ? 'Terminer' : 'Suivant >';
  $('#wzErr').textContent = '';
}

function wzError(text) {
  $('#wzErr').textContent = text;
}

function stopProof() {
  clearInterval(proofTimer);
  proofTimer = 0;
  $('#wzPow').hidden = true;
}

// Back to an empty step 1. A run still under way (proof bar, registration) is left behind, and
// neither the phrase nor the passwords stay in the page once the wizard is closed.
function clearWizard() {
  stopProof();
  wz.run++;
  Object.assign(wz, { step: 1, phrase: [], check: [0, 1], busy: false });
  for (const el of document.querySelectorAll('#wSignup input')) {
    if (el.type === 'checkbox') el.checked = false;
    else el.value = '';
  }
  $('#suWords').textContent = '';
}

function openSignup() {
  clearWizard();
  suValidate();
  renderWz();
  showWin($('#wSignup'));
  setTimeout(() => $('#suId').focus(), 50);
}

function closeSignup() {
  clearWizard();
  hideWin($('#wSignup'));
}

// A show of patience only: nothing is computed and nothing is sent.
function proveHuman(done) {
  let filled = 0;
  wz.busy = true;
  renderWz();
  $('#wzPowBar').style.width = '0';
  $('#wzPow').hidden = false;
  proofTimer = setInterval(() => {
    filled += 7 + Math.random() * 9;
    $('#wzPowBar').style.width = Math.min(100, filled) + '%';
    if (filled < 100) return;
    stopProof();
    wz.busy = false;
    done();
  }, PROOF_TICK_MS);
}

function stepOneDone() {
  if (idState() !== 'ok') return wzError('Choisis un identifiant valide.');
  if ($('#suPass').value.length < PASSWORD_MIN) return wzError('Mot de passe : 10 caractères minimum.');
  if ($('#suPass').value !== $('#suPass2').value) return wzError('Les deux mots de passe ne sont pas identiques.');
  proveHuman(() => {
    wz.phrase = randomWords(PHRASE_WORDS);
    $('#suNoted').checked = false;
    wz.step = 2;
    renderWz();
  });
}

function stepTwoDone() {
  if (!$('#suNoted').checked) return wzError('Coche la case pour confirmer que tu as noté ta phrase.');
  const first = Math.floor(Math.random() * PHRASE_WORDS);
  let second = Math.floor(Math.random() * (PHRASE_WORDS - 1));
  if (second >= first) second++;
  wz.check = [first, second].sort((a, b) => a - b);
  wz.check.forEach((pos, i) => {
    $('#suL' + (i + 1)).textContent = `Mot n°${pos + 1} :`;
    $('#suW' + (i + 1)).value = '';
  });
  wz.step = 3;
  renderWz();
  $('#suW1').focus();
}

function stepThreeDone() {
  const typed = [$('#suW1').value, $('#suW2').value].map(w => w.trim().toLowerCase());
  if (wz.check.some((pos, i) => typed[i] !== wz.phrase[pos])) {
    return wzError('Ce n\'est pas ça. Vérifie ta phrase (tu peux revenir en arrière).');
  }
  wz.step = 4;
  renderWz();
}

// No session is opened: the new account signs in like any other, with its password.
async function register() {
  const run = wz.run;
  net.setServer($('#lgServer').value);
  wz.busy = true;
  renderWz();
  const username = typedId();
  const pseudo = $('#suPseudo').value.trim();
  try {
    await net.api('POST', '/api/register', {
      username,
      password: $('#suPass').value,
      recovery_phrase: wz.phrase.join(' '),
      display_name: pseudo || undefined,
    });
  } catch (err) {
    if (run !== wz.run) return;
    wz.busy = false;
    if (err?.status === 409) wz.step = 1;
    renderWz();
    wzError(errorText(err));
    return;
  }
  // Even a wizard closed meanwhile hands over the new account: it exists now.
  if (run === wz.run) closeSignup();
  if (loggedIn) logout();
  $('#lgUser').value = username;
  $('#lgPass').value = '';
  $('#lgPass').focus();
  toast(`<b>Compte créé !</b><br>Bienvenue sur Zopiru, ${esc(username)}. Connecte-toi avec ton mot de passe.`);
}

function wizardNext() {
  if (wz.busy) return;
  $('#wzErr').textContent = '';
  if (wz.step === 1) stepOneDone();
  else if (wz.step === 2) stepTwoDone();
  else if (wz.step === 3) stepThreeDone();
  else register();
}

function wizardBack() {
  if (wz.busy || wz.step === 1) return;
  wz.step--;
  renderWz();
}

function setupSignup() {
  $('#wzSide').insertAdjacentHTML('afterbegin', `<div class="wzlogo">${mascot(BRAND, 64)}<div>Zopiru</div></div>`);
  for (const id of ['#suId', '#suPseudo', '#suPass']) $(id).addEventListener('input', suValidate);
  $('#wzNext').addEventListener('click', wizardNext);
  $('#wzPrev').addEventListener('click', wizardBack);
  $('#wzCancel').addEventListener('click', closeSignup);
  $('#wSignup .tb.close').addEventListener('click', closeSignup);
}
