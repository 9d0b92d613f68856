// The page's second script (what the sign-in screen does not need) starts once the page has
// been painted: its parse and its work then no longer stand between the program's start and
// the first sight of its window. Its text waits in an element that no browser runs; the script
// made from it is allowed by the page's policy through a hash of its own.
function runLater() {
  const kept = document.getElementById('later');
  if (!kept) return;
  const script = document.createElement('script');
  script.textContent = kept.textContent;
  kept.remove();
  document.body.append(script);
  // What it declared stays; the page keeps no element of it.
  script.remove();
}

// The first paint may have come before this script ran, when the parser let the page paint.
(() => {
  if (!PerformanceObserver.supportedEntryTypes?.includes('paint') ||
      performance.getEntriesByType('paint').length) {
    runLater();
    return;
  }
  const painted = new PerformanceObserver(() => {
    painted.disconnect();
    runLater();
  });
  painted.observe({ type: 'paint', buffered: true });
})();
