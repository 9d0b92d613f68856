// The list window's menu bar: a title opens its menu (and closes the others), an item runs its
// action and closes the menu, a grey heading does nothing. Each part of the page registers the
// actions of its own items.

const menuActions = [];
function onMenu(sel, fn) {
  menuActions.push({ sel, fn });
}

function closeMenubar(except) {
  for (const m of document.querySelectorAll('.menubar .menu.open')) {
    if (m !== except) m.classList.remove('open');
  }
}

// A drop-down near the window's right edge moves left rather than being cut off.
function keepInside(dropdown) {
  dropdown.style.left = '';
  const box = dropdown.closest('.wbody').getBoundingClientRect();
  const r = dropdown.getBoundingClientRect();
  if (r.right > box.right) dropdown.style.left = Math.max(box.right - r.right, box.left - r.left) + 'px';
}

// From the keyboard: a title opens its menu with Enter, Space or the down arrow, its first item
// taking the focus; the arrows go through the items, Enter or Space runs one, Escape closes, and
// the focus goes back to the title.
function menubarKeys(bar) {
  for (const title of bar.querySelectorAll('.mtitle')) {
    title.tabIndex = 0;
    title.setAttribute('role', 'button');
    title.setAttribute('aria-haspopup', 'menu');
  }
  const itemsOf = menu => [...menu.querySelectorAll('.dropdown > div:not(.lbl)')];
  for (const item of bar.querySelectorAll('.dropdown > div:not(.lbl)')) {
    item.tabIndex = -1;
    item.setAttribute('role', 'menuitem');
  }
  bar.addEventListener('keydown', e => {
    const menu = e.target.closest('.menu');
    if (!menu) return;
    const title = menu.querySelector('.mtitle');
    if (e.target === title) {
      if (e.key !== 'Enter' && e.key !== ' ' && e.key !== 'ArrowDown') return;
      e.preventDefault();
      if (!menu.classList.contains('open')) title.click();
      itemsOf(menu)[0]?.focus();
      return;
    }
    if ((e.key === 'Enter' || e.key === ' ') && e.target.closest('.dropdown')) title.focus();
    if (menuLineKey(e, itemsOf(menu))) return;
    if (e.key === 'Escape' || e.key === 'Tab') {
      closeMenubar();
      title.focus();
    }
  });
}

function setupMenubar(bar) {
  menubarKeys(bar);
  bar.addEventListener('click', e => {
    const title = e.target.closest('.mtitle');
    if (title) {
      const menu = title.parentElement;
      closeMenubar(menu);
      if (menu.classList.toggle('open')) keepInside(menu.querySelector('.dropdown'));
      return;
    }
    const item = e.target.closest('.dropdown > div');
    if (!item || item.classList.contains('lbl')) return;
    closeMenubar();
    for (const a of menuActions) {
      if (item.matches(a.sel)) a.fn(item);
    }
  });
}

// Looks, the shell, dark mode and sounds: stored and applied at once; the sound switch is
// never stored.
onMenu('.dropdown [data-os][data-theme]', item => {
  applyTheme(item.dataset.os, item.dataset.theme);
  ui.os = item.dataset.os;
  ui.theme = item.dataset.theme;
  saveUi();
});
onMenu('#mShell', () => {
  ui.retro = !ui.retro;
  saveUi();
  applyShell(ui.retro);
});
onMenu('#mDark', () => {
  ui.dark = !ui.dark;
  saveUi();
  applyDark(ui.dark);
});
onMenu('#mSound', () => toggleSound());
