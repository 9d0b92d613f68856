// Brakes on guessing: sign-in, sign-up and recovery counted per account and per address. Each
// rule counts events in a fixed window that opens with its first event; past the rule's
// allowance, requests are refused (429, with Retry-After) until the window ends. Failures are
// counted where a guess is the risk; sign-ups whole, since each one costs two password hashes.
// A person who mistypes stays far inside every allowance.
import { fail } from './http.mjs';

const MINUTE = 60_000;

export const RULES = {
  // Wrong passwords for one account, from anywhere: an online guess at one password.
  signInAccount: { allowance: 10, window: 15 * MINUTE },
  // Wrong passwords from one address, over all accounts: a guess at many accounts' passwords.
  signInAddress: { allowance: 30, window: 15 * MINUTE },
  // Accounts made from one address.
  signUpAddress: { allowance: 20, window: 60 * MINUTE },
  // Wrong recovery phrases, per account and per address.
  recoveryAccount: { allowance: 5, window: 60 * MINUTE },
  recoveryAddress: { allowance: 20, window: 60 * MINUTE },
};

export const TOO_MANY = 'Trop de tentatives : réessaie dans quelques minutes.';

// Loose limits (for tests and trials that sign in many times from one address) multiply every
// allowance by this.
export const LOOSE = 100;

export class Rates {
  constructor({ now, loose = false }) {
    this.now = now;
    this.factor = loose ? LOOSE : 1;
    this.windows = new Map(); // "rule key" → { start, count }
  }

  // The open window of a rule for a key, or null.
  window(rule, key) {
    const entry = this.windows.get(`${rule} ${key}`);
    return entry && this.now() < entry.start + RULES[rule].window ? entry : null;
  }

  // Refuses the request when any [rule, key] has used up its allowance.
  check(...pairs) {
    let until = 0;
    for (const [rule, key] of pairs) {
      const entry = this.window(rule, key);
      if (entry && entry.count >= RULES[rule].allowance * this.factor) until = Math.max(until, entry.start + RULES[rule].window);
    }
    if (until) fail(429, TOO_MANY, {}, { 'Retry-After': String(Math.ceil((until - this.now()) / 1000)) });
  }

  count(...pairs) {
    if (this.windows.size > 10_000) this.forgetEnded();
    for (const [rule, key] of pairs) {
      const entry = this.window(rule, key);
      if (entry) entry.count++;
      else this.windows.set(`${rule} ${key}`, { start: this.now(), count: 1 });
    }
  }

  forgetEnded() {
    for (const [name, entry] of this.windows) {
      if (this.now() >= entry.start + RULES[name.split(' ')[0]].window) this.windows.delete(name);
    }
  }
}
