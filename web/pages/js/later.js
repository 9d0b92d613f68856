// The page's second script (what the sign-in screen does not need) starts once the page has
// been painted: its delivery, parse and work then no longer stand between the program's start
// and the first sight of its window. Its text comes from the file that an inert element of the
// page names; the script made from it is allowed by the page's policy through a hash of its own.

// Whether the second script has run, and the same as a promise for what must wait for it.
let pageStarted = false;
let markPageStarted;
const whenPageStarted = new Promise(done => {
  markPageStarted = done;
});

// Runs `fn` now on a wholly started page, otherwise as soon as it has started.
function afterStart(fn) {
  if (pageStarted) fn();
  else whenPageStarted.then(fn);
}

// The second script's first statement: the markup that the page shows only once it has started
// (its dialogs) takes the places that the page keeps for it, in order, its windows set up as the
// page's own were. Until then the page has not parsed it: its first paint does without it.
function placeLater(texts) {
  document.querySelectorAll('template[data-later]').forEach((slot, i) => {
    slot.innerHTML = texts[i];
    for (const w of slot.content.querySelectorAll('.win')) setupWin(w);
    slot.replaceWith(slot.content);
  });
}

async function runLater() {
  // The page may paint while its text is still arriving: the element may not be there yet.
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', runLater, { once: true });
    return;
  }
  const kept = document.getElementById('later');
  if (!kept) return;
  const text = await (await fetch(kept.dataset.src)).text();
  const script = document.createElement('script');
  script.textContent = text;
  kept.remove();
  document.body.append(script);
  // What it declared stays; the page keeps no element of it.
  script.remove();
  pageStarted = true;
  markPageStarted();
}

// A click made before then would find half a page: the action of its menu item not yet
// registered, the dialog it opens not yet wired. It is held and reaches its target, in order,
// once the page has started, as if made then; nothing is lost and nothing half-runs. A target
// that the start redrew (a picture) hands the click to the nearest element still there.
function holdEarlyClicks() {
  const hold = e => {
    if (pageStarted) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    const path = e.composedPath();
    const again = new MouseEvent('click', e);
    whenPageStarted.then(() => path.find(node => node instanceof Node && node.isConnected)?.dispatchEvent(again));
  };
  document.addEventListener('click', hold, true);
  whenPageStarted.then(() => document.removeEventListener('click', hold, true));
}

// The first observation of a size comes with the page's first rendering, just before its paint;
// a message posted from there arrives once the frame is painted. Unlike a frame callback or a
// report of the paint, it waits neither for a test's stopped clock nor for the paint's report.
(() => {
  holdEarlyClicks();
  const rendered = new ResizeObserver(() => {
    rendered.disconnect();
    const after = new MessageChannel();
    after.port1.onmessage = runLater;
    after.port2.postMessage(null);
  });
  rendered.observe(document.documentElement);
})();
