// The taskbar tray (clock and sound switch) and the rotating tips under the contact list.

const CLOCK_MS = 15000;
const TIP_MS = 9000;

function showClock() {
  document.getElementById('clock').textContent =
    new Date().toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit' });
}

function toggleSound() {
  soundOn = !soundOn;
  document.getElementById('mSound').classList.toggle('on', soundOn);
  document.getElementById('sndBtn').textContent = soundOn ? '🔊' : '🔇';
}

// The tips themselves belong with the contact list; without them the strip stays empty.
function startTips() {
  if (typeof TIPS === 'undefined' || !TIPS.length) return;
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
