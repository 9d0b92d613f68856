// HTTP plumbing of the REST interface: the error every handler may throw, bodies read within a
// size limit, JSON answers, and the cross-origin rules that let only the application's pages
// (and the loopback pages of the tests) call the server from a browser.

export const JSON_MAX = 256 * 1024;

// `extra`: more fields of the JSON answer; `headers`: more headers of it.
export class HttpError extends Error {
  constructor(status, message, extra = {}, headers = {}) {
    super(message);
    this.status = status;
    this.extra = extra;
    this.headers = headers;
  }
}

export function fail(status, message, extra, headers) {
  throw new HttpError(status, message, extra, headers);
}

export const TOO_LARGE = 'Requête trop grosse.';

// Reads at most `limit` bytes; a longer body is refused without being read to its end.
export function readBody(req, limit, tooLarge = TOO_LARGE) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (declared > limit) return reject(new HttpError(413, tooLarge));
    const chunks = [];
    let size = 0;
    req.on('data', chunk => {
      size += chunk.length;
      if (size > limit) {
        req.removeAllListeners('data');
        req.pause();
        reject(new HttpError(413, tooLarge));
      } else chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// Arrays and objects inside one another, the outermost counting as 1: no request of the page
// comes near it, and a parser that recurses would meet its end on a deep enough one.
export const JSON_DEPTH_MAX = 32;

// The deepest nesting of a JSON text, read without building it.
export function jsonDepth(text) {
  let depth = 0;
  let deepest = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '[' || c === '{') deepest = Math.max(deepest, ++depth);
    else if (c === ']' || c === '}') depth--;
  }
  return deepest;
}

export async function readJson(req) {
  const raw = await readBody(req, JSON_MAX);
  if (raw.length === 0) return {};
  const text = raw.toString('utf8');
  let value;
  try {
    if (jsonDepth(text) > JSON_DEPTH_MAX) throw new Error('too deep');
    value = JSON.parse(text);
  } catch {
    fail(400, 'Requête invalide : JSON attendu.');
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) fail(400, 'Requête invalide : objet JSON attendu.');
  return value;
}

export function sendJson(res, status, body, headers = {}) {
  const text = body === undefined ? '' : JSON.stringify(body);
  res.writeHead(status, {
    ...headers,
    ...(text ? { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) } : {}),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
  });
  res.end(text);
}

// The application's pages and loopback pages on any port (where the browser tests and a
// developer's page are served from).
export const DEFAULT_ORIGINS = [
  'zopiru://localhost',
  'http://zopiru.localhost',
  'http://127.0.0.1:*',
  'http://localhost:*',
  'http://[::1]:*',
];

// A pattern is an exact origin, or one that ends in ":*" for any port (or none) of that host.
export function originMatcher(patterns) {
  return origin => typeof origin === 'string' && patterns.some(pattern => {
    if (!pattern.endsWith(':*')) return origin === pattern;
    const base = pattern.slice(0, -2);
    return origin === base || (origin.startsWith(base + ':') && /^[0-9]{1,5}$/.test(origin.slice(base.length + 1)));
  });
}

export const CORS_PREFLIGHT = {
  'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE',
  'Access-Control-Allow-Headers': 'Authorization, Content-Type',
  'Access-Control-Max-Age': '600',
};
