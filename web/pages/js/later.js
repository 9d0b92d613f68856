// The page's second script (what the sign-in screen does not need) starts once the page has
// been painted: its parse and its work then no longer stand between the program's start and
// the first sight of its window. Its text waits in an element that no browser runs; the script
// made from it is allowed by the page's policy through a hash of its own.
function runLater() {
  // The page may paint while its text is still arriving: the element is then not whole yet.
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', runLater, { once: true });
    return;
  }
  const kept = document.getElementById('later');
  if (!kept) return;
  const script = document.createElement('script');
  script.textContent = kept.textContent;
  kept.remove();
  document.body.append(script);
  // What it declared stays; the page keeps no element of it.
  script.remove();
}

// The first observation of a size comes with the page's first rendering, just before its paint;
// a message posted from there arrives once the frame is painted. Unlike a frame callback or a
// report of the paint, it waits neither for a test's stopped clock nor for the paint's report.
(() => {
  const rendered = new ResizeObserver(() => {
    rendered.disconnect();
    const after = new MessageChannel();
    after.port1.onmessage = runLater;
    after.port2.postMessage(null);
  });
  rendered.observe(document.documentElement);
})();
