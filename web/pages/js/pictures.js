// Pictures: the server's picture descriptors and the contacts' pictures they name, the own
// picture dialog, and the local copy of the own picture that the sign-in screen shows.

const AVATAR_MAX = 512 * 1024;
const MY_AVATAR_KEY = 'zopiru.myavatar';
const AV_DESC = /^(preset|img):([a-z0-9-]{1,32})$/;
// Only an image of these kinds, inline, is ever kept or shown from storage.
const CACHED_IMAGE = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/]*={0,2}$/;

let pendingAvatar = null; // chosen before signing in, sent right after the next sign-in
let tempAvatar = null;    // what the open dialog shows

function parseAv(desc) {
  const m = AV_DESC.exec(desc == null ? '' : String(desc));
  if (!m) return null;
  return m[1] === 'preset' ? { type: 'preset', id: m[2] } : { type: 'img', ver: m[2] };
}

// An image is fetched once per version; anything that fails keeps the picture in use.
function applyAv(target, user, desc, onReady) {
  const av = parseAv(desc);
  if (!av) return;
  if (av.type === 'preset') {
    target.av = av;
    if (onReady) onReady();
    return;
  }
  if (target.av?.type === 'img' && target.av.ver === av.ver && target.av.url) return;
  Promise.resolve()
    .then(() => net.avatarUrl(user, av.ver))
    .then(url => {
      if (!url) return;
      target.av = { type: 'img', ver: av.ver, url };
      if (onReady) onReady();
    })
    .catch(() => {});
}

function refreshContactAv(c) {
  if (current === c.id) $('#themAvatar').innerHTML = avatar(c);
}

// The own picture dialog. The grid is drawn when the dialog opens and then only marked, so that
// a double click finds the button it started on.
function renderAvatarDialog() {
  const chosen = tempAvatar?.type === 'preset' ? tempAvatar.id : null;
  for (const b of $('#avGrid').children) b.classList.toggle('sel', b.dataset.av === chosen);
  $('#avPrev').innerHTML = avatarHTML(tempAvatar);
  $('#avPrevFrame').className = 'frame bigframe ' + statusOf(me.status);
}

function openAvatar() {
  tempAvatar = { ...me.avatar };
  $('#avGrid').innerHTML = AVATARS.map(a => `<button data-av="${a.id}" title="${a.name}">${a.svg()}</button>`).join('');
  renderAvatarDialog();
  showWin($('#wAvatar'));
}

function saveAvatarToServer(av) {
  if (av.type === 'preset') return net.api('PUT', '/api/me', { avatar_preset: av.id });
  if (av.file) return net.upload('/api/me/avatar', av.file);
  return Promise.resolve(null);
}

async function confirmAvatar() {
  const choice = tempAvatar;
  const fresh = choice.type === 'preset' || !!choice.file;
  if (!loggedIn) {
    if (fresh) pendingAvatar = choice;
  } else {
    try {
      await saveAvatarToServer(choice);
    } catch (err) {
      toast(esc(errorText(err)));
      return;
    }
  }
  me.avatar = choice.type === 'preset' ? { type: 'preset', id: choice.id } : { type: 'img', url: choice.url };
  renderMe();
  hideWin($('#wAvatar'));
  cacheMyAvatar(choice);
}

function setupAvatarDialog() {
  const grid = $('#avGrid');
  grid.addEventListener('click', e => {
    const id = e.target.closest('[data-av]')?.dataset.av;
    if (!id) return;
    tempAvatar = { type: 'preset', id };
    renderAvatarDialog();
  });
  grid.addEventListener('dblclick', e => {
    if (e.target.closest('[data-av]')) confirmAvatar();
  });
  $('#avFile').addEventListener('change', e => {
    const file = e.target.files[0];
    e.target.value = ''; // the same file can be chosen again
    if (!file) return;
    if (file.size > AVATAR_MAX) {
      toast('Image trop lourde : 512 Ko maximum.');
      return;
    }
    tempAvatar = { type: 'img', url: URL.createObjectURL(file), file };
    renderAvatarDialog();
  });
  $('#avOk').addEventListener('click', confirmAvatar);
  $('#avCancel').addEventListener('click', () => hideWin($('#wAvatar')));
}

// The local copy: a preset by its id, an image inline as a data: URL of at most AVATAR_MAX bytes.
// Every failure (storage full, fetch refused) only leaves the copy as it was.
function readAsDataUrl(blob) {
  return new Promise((ok, fail) => {
    const reader = new FileReader();
    reader.onload = () => ok(reader.result);
    reader.onerror = () => fail(reader.error);
    reader.readAsDataURL(blob);
  });
}
async function cacheMyAvatar(av) {
  try {
    if (av.type === 'preset') {
      localStorage.setItem(MY_AVATAR_KEY, JSON.stringify({ type: 'preset', id: av.id }));
      return;
    }
    const blob = av.file || await (await fetch(av.url)).blob();
    if (blob.size > AVATAR_MAX) return;
    const url = await readAsDataUrl(blob);
    if (typeof url === 'string' && CACHED_IMAGE.test(url)) localStorage.setItem(MY_AVATAR_KEY, JSON.stringify({ type: 'img', url }));
  } catch { /* the copy stays as it was */ }
}

function loadCachedAvatar() {
  let v;
  try {
    v = JSON.parse(localStorage.getItem(MY_AVATAR_KEY));
  } catch {
    return;
  }
  if (v?.type === 'preset' && presetById(v.id)) me.avatar = { type: 'preset', id: v.id };
  else if (v?.type === 'img' && typeof v.url === 'string' && CACHED_IMAGE.test(v.url)) me.avatar = { type: 'img', url: v.url };
}
