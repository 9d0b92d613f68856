// The server as one object: the REST routes, the WebSocket hub and the store behind both,
// listening on one HTTP port. `now` is the clock of sessions, one-time codes and rate limits;
// `hashCost` the scrypt parameters of new hashes (tests make them cheaper); `looseRateLimits`
// multiplies every rate allowance by 100 (for tests and trials that sign in many times from one
// address).
import { createServer } from 'node:http';
import { CORS_PREFLIGHT, DEFAULT_ORIGINS, HttpError, originMatcher, readJson, sendJson } from './http.mjs';
import { Hub } from './hub.mjs';
import { Rates } from './rates.mjs';
import { HASH_COST } from './secrets.mjs';
import { Store } from './store.mjs';
import account from './routes/account.mjs';
import contacts from './routes/contacts.mjs';
import health from './routes/health.mjs';
import keypackages from './routes/keypackages.mjs';
import profile from './routes/profile.mjs';

const UNAUTHORIZED = 'Session expirée ou invalide : reconnecte-toi.';

// [method, path with :name segments, options, handler] → matchable routes.
function compile(table) {
  return table.map(([method, path, options, handler]) => {
    const names = [];
    const source = path.replace(/:([a-z]+)/g, (_, name) => {
      names.push(name);
      return '([^/]+)';
    });
    return { method, regex: new RegExp(`^${source}$`), names, auth: options.auth !== false, handler };
  });
}

const ROUTES = compile([...account, ...profile, ...contacts, ...keypackages, ...health]);

function decode(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    return null; // no account has such a name
  }
}

function bearer(req) {
  const match = /^Bearer ([^\s]+)$/.exec(req.headers.authorization ?? '');
  return match ? match[1] : null;
}

export async function startServer({
  port = 0, host = '127.0.0.1', data = null, origins = DEFAULT_ORIGINS, now = Date.now, hashCost = HASH_COST, looseRateLimits = false,
} = {}) {
  const store = new Store({ file: data, now });
  const rates = new Rates({ now, loose: looseRateLimits });
  const allowOrigin = originMatcher(origins);
  const hub = new Hub(store, { allowOrigin });

  async function handle(req, res) {
    const origin = req.headers.origin;
    const headers = { Vary: 'Origin' };
    if (origin !== undefined) {
      if (!allowOrigin(origin)) return sendJson(res, 403, { error: 'Origine refusée.' }, headers);
      headers['Access-Control-Allow-Origin'] = origin;
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...headers, ...CORS_PREFLIGHT });
      return res.end();
    }
    const url = new URL(req.url, 'http://server');
    const candidates = ROUTES.map(route => [route, route.regex.exec(url.pathname)]).filter(([, m]) => m);
    if (candidates.length === 0) return sendJson(res, 404, { error: 'Introuvable.' }, headers);
    const found = candidates.find(([route]) => route.method === req.method);
    if (!found) {
      const allow = candidates.map(([route]) => route.method).join(', ');
      return sendJson(res, 405, { error: 'Méthode non permise.' }, { ...headers, Allow: allow });
    }
    const [route, match] = found;
    const c = {
      req, res, store, hub, rates, headers, hashCost, status: 200,
      address: req.socket.remoteAddress,
      query: url.searchParams,
      params: Object.fromEntries(route.names.map((name, i) => [name, decode(match[i + 1])])),
      json: () => readJson(req),
    };
    try {
      if (route.auth) {
        const session = store.session(bearer(req));
        if (!session) throw new HttpError(401, UNAUTHORIZED);
        c.user = session.user;
        c.digest = session.digest;
      }
      const body = await route.handler(c);
      if (res.headersSent) return;
      if (body === undefined) sendJson(res, 204, undefined, headers);
      else sendJson(res, c.status, body, headers);
    } catch (err) {
      if (res.headersSent) return res.destroy();
      if (!(err instanceof HttpError)) {
        console.error(`${req.method} ${url.pathname}: ${err.stack ?? err}`);
        return sendJson(res, 500, { error: 'Erreur interne du serveur.' }, headers);
      }
      // A body refused as too large is left unread: the connection ends with the answer.
      const extra = err.status === 413 ? { Connection: 'close' } : {};
      sendJson(res, err.status, { error: err.message, ...err.extra }, { ...headers, ...extra, ...err.headers });
    }
  }

  const server = createServer((req, res) => {
    handle(req, res).catch(err => {
      console.error(`${req.method} ${req.url}: ${err.stack ?? err}`);
      res.destroy();
    });
  });
  server.on('upgrade', (req, socket, head) => hub.upgrade(req, socket, head));
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });

  return {
    port: server.address().port,
    store,
    hub,
    async close() {
      await hub.close();
      server.closeAllConnections();
      await new Promise(resolve => server.close(resolve));
      store.flush();
    },
  };
}
