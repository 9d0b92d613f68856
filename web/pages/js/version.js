// The running program's version, as the About box and the update texts show it: the shell's
// answer when it gives one, else the version this page was built with.

let APP_VERSION = '@ZOPIRU_VERSION@';

function loadAppVersion() {
  const answer = native('app_version', {});
  if (!answer) return;
  Promise.resolve(answer).then(v => {
    if (typeof v === 'string' && v) APP_VERSION = v;
  }, () => {});
}
