#!/usr/bin/env node
// An independent MLS peer (ts-mls, cipher suite 1) driven over stdin/stdout, for interoperability
// tests: one JSON object per line in, exactly one JSON answer per line out, in order:
// {"ok": result} or {"error": "text"}. A bad line gets an error answer and the peer goes on; it
// stops when stdin closes. Byte strings are standard padded base64; epochs are JSON numbers.
// PROTOCOL.md beside this file gives every command with an example line.
//
// Commands ("cmd"), their arguments, and what "ok" holds:
//   new_client     client, [padding, behind, ahead, epochs, handshake]   {signature_key}
//   key_package    client, [last_resort, grease]                        {key_package, ref}
//   create_group   client, [group]                                      {group, epoch}
//   commit         client, group, [add, remove, handshake, new_signature_key]
//                                                                       {commit, welcome, epoch}
//   propose_update client, group, [handshake]                           {proposal}
//   join           client, welcome                                      {group, epoch}
//   send           client, group, text | data, [skip]                   {message}
//   receive        client, message          {kind, group, epoch, ...}: application | commit | proposal
//   members        client, group                                        {epoch, own_index, members}
//   export         client, group, [label, context, length]
//                                  {epoch, epoch_authenticator, tree_hash, confirmed_transcript_hash, [secret]}
// Clients hold any number of groups, named by their group id; a message names its own group.
import { createInterface } from "node:readline";
import { Client, decodeKeyPackageBytes } from "./mls-client.mjs";

class ArgumentError extends Error {}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const utf8 = new TextDecoder("utf-8", { fatal: true });
const encodeText = new TextEncoder();
const b64 = (bytes) => Buffer.from(bytes).toString("base64");

function fromBase64(value, name) {
  if (typeof value !== "string" || !BASE64.test(value)) throw new ArgumentError(`${name} must be base64 text`);
  return new Uint8Array(Buffer.from(value, "base64"));
}

const present = (args, name) => args[name] !== undefined && args[name] !== null;

function string(args, name) {
  if (typeof args[name] !== "string" || args[name] === "") throw new ArgumentError(`missing argument: ${name}`);
  return args[name];
}

function bytes(args, name) {
  if (!present(args, name)) throw new ArgumentError(`missing argument: ${name}`);
  return fromBase64(args[name], name);
}

const optionalBytes = (args, name) => (present(args, name) ? fromBase64(args[name], name) : undefined);

function list(args, name) {
  if (!present(args, name)) return [];
  if (!Array.isArray(args[name])) throw new ArgumentError(`${name} must be an array`);
  return args[name];
}

function optionalBoolean(args, name) {
  if (!present(args, name)) return undefined;
  if (typeof args[name] !== "boolean") throw new ArgumentError(`${name} must be true or false`);
  return args[name];
}

function optionalHandshake(args) {
  if (!present(args, "handshake")) return undefined;
  if (args.handshake !== "private" && args.handshake !== "public") {
    throw new ArgumentError('handshake must be "private" or "public"');
  }
  return args.handshake;
}

function plaintext(args) {
  if (present(args, "text") === present(args, "data")) throw new ArgumentError("give exactly one of text and data");
  if (present(args, "data")) return bytes(args, "data");
  if (typeof args.text !== "string") throw new ArgumentError("text must be a string");
  return encodeText.encode(args.text);
}

const clients = new Map();

function client(args) {
  const name = string(args, "client");
  const found = clients.get(name);
  if (found === undefined) throw new ArgumentError(`no client named ${name}`);
  return found;
}

// Far beyond any receiver's window, yet short enough that a slip cannot stall the peer.
const MAX_SKIP = 100000;

const SETTINGS = ["padding", "behind", "ahead", "epochs", "handshake"];

