// The message font dialog and the wink dialog. The chosen font, like imported winks, lives until
// the page is reloaded.

function fontDialogValue() {
  return { family: $('#fFamily').value, color: $('#fColor').value, bold: $('#fBold').checked, italic: $('#fItalic').checked };
}
function drawFontPreview() {
  $('#fPreview').style.cssText = fontCss(fontDialogValue());
}

// Each choice is shown in its own font, which costs a font lookup apiece: built on first use.
function fillFontFamilies() {
  const select = $('#fFamily');
  if (select.options.length) return;
  select.innerHTML = FONTS.map(f => `<option value="${esc(f)}" style="${esc(`font-family:'${f}'`)}">${esc(f)}</option>`).join('');
}

function openFont() {
  fillFontFamilies();
  $('#fFamily').value = me.font.family;
  $('#fColor').value = me.font.color;
  $('#fBold').checked = me.font.bold;
  $('#fItalic').checked = me.font.italic;
  drawFontPreview();
  showWin($('#wFont'));
}

function setupFontDialog() {
  const form = $('#wFont');
  form.addEventListener('input', drawFontPreview);
  form.addEventListener('change', drawFontPreview);
  $('#fOk').addEventListener('click', () => {
    me.font = fontDialogValue();
    $('#input').style.cssText = fontCss(me.font);
    hideWin(form);
  });
  $('#fCancel').addEventListener('click', () => hideWin(form));
}

// Winks imported from GIF files: { id: "perso<n>", name, gif }.
const myWinks = [];
let selWink = null;

const findWink = id => WINKS.find(w => w.id === id) || myWinks.find(w => w.id === id);

function winkButton(w) {
  const face = w.gif ? `<img src="${esc(w.gif)}" alt="">` : w.thumb();
  return `<button data-wk="${esc(w.id)}" title="${esc(w.name)}"${w === selWink ? ' class="sel"' : ''}>${face}</button>`;
}
function renderWinkGrids() {
  $('#wkGrid').innerHTML = WINKS.map(winkButton).join('');
  $('#wkMine').innerHTML = myWinks.length ? myWinks.map(winkButton).join('')
    : '<div class="dim">Importe un GIF pour créer le tien !</div>';
  $('#wkPlay').disabled = $('#wkSend').disabled = !selWink;
}

function openWinks() {
  renderWinkGrids();
  showWin($('#wWink'));
}

function previewWink(w) {
  const area = $('#wkPreview');
  area.querySelector('.ph')?.remove();
  playWink(w, area);
}
// The grids stay as they are under the pointer, so that a double click finds its button.
function chooseWink(w) {
  selWink = w;
  for (const b of $('#wWink').querySelectorAll('[data-wk]')) b.classList.toggle('sel', b.dataset.wk === w.id);
  $('#wkPlay').disabled = $('#wkSend').disabled = false;
  previewWink(w);
}

// "vacances.2024.gif" gives the wink "vacances.2024".
function winkNameOf(fileName) {
  const dot = fileName.lastIndexOf('.');
  return (dot > 0 ? fileName.slice(0, dot) : fileName).slice(0, 30);
}

function setupWinkDialog() {
  const dialog = $('#wWink');
  dialog.addEventListener('click', e => {
    const w = findWink(e.target.closest('[data-wk]')?.dataset.wk);
    if (w) chooseWink(w);
  });
  dialog.addEventListener('dblclick', e => {
    const w = findWink(e.target.closest('[data-wk]')?.dataset.wk);
    if (w) sendWink(w);
  });
  $('#wkPlay').addEventListener('click', () => selWink && previewWink(selWink));
  $('#wkSend').addEventListener('click', () => selWink && sendWink(selWink));
  $('#wkFile').addEventListener('change', e => {
    const file = e.target.files[0];
    if (!file) return;
    const w = { id: 'perso' + myWinks.length, name: winkNameOf(file.name), gif: URL.createObjectURL(file) };
    myWinks.push(w);
    renderWinkGrids();
    chooseWink(w);
    e.target.value = '';
  });
}
