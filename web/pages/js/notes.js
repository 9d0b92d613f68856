// The private notes pad, shown as a conversation with oneself. The engine keeps the notes on
// this computer; the page loads them at their first opening and adds each one as it is written.

const NOTES_INTRO = '📝 Tes notes : visibles seulement sur cet appareil. Rien ne part sur le serveur.';

// Answers whether the notes are now loaded.
async function loadNotes() {
  if (!e2eAvailable()) {
    toast('Les notes sont gardées par l\'appli Zopiru : elles ne sont pas disponibles dans un navigateur.');
    return false;
  }
  let notes;
  try {
    notes = await e2e('notes_list');
  } catch (err) {
    toast('Notes illisibles : ' + esc(errorText(err)));
    return false;
  }
  const entries = [{ kind: 'sys', cls: 'info', text: NOTES_INTRO, id: NOTES }];
  for (const n of Array.isArray(notes) ? notes : []) {
    entries.push({ kind: 'msg', who: 'me', text: String(n?.text ?? ''), font: safeFont(n?.font), id: NOTES });
  }
  convs.set(NOTES, entries);
  notesLoaded = true;
  return true;
}

// The line shows at once; a refusal of the engine follows it.
function sendNote(text) {
  const font = { ...me.font };
  add(NOTES, { kind: 'msg', who: 'me', text, font });
  e2e('notes_add', { text, font }).catch(err => {
    add(NOTES, { kind: 'sys', cls: 'info', text: 'Note non enregistrée : ' + errorText(err) });
  });
}

async function clearNotes() {
  if (!confirm('Effacer toutes tes notes ? Elles ne sont gardées nulle part ailleurs : c\'est définitif.')) return;
  try {
    await e2e('notes_clear');
  } catch (err) {
    toast(esc(errorText(err)));
    return;
  }
  notesLoaded = false;
  convs.delete(NOTES);
  closeTab(NOTES);
  toast('📝 Notes effacées.');
}