const commands = {
  async new_client(args) {
    const name = string(args, "client");
    if (clients.has(name)) throw new ArgumentError(`client ${name} exists already`);
    const settings = Object.fromEntries(SETTINGS.filter((s) => present(args, s)).map((s) => [s, args[s]]));
    const created = await Client.create(name, settings);
    clients.set(name, created);
    return { signature_key: created.signatureKey };
  },

  async key_package(args) {
    const made = await client(args).keyPackage({
      lastResort: optionalBoolean(args, "last_resort"),
      grease: optionalBoolean(args, "grease"),
    });
    return { key_package: made.keyPackage, ref: made.ref };
  },

  async create_group(args) {
    const made = await client(args).createGroup(optionalBytes(args, "group"));
    return { group: made.groupId, epoch: made.epoch };
  },

  async commit(args) {
    const owner = client(args);
    const group = bytes(args, "group");
    const add = list(args, "add").map((kp, i) => decodeKeyPackageBytes(fromBase64(kp, `add[${i}]`)));
    const remove = list(args, "remove");
    for (const member of remove) {
      if (typeof member !== "string" && !Number.isSafeInteger(member)) {
        throw new ArgumentError("remove holds user names or leaf indices");
      }
    }
    const made = await owner.commit(group, {
      add,
      remove,
      handshake: optionalHandshake(args),
      newSignatureKey: optionalBoolean(args, "new_signature_key"),
    });
    return { commit: made.commit, welcome: made.welcome ?? null, epoch: made.epoch };
  },

  async propose_update(args) {
    const owner = client(args);
    const proposal = await owner.proposeUpdate(bytes(args, "group"), { handshake: optionalHandshake(args) });
    return { proposal };
  },

  async join(args) {
    const joined = await client(args).join(bytes(args, "welcome"));
    return { group: joined.groupId, epoch: joined.epoch };
  },

  async send(args) {
    const owner = client(args);
    const skip = present(args, "skip") ? args.skip : 0;
    if (!Number.isSafeInteger(skip) || skip < 0 || skip > MAX_SKIP) {
      throw new ArgumentError(`skip must be an integer from 0 to ${MAX_SKIP}`);
    }
    return { message: await owner.sendApplication(bytes(args, "group"), plaintext(args), skip) };
  },

  async receive(args) {
    const got = await client(args).receive(bytes(args, "message"));
    const answer = { kind: got.kind, group: got.groupId, epoch: got.epoch };
    if (got.kind === "application") {
      answer.data = got.data;
      answer.text = readableText(got.data);
    }
    if (got.kind === "proposal") answer.proposal = got.proposalType;
    return answer;
  },

  async members(args) {
    const found = client(args).members(bytes(args, "group"));
    return {
      epoch: found.epoch,
      own_index: found.ownIndex,
      members: found.members.map((m) => ({
        index: m.index,
        identity: m.identity,
        signature_key: m.signatureKey,
        encryption_key: m.encryptionKey,
      })),
    };
  },

  async export(args) {
    const owner = client(args);
    const group = bytes(args, "group");
    let exporter;
    if (present(args, "label")) {
      const length = present(args, "length") ? args.length : 32;
      if (!Number.isSafeInteger(length) || length < 1 || length > 255 * 32) {
        throw new ArgumentError("length must be an integer from 1 to 8160");
      }
      exporter = { label: string(args, "label"), context: optionalBytes(args, "context") ?? new Uint8Array(), length };
    }
    const info = await owner.epochInfo(group, exporter);
    const answer = {
      epoch: info.epoch,
      epoch_authenticator: info.epochAuthenticator,
      tree_hash: info.treeHash,
      confirmed_transcript_hash: info.confirmedTranscriptHash,
    };
    if (info.secret !== undefined) answer.secret = info.secret;
    return answer;
  },
};

function readableText(data) {
  try {
    return utf8.decode(data);
  } catch {
    return null;
  }
}

// Bytes leave as base64 and epochs (bigint) as plain numbers.
function toJson(value) {
  return JSON.stringify(value, (_key, v) => {
    if (v instanceof Uint8Array) return b64(v);
    if (typeof v === "bigint") return Number(v);
    return v;
  });
}

function describe(err) {
  if (err instanceof ArgumentError || err?.constructor === Error) return err.message;
  return `${err?.constructor?.name ?? "Error"}: ${err?.message ?? String(err)}`;
}

async function answer(line) {
  try {
    let request;
    try {
      request = JSON.parse(line);
    } catch (err) {
      throw new ArgumentError(`not JSON: ${err.message}`);
    }
    if (request === null || typeof request !== "object" || Array.isArray(request)) {
      throw new ArgumentError("a line must hold a JSON object");
    }
    const command = Object.hasOwn(commands, request.cmd) ? commands[request.cmd] : undefined;
    if (command === undefined) throw new ArgumentError(`unknown command: ${String(request.cmd)}`);
    return toJson({ ok: await command(request) });
  } catch (err) {
    return toJson({ error: describe(err) });
  }
}

// Lines are answered one after the other, in the order they came, even when a caller writes
// several before reading.
const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
let queue = Promise.resolve();
lines.on("line", (line) => {
  queue = queue.then(async () => {
    process.stdout.write(`${await answer(line)}\n`);
  });
});
