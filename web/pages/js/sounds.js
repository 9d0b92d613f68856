// Sounds, synthesised with Web Audio. The engine allows audio only after a user gesture, so the
// context is made at the first pointer press; until then every sound is skipped.

let audioCtx = null;

function resumeAudio() {
  try {
    if (!audioCtx) audioCtx = new AudioContext();
    if (audioCtx.state === 'suspended') audioCtx.resume().catch(() => {});
  } catch { /* no audio on this machine: the page stays silent */ }
}

// One note: a 15 ms rise to the volume, then an exponential fall to silence at start + d.
function tone(f, s, d, wave = 'sine', v = 0.18) {
  const t = audioCtx.currentTime + s;
  const osc = audioCtx.createOscillator();
  const gain = audioCtx.createGain();
  osc.type = wave;
  osc.frequency.setValueAtTime(f, t);
  gain.gain.setValueAtTime(0, t);
  gain.gain.linearRampToValueAtTime(v, t + 0.015);
  gain.gain.exponentialRampToValueAtTime(0.001, t + d);
  osc.connect(gain).connect(audioCtx.destination);
  osc.start(t);
  osc.stop(t + d + 0.05);
}

// A falling sawtooth whose loudness a 26 Hz square wave rattles.
function buzz() {
  const t = audioCtx.currentTime;
  const osc = audioCtx.createOscillator();
  const gain = audioCtx.createGain();
  const lfo = audioCtx.createOscillator();
  const depth = audioCtx.createGain();
  osc.type = 'sawtooth';
  osc.frequency.setValueAtTime(95, t);
  osc.frequency.linearRampToValueAtTime(60, t + 0.7);
  gain.gain.setValueAtTime(0.12, t);
  lfo.type = 'square';
  lfo.frequency.setValueAtTime(26, t);
  depth.gain.setValueAtTime(0.12, t);
  lfo.connect(depth).connect(gain.gain);
  osc.connect(gain).connect(audioCtx.destination);
  for (const o of [osc, lfo]) {
    o.start(t);
    o.stop(t + 0.7);
  }
}

const SOUNDS = {
  online() {
    tone(523, 0, 0.2);
    tone(659, 0.1, 0.2);
    tone(988, 0.2, 0.35);
  },
  msg() {
    tone(1175, 0, 0.14, 'triangle');
    tone(880, 0.11, 0.3, 'triangle');
  },
  wink() {
    [784, 988, 1175, 1568, 1976].forEach((f, i) => tone(f, 0.07 * i, 0.25, 'sine', 0.12));
  },
  wizz: buzz,
};

// How long each sound lasts, in seconds. A sound asked for again while it still plays is not
// started twice: texts kept while the user was away arrive by the hundred, and as many copies of
// one sound at once would only be a burst of noise (and keep the page busy making them).
const SOUND_LENGTH = { online: 0.55, msg: 0.41, wink: 0.53, wizz: 0.7 };
const soundUntil = {};

function sound(name) {
  if (!soundOn || !audioCtx || !Object.hasOwn(SOUNDS, name)) return;
  const now = audioCtx.currentTime;
  if (now < (soundUntil[name] ?? -Infinity)) return;
  soundUntil[name] = now + SOUND_LENGTH[name];
  try {
    SOUNDS[name]();
  } catch { /* a sound that cannot play is skipped */ }
}
