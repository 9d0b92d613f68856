// The tutorial: a page of its own in a real window of its own, opened from the Help menu and
// once by itself after the first sign-in.

const TUTO_FIRST_MS = 1200;

// The native side turns this window name into the tutorial window, or brings an open one to the
// front.
function openTuto() {
  const win = window.open('tuto.html', 'zopiru-tuto', 'width=780,height=720');
  if (!win) toast('Impossible d\'ouvrir le tuto.');
}

// The mark is saved before anything opens, so a failed opening is not retried and later
// sign-ins, of any account on this copy, never open it again.
function maybeFirstTuto() {
  if (ui.tutoSeen === true) return;
  ui.tutoSeen = true;
  saveUi();
  setTimeout(openTuto, TUTO_FIRST_MS);
}
