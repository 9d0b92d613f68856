#!/usr/bin/env node
// Test server of the Zopiru client: accounts, profiles and pictures, contacts, invitations and
// blocks, key packages, and the relay of end-to-end envelopes over one WebSocket per account.
// For the tests and for trying the program locally; not for the open Internet (plain HTTP).
//
//   node tests/server/server.mjs --port PORT [--data FILE] [--origin ORIGIN]... [--scrypt-n N]
//                                [--loose-rate-limits]
//
// --port 0 takes a free port. Once it listens, it prints one line "listening on PORT".
// --data FILE keeps the state in that JSON file (written after each change); without it the
// state lives in memory only. --origin (repeatable) replaces the origins whose pages may call
// it from a browser; a trailing ":*" stands for any port. By default: the application's own
// origin (zopiru://localhost, http://zopiru.localhost) and loopback pages on any port.
// --scrypt-n sets the cost of new password hashes (16384 by default; r = 8, p = 1).
// --loose-rate-limits multiplies every allowance of sign-ins, sign-ups and recoveries by 100.
// SIGTERM or SIGINT closes every socket with 1001 (going away), writes the state and ends.
//
// REST (JSON bodies; errors as { "error": French text }; a bearer token on all but three):
//   POST   /api/register                 username, password, recovery_phrase, display_name?
//   POST   /api/login                    username, password, code? → profile + token
//                                        (401 with two_factor: true when a code is needed)
//   POST   /api/recover                  username, recovery_phrase, new_password
//   GET    /api/me                       → profile (username, display_name, personal_message, avatar)
//   PUT    /api/me                       display_name | personal_message | avatar_preset
//   DELETE /api/me                       password, code
//   PUT    /api/me/avatar                raw PNG, JPEG, GIF or WebP bytes, 512 KiB at most
//   GET    /api/avatar/{user}?v=VERSION  the picture (the account itself and its contacts)
//   GET    /api/contacts                 → contacts, incoming, outgoing, blocked
//   POST   /api/contacts                 username → state "accepted" | "pending"
//   POST   /api/contacts/{user}/accept
//   DELETE /api/contacts/{user}          contact, or invitation either way
//   POST   /api/blocks/{user}, DELETE /api/blocks/{user}
//   GET    /api/keypackages              → count, last_resort
//   POST   /api/keypackages              key_packages, last_resort, replace
//   POST   /api/keypackages/{user}/claim → key_package (contacts only)
//   POST   /api/logout, POST /api/logout_all
//   GET    /api/2fa → enabled; POST /api/2fa/setup (password → qr_svg, secret),
//   POST   /api/2fa/confirm (code), POST /api/2fa/disable (password, code)
//   GET    /healthz                      → status "ok" (no token): for a supervisor
//
// WebSocket at /ws. In: auth {token, status} first, presence {status}, send {to, id, payload,
// ephemeral?}. Out: ready, error {error: "auth"}, replaced, presence {user, status},
// contact_request {from, display_name}, contact_accepted {user}, contact_removed {user},
// profile {user}, message {from, payload, queued}, keypackages_low, sent {id},
// send_error {id, error: not_contact | blocked | too_large | offline | queue_full | bad_request}.
import { parseArgs } from 'node:util';
import { DEFAULT_ORIGINS } from './lib/http.mjs';
import { startServer } from './lib/app.mjs';
import { HASH_COST } from './lib/secrets.mjs';

function options() {
  try {
    const { values } = parseArgs({
      options: {
        port: { type: 'string', default: '8787' },
        data: { type: 'string' },
        origin: { type: 'string', multiple: true },
        'scrypt-n': { type: 'string', default: String(HASH_COST.N) },
        'loose-rate-limits': { type: 'boolean', default: false },
      },
    });
    const port = Number(values.port);
    if (!/^[0-9]+$/.test(values.port) || port > 65535) throw new Error(`invalid port: ${values.port}`);
    const N = Number(values['scrypt-n']);
    // A power of two above 1, as scrypt needs, within the memory a hash may take.
    if (!/^[0-9]+$/.test(values['scrypt-n']) || N < 2 || N > 2 ** 20 || (N & (N - 1)) !== 0) throw new Error(`invalid scrypt cost: ${values['scrypt-n']}`);
    return {
      port,
      data: values.data ?? null,
      origins: values.origin ?? DEFAULT_ORIGINS,
      hashCost: { ...HASH_COST, N },
      looseRateLimits: values['loose-rate-limits'],
    };
  } catch (err) {
    console.error(`${err.message}\nusage: node server.mjs --port PORT [--data FILE] [--origin ORIGIN]... [--scrypt-n N] [--loose-rate-limits]`);
    process.exit(2);
  }
}

const server = await startServer(options());
console.log(`listening on ${server.port}`);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, async () => {
    await server.close();
    process.exit(0);
  });
}
