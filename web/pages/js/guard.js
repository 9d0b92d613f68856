// The application guard: the page behaves as a program, not as a browser. No engine menu, no
// reload, print, save, find, zoom or developer keys; our own menu on text fields.

const BLOCKED_ANY = new Set(['f5', 'f7', 'f12', 'browserback', 'browserforward', 'browserrefresh']);
const BLOCKED_CTRL = new Set(['r', 'p', 'u', 's', 'o', 'n', 't', 'g', 'j', 'h', 'f', '+', '-', '=', '0']);
const BLOCKED_CTRL_SHIFT = new Set(['i', 'j', 'c', 'r', 'n', 'delete']);

function blockedKey(e) {
  const key = String(e.key || '').toLowerCase();
  const ctrl = e.ctrlKey || e.metaKey;
  if (BLOCKED_ANY.has(key)) return true;
  if (ctrl && !e.shiftKey && BLOCKED_CTRL.has(key)) return true;
  if (ctrl && e.shiftKey && BLOCKED_CTRL_SHIFT.has(key)) return true;
  return e.altKey && (key === 'arrowleft' || key === 'arrowright');
}

function closeMenus(doc) {
  for (const m of doc.querySelectorAll('.ctxmenu')) m.remove();
}

// Elements keep the prototypes of the window that made them when the conversation block moves
// into the real chat window, so these tests look at names, never at instanceof.
const isElement = node => node?.nodeType === 1;
function isTextField(el) {
  if (el.localName === 'textarea') return true;
  return el.localName === 'input' && el.type !== 'file' && el.type !== 'checkbox';
}

function guardDoc(doc) {
  const win = doc.defaultView;
  doc.addEventListener('contextmenu', e => {
    e.preventDefault();
    if (e.zopiruMenu) return; // the contact list opened its own menu
    closeMenus(doc);
    if (isElement(e.target) && isTextField(e.target)) fieldMenu(e.target, e.clientX, e.clientY);
  });
  doc.addEventListener('keydown', e => {
    if (blockedKey(e)) e.preventDefault();
    if (e.key === 'Escape') closeMenus(doc);
  }, true);
  // What the page draws as a button answers Enter and Space as a button does, unless its own
  // keys took them already.
  doc.addEventListener('keydown', e => {
    const el = e.target;
    if (e.defaultPrevented || (e.key !== 'Enter' && e.key !== ' ') || !isElement(el)) return;
    if (el.getAttribute('role') !== 'button' || el.localName === 'button') return;
    e.preventDefault();
    el.click();
  });
  win.addEventListener('wheel', e => {
    if (e.ctrlKey) e.preventDefault();
  }, { passive: false });
  doc.addEventListener('pointerdown', e => {
    if (!isElement(e.target) || !e.target.closest('.ctxmenu')) closeMenus(doc);
  }, true);
}

// Copy, falling back on the engine's copy command when the clipboard refuses the write.
// Answers whether the text reached the clipboard either way.
async function copyFieldText(field, text) {
  const doc = field.ownerDocument;
  try {
    await doc.defaultView.navigator.clipboard.writeText(text);
    return true;
  } catch {
    field.focus();
    return doc.execCommand('copy');
  }
}

function fieldInput(field) {
  field.dispatchEvent(new field.ownerDocument.defaultView.Event('input', { bubbles: true }));
}

async function pasteInto(field) {
  try {
    const text = await field.ownerDocument.defaultView.navigator.clipboard.readText();
    field.setRangeText(text, field.selectionStart, field.selectionEnd, 'end');
    fieldInput(field);
  } catch {
    toast('Pour coller, utilise <b>Ctrl+V</b>.');
  }
}

// A page menu at (x, y), kept 4 px inside the window. Items are [label, action, enabled = true],
// null for a separator; a click on an enabled line removes the menu, then runs its action.
function popupMenu(x, y, items, doc = document) {
  const win = doc.defaultView;
  closeMenus(doc);
  const menu = doc.createElement('div');
  menu.className = 'ctxmenu';
  menu.setAttribute('role', 'menu');
  for (const item of items) {
    if (!item) {
      menu.append(doc.createElement('hr'));
      continue;
    }
    const [label, run, enabled = true] = item;
    const line = doc.createElement('div');
    line.textContent = label;
    line.setAttribute('role', 'menuitem');
    if (!enabled) {
      line.className = 'dis';
      line.setAttribute('aria-disabled', 'true');
    }
    line.addEventListener('click', () => {
      menu.remove();
      run();
    });
    menu.append(line);
  }
  doc.body.append(menu);
  menu.style.left = Math.min(x, win.innerWidth - menu.offsetWidth - 4) + 'px';
  menu.style.top = Math.min(y, win.innerHeight - menu.offsetHeight - 4) + 'px';
  return menu;
}

// Keys through a list of menu lines: the arrows move the focus from line to line, round the
// ends, Enter or Space runs the focused one. Answers whether the key was one of those.
function menuLineKey(e, lines) {
  const at = lines.indexOf(e.target);
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    lines[(at + (e.key === 'ArrowDown' ? 1 : lines.length - 1)) % lines.length]?.focus();
  } else if ((e.key === 'Enter' || e.key === ' ') && at >= 0) {
    lines[at].click();
  } else {
    return false;
  }
  e.preventDefault();
  return true;
}

// A page menu opened from the keyboard: its first line takes the focus, and the focus goes back
// to `opener` when the menu closes by a key, or before a line's action runs (which may move it
// on, to a dialog or a field).
function focusMenu(menu, opener) {
  const lines = [...menu.querySelectorAll(':scope > div:not(.dis)')];
  for (const line of lines) line.tabIndex = -1;
  const back = () => {
    if (opener.isConnected) opener.focus();
  };
  menu.addEventListener('keydown', e => {
    if ((e.key === 'Enter' || e.key === ' ') && lines.includes(e.target)) back();
    if (menuLineKey(e, lines)) return;
    if (e.key === 'Escape' || e.key === 'Tab') {
      e.preventDefault();
      menu.remove();
      back();
    }
  });
  lines[0]?.focus();
}

// The text-field menu at (x, y).
function fieldMenu(field, x, y) {
  const doc = field.ownerDocument;
  let start = null, end = null;
  try {
    start = field.selectionStart;
    end = field.selectionEnd;
  } catch { /* fields without a selection API */ }
  const selected = start != null && start !== end;
  const locked = field.readOnly || field.disabled;
  // A password never leaves its field for the clipboard, where any program could read it.
  const secret = field.localName === 'input' && field.type === 'password';
  const selectedText = () => (selected ? field.value.slice(start, end) : '');
  // Every action starts from the field, as the menu had never been there.
  const onField = run => () => {
    closeMenus(doc);
    field.focus();
    run();
  };
  const menu = popupMenu(x, y, [
    ['Couper', onField(async () => {
      // Text that could not be copied anywhere stays where the user typed it.
      if (!await copyFieldText(field, selectedText())) return;
      field.setRangeText('', start, end, 'end');
      fieldInput(field);
    }), selected && !locked && !secret],
    ['Copier', onField(() => copyFieldText(field, selectedText())), selected && !secret],
    ['Coller', onField(() => pasteInto(field)), !locked],
    null,
    ['Tout sélectionner', onField(() => field.select())],
  ], doc);
  // Keeps the field's focus and selection while the menu is pressed.
  menu.addEventListener('mousedown', e => e.preventDefault());
}
