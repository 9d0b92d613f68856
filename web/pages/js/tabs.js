// The tab strip of open conversations: one tab each, arrows when they overflow, the list of
// all of them, and the layout button. The strip is redrawn whole but keeps its scroll position.

function tabName(id) {
  return byId(id)?.name ?? id;
}
function tabStatus(id) {
  return statusOf(byId(id)?.status);
}

function tabHtml(id) {
  const c = byId(id);
  const cls = 'ctab' + (id === current ? ' sel' : '') + (c?.unread ? ' unread' : '');
  return `<div class="${cls}" data-id="${esc(id)}" tabindex="0" title="${esc(tabName(id))}">` +
    mascotIcon(tabStatus(id), 14) + `<span class="tname">${render(tabName(id))}</span>` +
    '<button data-close title="Fermer la conversation">×</button></div>';
}

function layoutButton() {
  return layout === 'split'
    ? '<button data-layout="unified" title="Tout remettre dans une seule fenêtre">⇲ Regrouper</button>'
    : '<button data-layout="split" title="Ouvrir les conversations dans leur propre fenêtre">⇱ Détacher</button>';
}

// Just enough scrolling to show the selected tab whole.
function revealSelectedTab(strip) {
  const tab = strip.querySelector('.ctab.sel');
  if (!tab) return;
  const s = strip.getBoundingClientRect(), t = tab.getBoundingClientRect();
  if (t.left < s.left) strip.scrollLeft -= s.left - t.left;
  else if (t.right > s.right) strip.scrollLeft += t.right - s.right;
}

function renderTabs() {
  // The block shows first, so that the strip has its width when the selected tab is brought in.
  $('#chatEmpty').hidden = current != null;
  $('#chatInner').hidden = current == null;
  document.getElementById('wList').classList.toggle('has-chat', current != null);
  const bar = $('#ctabs');
  const scroll = bar.querySelector('#tabstrip')?.scrollLeft ?? 0;
  bar.innerHTML = '<button data-back>← Contacts</button>' +
    '<button data-scroll="-1" title="Onglets précédents">◄</button>' +
    `<div id="tabstrip">${tabs.map(tabHtml).join('')}</div>` +
    '<button data-scroll="1" title="Onglets suivants">►</button>' +
    `<button data-list title="Toutes les conversations ouvertes">▾ ${tabs.length}</button>` +
    layoutButton();
  const strip = bar.querySelector('#tabstrip');
  // A new strip starts at 0; setting it lays the page out, which the start of the page must not wait for.
  if (scroll) strip.scrollLeft = scroll;
  revealSelectedTab(strip);
  // A new strip each time: its own listener goes with it into whichever document it is drawn.
  strip.addEventListener('scroll', updateTabNav);
  if (!$('#tabList').hidden) renderTabList();
  updateTabNav();
}

function updateTabNav() {
  const strip = $('#tabstrip');
  if (!strip) return;
  // An empty strip has nothing to scroll: measuring it would only lay the page out.
  const [left, width, inner] = tabs.length ? [strip.scrollLeft, strip.clientWidth, strip.scrollWidth] : [0, 0, 0];
  const over = inner - width > 1;
  const [back, fwd] = [$('#ctabs [data-scroll="-1"]'), $('#ctabs [data-scroll="1"]')];
  back.hidden = fwd.hidden = !over;
  back.disabled = left <= 0;
  fwd.disabled = left + width >= inner - 1;
  $('#ctabs [data-list]').hidden = tabs.length < 2;
}

function renderTabList() {
  $('#tabList').innerHTML = tabs.map(id => {
    const cls = [id === current && 'sel', byId(id)?.unread && 'unread'].filter(Boolean).join(' ');
    return `<div data-pick="${esc(id)}" class="${cls}" tabindex="0">${mascotIcon(tabStatus(id), 14)}<span>${render(tabName(id))}</span></div>`;
  }).join('');
}

onChat('click', '#ctabs [data-back]', () => {
  current = null;
  renderTabs();
  renderContacts();
  renderTasks();
});
onChat('click', '#ctabs [data-scroll]', (e, el) => {
  const strip = $('#tabstrip');
  strip.scrollBy({ left: Number(el.dataset.scroll) * strip.clientWidth * 0.8, behavior: 'smooth' });
});
onChat('click', '#ctabs [data-list]', () => {
  const list = $('#tabList');
  if (list.hidden) renderTabList();
  list.hidden = !list.hidden;
});
onChat('click', '#tabList [data-pick]', (e, el) => {
  $('#tabList').hidden = true;
  selectChat(el.dataset.pick);
});
onChat('wheel', '#tabstrip', (e, strip) => {
  e.preventDefault();
  strip.scrollLeft += e.deltaY + e.deltaX;
});
onChat('click', '#ctabs [data-layout]', (e, el) => {
  setLayout(el.dataset.layout);
});
// A tab, or a line of the list of tabs, chosen from the keyboard.
onChat('keydown', '.ctab, #tabList [data-pick]', (e, el) => {
  if (e.target !== el || (e.key !== 'Enter' && e.key !== ' ')) return;
  e.preventDefault();
  el.click();
});
onChat('click', '.ctab', (e, el) => {
  const id = el.dataset.id;
  if (e.target.closest('[data-close]')) {
    closeTab(id);
    return;
  }
  if (id !== current) selectChat(id);
  if (!narrow()) $('#input').focus();
});
