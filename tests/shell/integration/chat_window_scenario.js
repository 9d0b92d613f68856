// Evaluated in the real program's main page once it has loaded. Without a server, it gives the
// page what a sign-in would (a profile and a contact list), then works the layouts through the
// page's own functions and asks the harness (command `test`) what the real windows look like,
// for screenshots, and to close a chat window as the window manager does. Any failure ends the
// run with code 1; with `measure`, the harness reads the memory with two conversations open.
(async () => {
  const test = (action, args = {}) => window.__SHELL_BRIDGE__.invoke('test', { action, ...args });
  const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
  // What the sign-in screen does not need starts after the page's first paint.
  while (document.getElementById('later')) await sleep(10);
  const check = (ok, what) => {
    if (!ok) throw new Error(what);
  };
  async function until(what, ready, ms = 15000) {
    const end = Date.now() + ms;
    for (;;) {
      const state = await test('state');
      if (ready(state.windows)) return state.windows;
      if (Date.now() > end) throw new Error(what + ': ' + JSON.stringify(state.windows));
      await sleep(25);
    }
  }
  const chats = windows => Object.keys(windows).filter(label => label.startsWith('chat-'));
  // Drawing settles, then the screen is taken.
  const shot = async name => {
    await sleep(600);
    await test('shot', { name });
  };

  // Left to settle, so that the figures are not those of a page still starting.
  const measure = async step => {
    if (!window.zopiruMeasure) return;
    await sleep(2000);
    await test('memory', { step });
  };

  try {
    await measure('start');
    // Signed in as "moi", with the list that the server would give.
    loggedIn = true;
    Object.assign(me, { username: 'moi', name: 'Moi', msg: 'Toujours là :)', status: 'online' });
    contacts = [
      { username: 'alice', display_name: 'Alice', personal_message: 'En vacances :)', status: 'online', avatar: 'preset:chat' },
      { username: 'bob', display_name: 'Bob', personal_message: '', status: 'busy', avatar: 'preset:foot' },
      { username: 'carol', display_name: 'Carol', personal_message: 'pas là', status: 'away', avatar: '' },
    ].map(u => toContact(u));
    for (const c of contacts) applyAv(c, c.id, c.avDesc);
    document.getElementById('loginView').hidden = true;
    document.getElementById('listmain').hidden = false;
    setLayout(layout);
    renderMe();
    renderContacts();
    const font = { family: 'Comic Sans MS', color: '#008000', bold: false, italic: false };
    add('alice', { kind: 'msg', who: 'them', text: 'Salut ! Tu viens ce soir ? :)', font });
    add('alice', { kind: 'msg', who: 'me', text: 'Oui (h)', font: me.font });
    add('bob', { kind: 'msg', who: 'them', text: 'On se voit demain ?', font });
    openChat('alice');
    openChat('bob');

    let w = await until('main at its configured size', ws => ws.main && ws.main.width === 1150 && ws.main.height === 760);
    check(chats(w).length === 0, 'no chat window in the unified layout');
    await shot('program-1-unified');
    await measure('unified');

    // Split: the conversation goes into a real window of its own; the list keeps the main one,
    // which the configured minimum keeps 360 px wide.
    setLayout('split');
    w = await until('split', ws => ws['chat-0'] && ws['chat-0'].title === 'Bob - Conversation' &&
      ws.main.width === 360 && ws.main.height === 680);
    check(w['chat-0'].width === 760 && w['chat-0'].height === 600, 'chat window size ' + JSON.stringify(w['chat-0']));
    const pop = chatPop.document;
    check(pop.body.dataset.zopiru === '1' && pop.getElementById('wChat') && !document.getElementById('wChat'),
      'the conversation window lives in the real window');
    check(pop.querySelectorAll('#ctabs .ctab').length === 2, 'both conversations in the real window');
    await test('place', { label: 'chat-0' });
    pop.querySelector('#ctabs .ctab[data-id="alice"]').click();
    await until('title follows the conversation', ws => ws['chat-0'].title === 'Alice - Conversation');
    await shot('program-2-split');
    if (window.zopiruMeasure) {
      await measure('split');
      await test('done');
      return;
    }

    // The window manager's close: the conversations come back to main, every chat window goes.
    await test('wm_close', { label: 'chat-0' });
    w = await until('chat window closed', ws => chats(ws).length === 0);
    check(chatPop === null && document.getElementById('wChat') !== null, 'the conversation window came back');
    check(tabs.length === 0 && current === null && layout === 'split', 'every conversation closed, still split');
    check(w.main.width === 360, 'main keeps its size');
    await shot('program-3-closed');

    // A new conversation opens a new window; the unified layout takes it back and grows main.
    openChat('carol');
    w = await until('a new chat window', ws => ws['chat-1'] && ws['chat-1'].title === 'Carol - Conversation');
    check(!w['chat-0'], 'chat-0 is not used again');
    setLayout('unified');
    w = await until('unified again', ws => chats(ws).length === 0 && ws.main.width === 1150 && ws.main.height === 760);
    check(document.querySelector('#wList .dock #chatPane') && tabs.join() === 'carol', 'docked beside the list');
    await shot('program-4-unified');
    await test('done');
  } catch (e) {
    await test('fail', { message: String(e && e.stack || e) });
  }
})();
