// Updates as the page sees them: the native side checks, downloads, verifies and installs; the
// page asks at fixed times and on demand, offers what was found and starts the installation when
// the offer is clicked.

const UPDATE_FIRST_MS = 8000;
const UPDATE_EVERY_MS = 21600000;
const UPDATE_OFFER_MS = 60000;
const UPDATE_NOTES_MAX = 200;

// The version offered last. Never stored: after a restart a still-pending version is offered
// again.
let updateOffered = null;

// Neither timer is ever cancelled: checks run whether or not anybody is signed in.
function startUpdateChecks() {
  setTimeout(() => checkUpdate(false), UPDATE_FIRST_MS);
  setInterval(() => checkUpdate(false), UPDATE_EVERY_MS);
}

// Counted in characters, not UTF-16 units, so an emoji at the cut is never split in half.
function notesLine(notes) {
  if (typeof notes !== 'string' || notes === '') return '';
  return '<br>' + esc(Array.from(notes).slice(0, UPDATE_NOTES_MAX).join(''));
}

function offerUpdate(found) {
  updateOffered = found.version;
  toast('🎉 <b>Zopiru ' + esc(found.version) + '</b> est disponible !' + notesLine(found.notes) +
    '<br><u>Clique ici pour l\'installer</u> (Zopiru redémarre tout seul).', installUpdate, null, UPDATE_OFFER_MS);
}

// Automatic checks stay silent unless they find something new; a manual one always answers.
async function checkUpdate(manual) {
  if (!window.__SHELL_BRIDGE__) {
    if (manual) toast('Les mises à jour se font dans l\'appli Zopiru.');
    return;
  }
  let found;
  try {
    found = await native('update_check', {});
  } catch (e) {
    if (manual) toast('Impossible de vérifier les mises à jour : ' + esc(errorText(e)));
    return;
  }
  if (found == null) {
    if (manual) toast('Zopiru ' + esc(APP_VERSION) + ' est à jour.');
    return;
  }
  if (!manual && found.version === updateOffered) return;
  offerUpdate(found);
}

// On success the program ends and the new one takes over, so only a failure comes back. The
// native side has then dropped the update it found: a new try starts with a new check.
async function installUpdate() {
  toast('Téléchargement de la mise à jour… Zopiru va redémarrer.');
  try {
    await native('update_install', {});
  } catch (e) {
    toast('Mise à jour impossible : ' + esc(errorText(e)));
  }
}
