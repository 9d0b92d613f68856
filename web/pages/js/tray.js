// The taskbar tray (clock and sound switch) and the rotating tips under the contact list.

const CLOCK_MS = 15000;
const TIP_MS = 9000;

// The French form, two digits each; written by hand because loading the engine's locale data
// would cost more than the rest of the start-up.
function showClock() {
  const now = new Date();
  const two = n => String(n).padStart(2, '0');
  document.getElementById('clock').textContent = two(now.getHours()) + ':' + two(now.getMinutes());
}

function toggleSound() {
  soundOn = !soundOn;
  document.getElementById('mSound').classList.toggle('on', soundOn);
  document.getElementById('sndBtn').textContent = soundOn ? '🔊' : '🔇';
}

function startTips() {
  let i = 0;
  const tip = document.getElementById('tip');
  tip.textContent = TIPS[0];
  setInterval(() => {
    i = (i + 1) % TIPS.length;
    tip.textContent = TIPS[i];
  }, TIP_MS);
}

function startTray() {
  showClock();
  setInterval(showClock, CLOCK_MS);
  document.getElementById('sndBtn').addEventListener('click', toggleSound);
  startTips();
}
