// What the server accepts from its users: identifiers, passwords, recovery phrases, profile
// texts and statuses. Each check answers the French text shown to the user, or null when the
// value passes.

export const PASSWORD_MIN = 10;
export const PASSWORD_MAX = 1024;
export const TEXT_MAX = 130; // pseudo and personal message, in characters
export const PHRASE_WORDS = 12;
export const STATUSES = ['online', 'busy', 'away', 'offline'];
export const RESERVED = ['admin', 'zopiru', 'support', 'moderateur', 'moderation', 'root', 'system', 'equipe'];
export const DESCRIPTOR_ID = /^[a-z0-9-]{1,32}$/;

export function isUsername(name) {
  return typeof name === 'string' && /^[a-z0-9_.]{3,20}$/.test(name) && !name.includes('..');
}

// Identifiers are typed by people: blanks around them and capitals are not part of the name.
export function normalizeUsername(value) {
  return typeof value === 'string' ? value.trim().toLowerCase() : '';
}

export function usernameProblem(name) {
  if (!isUsername(name)) return 'Identifiant invalide : 3 à 20 caractères parmi a-z, 0-9, _ et . (sans deux points de suite).';
  return null;
}

export function passwordProblem(password) {
  if (typeof password !== 'string' || password.length < PASSWORD_MIN) return `Mot de passe trop court : ${PASSWORD_MIN} caractères minimum.`;
  if (password.length > PASSWORD_MAX) return 'Mot de passe trop long.';
  return null;
}

// Lower case, words separated by single spaces: the phrase is checked as the words, not as
// the way they were typed.
export function normalizePhrase(value) {
  return typeof value === 'string' ? value.trim().toLowerCase().split(/\s+/).filter(Boolean).join(' ') : '';
}

export function phraseProblem(phrase) {
  const words = phrase ? phrase.split(' ') : [];
  if (words.length !== PHRASE_WORDS || !words.every(w => /^[a-z]{1,32}$/.test(w))) {
    return `La phrase de récupération doit compter ${PHRASE_WORDS} mots.`;
  }
  return null;
}

export function textProblem(value, label) {
  if (typeof value !== 'string') return `${label} : texte attendu.`;
  if ([...value].length > TEXT_MAX) return `${label} : ${TEXT_MAX} caractères maximum.`;
  if (/[\u0000-\u001f\u007f]/.test(value)) return `${label} : caractères de contrôle refusés.`;
  return null;
}

// The page counts any value it does not know as offline; the server does the same.
export function normalizeStatus(value) {
  return STATUSES.includes(value) ? value : 'offline';
}

export function isBase64(text) {
  return typeof text === 'string' && text.length > 0 && text.length % 4 === 0 &&
    /^[A-Za-z0-9+/]+={0,2}$/.test(text) && Buffer.from(text, 'base64').toString('base64') === text;
}
