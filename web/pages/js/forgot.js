// Password recovery: a new password set with the identifier and the recovery phrase. The words
// are not checked against the word list here: the server alone knows whether they are right.

const FORGOT_CLOSE_MS = 1400;
let forgotTimer = 0;

// Lower case, one space between words, however the phrase was typed or pasted.
function normalPhrase(text) {
  return text.trim().toLowerCase().split(/\s+/).filter(Boolean);
}

function openForgot() {
  clearTimeout(forgotTimer);
  $('#fgId').value = $('#lgUser').value;
  for (const id of ['#fgPhrase', '#fgPass', '#fgPass2']) $(id).value = '';
  setMsg($('#fgMsg'), '');
  showWin($('#wForgot'));
  $($('#fgId').value ? '#fgPhrase' : '#fgId').focus();
}

async function doRecover() {
  const say = (text, ok = false) => setMsg($('#fgMsg'), text, ok);
  const username = $('#fgId').value.trim().toLowerCase();
  const words = normalPhrase($('#fgPhrase').value);
  const password = $('#fgPass').value;
  if (!username || words.length !== PHRASE_WORDS) return say('Entre ton identifiant et les 12 mots de ta phrase.');
  if (password.length < PASSWORD_MIN) return say('Nouveau mot de passe : 10 caractères minimum.');
  if (password !== $('#fgPass2').value) return say('Les deux mots de passe ne sont pas identiques.');
  net.setServer($('#lgServer').value);
  try {
    await net.api('POST', '/api/recover', { username, recovery_phrase: words.join(' '), new_password: password });
  } catch (err) {
    say(errorText(err));
    return;
  }
  say('✓ Mot de passe changé ! Tu peux te connecter.', true);
  $('#lgUser').value = username;
  $('#lgPass').value = '';
  forgotTimer = setTimeout(() => hideWin($('#wForgot')), FORGOT_CLOSE_MS);
}

function setupForgot() {
  $('#fgGo').addEventListener('click', doRecover);
  $('#fgCancel').addEventListener('click', () => hideWin($('#wForgot')));
}
