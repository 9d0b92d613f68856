// One MLS identity held by the test peer, over ts-mls, cipher suite 1 only.
//
// A Client owns its Ed25519 signature key pair, the key packages it has handed out (public part
// and private keys, until a Welcome uses them; a last-resort one is kept for ever) and its groups,
// each kept as the latest ts-mls state. ts-mls states are immutable values: every operation here
// either replaces a group's state with the next one or, when it throws, leaves it exactly as it
// was, so a refused message or commit changes nothing and can be retried.
//
// Every method takes and returns raw bytes (Uint8Array); the line protocol (peer.mjs) does the
// base64. Epochs are bigint. Failures are thrown as Error (ts-mls's own classes pass through).
//
// Settings (per client, fixed at creation):
//   padding    block size: each PrivateMessage ciphertext (AEAD tag included) is padded with zero
//              bytes to a whole multiple of it; 0 = no padding
//   behind     sender-ratchet keys kept for messages that arrive late (out of order)
//   ahead      how many generations a sender ratchet may be moved forward for one message
//   epochs     past epochs whose secrets are kept to read late application messages
//   handshake  "private" (PrivateMessage) or "public" (PublicMessage) for commits and proposals
import {
  ciphersuites,
  createApplicationMessage,
  createCommit,
  createGroup,
  createProposal,
  decodeMlsMessage,
  emptyPskIndex,
  encodeMlsMessage,
  generateKeyPackageWithKey,
  getCiphersuiteFromName,
  getCiphersuiteImpl,
  joinGroup,
  mlsExporter,
  processMessage,
} from "ts-mls";
import { defaultClientConfig } from "ts-mls/clientConfig.js";
import { greaseCapabilities, defaultGreaseConfig } from "ts-mls/grease.js";
import { decodeKeyPackage, encodeKeyPackage, makeKeyPackageRef } from "ts-mls/keyPackage.js";
import { signLeafNodeCommit } from "ts-mls/leafNode.js";
import { ratchetUntil } from "ts-mls/secretTree.js";
import { decodeWelcome } from "ts-mls/welcome.js";

const SUITE = "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";
export const LAST_RESORT = 0x000a;
// Key-package lifetime of our own clients: from an hour ago to twelve weeks ahead.
const NOT_BEFORE_MARGIN = 3600n;
const NOT_AFTER_SPAN = 7257600n;

export const PROFILE = Object.freeze({
  padding: 64,
  behind: 1000,
  ahead: 5000,
  epochs: 5,
  handshake: "private",
});

let suitePromise;
function cipherSuite() {
  suitePromise ??= getCiphersuiteImpl(getCiphersuiteFromName(SUITE));
  return suitePromise;
}

const text = new TextEncoder();
const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const leafNodeIndex = (leafIndex) => 2 * leafIndex;

// Decodes the whole of `bytes` with a ts-mls decoder; trailing bytes are an error, so that an
// implementation under test that writes too much is caught rather than silently accepted.
function decodeAll(decoder, bytes, what) {
  let result;
  try {
    result = decoder(bytes, 0);
  } catch (err) {
    throw new Error(`cannot decode ${what}: ${err.message}`);
  }
  if (result === undefined) throw new Error(`cannot decode ${what}`);
  if (result[1] !== bytes.length) {
    throw new Error(`${bytes.length - result[1]} trailing byte(s) after ${what}`);
  }
  return result[0];
}

export function decodeKeyPackageBytes(bytes) {
  return decodeAll(decodeKeyPackage, bytes, "KeyPackage");
}

const mlsMessage = (content) => encodeMlsMessage({ version: "mls10", ...content });

function groupIdOf(message) {
  switch (message.wireformat) {
    case "mls_private_message":
      return message.privateMessage.groupId;
    case "mls_public_message":
      return message.publicMessage.content.groupId;
    default:
      throw new Error(`expected a PublicMessage or PrivateMessage, got ${message.wireformat}`);
  }
}

function validateSettings(settings) {
  for (const name of ["padding", "behind", "ahead", "epochs"]) {
    const value = settings[name];
    if (!Number.isSafeInteger(value) || value < 0) {
      throw new Error(`setting ${name} must be a non-negative integer`);
    }
  }
  if (settings.handshake !== "private" && settings.handshake !== "public") {
    throw new Error('setting handshake must be "private" or "public"');
  }
}

export class Client {
  static async create(name, overrides = {}) {
    const settings = { ...PROFILE, ...overrides };
    validateSettings(settings);
    const cs = await cipherSuite();
    return new Client(name, settings, await cs.signature.keygen(), cs);
  }

  constructor(name, settings, signatureKeys, cs) {
    this.name = name;
    this.settings = settings;
    this.signatureKeys = signatureKeys;
    this.cs = cs;
    this.credential = { credentialType: "basic", identity: text.encode(name) };
    // Padding is done by `padded`; ts-mls itself is told to add none.
    this.clientConfig = {
      ...defaultClientConfig,
      keyRetentionConfig: {
        retainKeysForGenerations: settings.behind,
        maximumForwardRatchetSteps: settings.ahead,
        retainKeysForEpochs: settings.epochs,
      },
      paddingConfig: { kind: "alwaysPad", paddingLength: 0 },
    };
    this.keyPackages = new Map(); // base64 KeyPackageRef -> { publicPackage, privatePackage, lastResort }
    this.groups = new Map(); // base64 group id -> ts-mls ClientState
    this.pendingUpdates = new Map(); // base64 group id -> leaf private key announced by our Update
  }

  get signatureKey() {
    return this.signatureKeys.publicKey;
  }

  // ts-mls's default lists (every suite it knows, basic and x509 credentials), plus the
  // last-resort extension type when asked. grease: undefined = ts-mls's own random choice (each
  // GREASE value with probability 0.1), true = every GREASE value, false = none.
  capabilities({ lastResort = false, grease } = {}) {
    const probability = grease === undefined ? defaultGreaseConfig.probabilityPerGreaseValue : grease ? 1 : 0;
    return greaseCapabilities(
      { probabilityPerGreaseValue: probability },
      {
        versions: ["mls10"],
        ciphersuites: Object.keys(ciphersuites),
        extensions: lastResort ? [LAST_RESORT] : [],
        proposals: [],
        credentials: ["basic", "x509"],
      },
    );
  }

  async generateKeyPackage(options = {}) {
    const now = BigInt(Math.floor(Date.now() / 1000));
    const lifetime = { notBefore: now - NOT_BEFORE_MARGIN, notAfter: now + NOT_AFTER_SPAN };
    const extensions = options.lastResort ? [{ extensionType: LAST_RESORT, extensionData: new Uint8Array() }] : [];
    return generateKeyPackageWithKey(
      this.credential,
      this.capabilities(options),
      lifetime,
      extensions,
      this.signatureKeys,
      this.cs,
    );
  }

  // Returns { keyPackage: raw TLS KeyPackage bytes, ref: its KeyPackageRef }.
  async keyPackage(options = {}) {
    const generated = await this.generateKeyPackage(options);
    const ref = await makeKeyPackageRef(generated.publicPackage, this.cs.hash);
    this.keyPackages.set(b64(ref), { ...generated, lastResort: Boolean(options.lastResort) });
    return { keyPackage: encodeKeyPackage(generated.publicPackage), ref };
  }

  group(groupId) {
    const state = this.groups.get(b64(groupId));
    if (state === undefined) throw new Error(`${this.name} has no group ${b64(groupId)}`);
    return state;
  }

  // The configuration of a state may have been swapped for one pass of `padded`; what is kept
  // always carries the client's own.
  keep(state) {
    this.groups.set(b64(state.groupContext.groupId), { ...state, clientConfig: this.clientConfig });
    return state;
  }

  async createGroup(groupId) {
    const id = groupId ?? this.cs.rng.randomBytes(16);
    if (this.groups.has(b64(id))) throw new Error(`${this.name} already has group ${b64(id)}`);
    const own = await this.generateKeyPackage();
    const state = await createGroup(id, own.publicPackage, own.privatePackage, [], this.cs, this.clientConfig);
    this.keep(state);
    return { groupId: id, epoch: state.groupContext.epoch };
  }

  // ts-mls pads either by a fixed count or up to a fixed length, never to a multiple of a block.
  // So the message is built once without padding to learn its size, then again from the same
  // immutable state with the padding that rounds its ciphertext up; no size depends on the fresh
  // randomness of either build, and the first one never leaves this function.
  async padded(state, build, ciphertextOf) {
    const block = this.settings.padding;
    const withPadding = (length) => ({
      ...state,
      clientConfig: { ...state.clientConfig, paddingConfig: { kind: "alwaysPad", paddingLength: length } },
    });
    if (block === 0) return build(state);
    const bare = ciphertextOf(await build(withPadding(0))).length;
    const result = await build(withPadding((block - (bare % block)) % block));
    if (ciphertextOf(result).length % block !== 0) throw new Error("padding did not round the ciphertext up");
    return result;
  }

  publicHandshake(override) {
    const choice = override ?? this.settings.handshake;
    if (choice !== "private" && choice !== "public") throw new Error('handshake must be "private" or "public"');
    return choice === "public";
  }

  // skip: generations of our application ratchet passed over first, as if that many messages
  // had been sent and lost, so that a receiver's forward window can be tried cheaply.
  async sendApplication(groupId, plaintext, skip = 0) {
    const state = await this.skipGenerations(this.group(groupId), skip);
    const result = await this.padded(
      state,
      (s) => createApplicationMessage(s, plaintext, this.cs),
      (r) => r.privateMessage.ciphertext,
    );
    this.keep(result.newState);
    return mlsMessage({ wireformat: "mls_private_message", privateMessage: result.privateMessage });
  }

  async skipGenerations(state, count) {
    if (count === 0) return state;
    const index = leafNodeIndex(state.privatePath.leafIndex);
    const node = state.secretTree[index];
    const noneKept = { retainKeysForGenerations: 0, maximumForwardRatchetSteps: count };
    const [application] = await ratchetUntil(node.application, node.application.generation + count, noneKept, this.cs.kdf);
    const secretTree = state.secretTree.slice();
    secretTree[index] = { ...node, application };
    return { ...state, secretTree };
  }

  leafIndexOf(state, member) {
    if (typeof member === "number") return member;
    const wanted = text.encode(member);
    const index = state.ratchetTree.findIndex(
      (node) => node?.nodeType === "leaf" && Buffer.from(node.leaf.credential.identity ?? []).equals(wanted),
    );
    if (index < 0) throw new Error(`no member named ${member}`);
    return index / 2;
  }

  // A commit of the proposals received so far (by reference) plus the given Adds and Removes
  // (by value). ts-mls adds a path when there is no proposal at all or an Update or Remove among
  // them. The committer moves to the new epoch at once. `newSignatureKey`: the path's leaf
  // carries a fresh signature key, which signs everything this client sends in the group after.
  async commit(groupId, { add = [], remove = [], handshake, newSignatureKey = false } = {}) {
    let state = this.withoutOwnUpdates(this.group(groupId));
    let cs = this.cs;
    let renewed;
    if (newSignatureKey) {
      // Only a path brings the new leaf, and only Removes, or no proposal at all, are sure to
      // make ts-mls add one.
      if (add.length > 0 || Object.keys(state.unappliedProposals).length > 0) {
        throw new Error("a new signature key needs a commit of Removes or of nothing");
      }
      ({ state, cs, renewed } = await this.withNewSignatureKey(state));
    }
    const extraProposals = [
      ...add.map((keyPackage) => ({ proposalType: "add", add: { keyPackage } })),
      ...remove.map((member) => ({ proposalType: "remove", remove: { removed: this.leafIndexOf(state, member) } })),
    ];
    const wireAsPublicMessage = this.publicHandshake(handshake);
    const build = (s) =>
      createCommit({ state: s, cipherSuite: cs }, { extraProposals, ratchetTreeExtension: true, wireAsPublicMessage });
    const result = wireAsPublicMessage
      ? await build(state)
      : await this.padded(state, build, (r) => r.commit.privateMessage.ciphertext);
    this.pendingUpdates.delete(b64(groupId));
    this.keep(renewed === undefined ? result.newState : { ...result.newState, signaturePrivateKey: renewed });
    return {
      commit: encodeMlsMessage(result.commit),
      welcome: result.welcome && mlsMessage({ wireformat: "mls_welcome", welcome: result.welcome }),
      epoch: result.newState.groupContext.epoch,
    };
  }

  // What a commit needs to bring our leaf under a fresh signature key: ts-mls builds the path's
  // leaf from the one in the tree and signs it and the commit with the one key of the state,
  // while the leaf must be signed with the new key and the commit, which the others check
  // against the leaf they hold, with the old one. So the tree names the new key, and the cipher
  // suite's signer takes the new private key for a leaf node only (its signed content starts
  // with the label's length, one byte, and the label).
  async withNewSignatureKey(state) {
    const fresh = await this.cs.signature.keygen();
    const index = leafNodeIndex(state.privatePath.leafIndex);
    const ratchetTree = state.ratchetTree.slice();
    const node = ratchetTree[index];
    ratchetTree[index] = { ...node, leaf: { ...node.leaf, signaturePublicKey: fresh.publicKey } };
    const label = text.encode("MLS 1.0 LeafNodeTBS");
    const prefix = Uint8Array.of(label.length, ...label);
    const isLeafNode = (message) => Buffer.from(message.subarray(0, prefix.length)).equals(prefix);
    const signature = {
      ...this.cs.signature,
      sign: (key, message) => this.cs.signature.sign(isLeafNode(message) ? fresh.signKey : key, message),
    };
    return { state: { ...state, ratchetTree }, cs: { ...this.cs, signature }, renewed: fresh.signKey };
  }

  // A committer may not carry its own Update (its path replaces its leaf anyway), but ts-mls keeps
  // the Update it sent among the proposals it would commit.
  withoutOwnUpdates(state) {
    const own = state.privatePath.leafIndex;
    const kept = Object.entries(state.unappliedProposals).filter(
      ([, p]) => !(p.proposal.proposalType === "update" && p.senderLeafIndex === own),
    );
    return { ...state, unappliedProposals: Object.fromEntries(kept) };
  }

  // An Update proposal replacing our leaf's encryption key (ts-mls has no call for it).
  async proposeUpdate(groupId, { handshake } = {}) {
    const state = this.group(groupId);
    const leafIndex = state.privatePath.leafIndex;
    const leaf = state.ratchetTree[leafNodeIndex(leafIndex)].leaf;
    const keys = await this.cs.hpke.deriveKeyPair(this.cs.rng.randomBytes(32));
    const leafNode = await signLeafNodeCommit(
      {
        leafNodeSource: "update",
        hpkePublicKey: await this.cs.hpke.exportPublicKey(keys.publicKey),
        signaturePublicKey: leaf.signaturePublicKey,
        credential: leaf.credential,
        capabilities: leaf.capabilities,
        extensions: leaf.extensions,
        groupId: state.groupContext.groupId,
        leafIndex,
      },
      state.signaturePrivateKey,
      this.cs.signature,
    );
    const proposal = { proposalType: "update", update: { leafNode } };
    const publicMessage = this.publicHandshake(handshake);
    const build = (s) => createProposal(s, publicMessage, proposal, this.cs);
    const result = publicMessage
      ? await build(state)
      : await this.padded(state, build, (r) => r.message.privateMessage.ciphertext);
    this.pendingUpdates.set(b64(groupId), await this.cs.hpke.exportPrivateKey(keys.privateKey));
    this.keep(result.newState);
    return encodeMlsMessage(result.message);
  }

  // Joins from an MLSMessage holding a Welcome, or from a bare Welcome. The key package it names
  // must be one of ours; an ordinary one is used up, a last-resort one stays.
  async join(bytes) {
    const welcome = this.decodeWelcome(bytes);
    const candidates = welcome.secrets.map((s) => b64(s.newMember));
    const ref = candidates.find((r) => this.keyPackages.has(r));
    if (ref === undefined) throw new Error(`no key package of ${this.name} is named by this Welcome`);
    const { publicPackage, privatePackage, lastResort } = this.keyPackages.get(ref);
    const state = await joinGroup(welcome, publicPackage, privatePackage, emptyPskIndex, this.cs, undefined, undefined, this.clientConfig);
    if (this.groups.has(b64(state.groupContext.groupId))) {
      throw new Error(`${this.name} already has group ${b64(state.groupContext.groupId)}`);
    }
    if (!lastResort) this.keyPackages.delete(ref);
    this.keep(state);
    return { groupId: state.groupContext.groupId, epoch: state.groupContext.epoch };
  }

  decodeWelcome(bytes) {
    let message;
    try {
      message = decodeAll(decodeMlsMessage, bytes, "MLSMessage");
    } catch {
      return decodeAll(decodeWelcome, bytes, "Welcome");
    }
    if (message.wireformat !== "mls_welcome") throw new Error(`expected a Welcome, got ${message.wireformat}`);
    return message.welcome;
  }

  // Processes one PublicMessage or PrivateMessage of one of our groups.
  // Returns { kind: "application", groupId, epoch, data } | { kind: "commit", groupId, epoch }
  //       | { kind: "proposal", groupId, epoch, proposalType }.
  async receive(bytes) {
    const message = decodeAll(decodeMlsMessage, bytes, "MLSMessage");
    const groupId = groupIdOf(message);
    const key = b64(groupId);
    const state = await this.withOwnUpdateKeyIfCommitted(this.group(groupId), message);
    let proposalType;
    const note = (incoming) => {
      if (incoming.kind === "proposal") proposalType = incoming.proposal.proposal.proposalType;
      return "accept";
    };
    const result = await processMessage(message, state, emptyPskIndex, note, this.cs);
    this.keep(result.newState);
    const epoch = result.newState.groupContext.epoch;
    if (result.kind === "applicationMessage") return { kind: "application", groupId, epoch, data: result.message };
    if (proposalType !== undefined) return { kind: "proposal", groupId, epoch, proposalType };
    this.pendingUpdates.delete(key);
    return { kind: "commit", groupId, epoch };
  }

  // A commit that applies our own Update encrypts its path to the leaf key that Update announced,
  // which ts-mls never stored. A first pass, refused before any path is read, tells whether this
  // commit applies it; if so the real pass starts from a state that holds that key.
  async withOwnUpdateKeyIfCommitted(state, message) {
    const newKey = this.pendingUpdates.get(b64(state.groupContext.groupId));
    if (newKey === undefined) return state;
    const own = state.privatePath.leafIndex;
    let applied = false;
    const peek = (incoming) => {
      if (incoming.kind === "commit") {
        applied = incoming.proposals.some((p) => p.proposal.proposalType === "update" && p.senderLeafIndex === own);
      }
      return "reject";
    };
    await processMessage(message, state, emptyPskIndex, peek, this.cs).catch(() => {});
    if (!applied) return state;
    const privateKeys = { ...state.privatePath.privateKeys, [leafNodeIndex(own)]: newKey };
    return { ...state, privatePath: { ...state.privatePath, privateKeys } };
  }

  members(groupId) {
    const state = this.group(groupId);
    const members = [];
    state.ratchetTree.forEach((node, index) => {
      if (node?.nodeType !== "leaf") return;
      const { credential, signaturePublicKey, hpkePublicKey } = node.leaf;
      members.push({
        index: index / 2,
        identity: credential.credentialType === "basic" ? Buffer.from(credential.identity).toString("utf8") : null,
        signatureKey: signaturePublicKey,
        encryptionKey: hpkePublicKey,
      });
    });
    return { epoch: state.groupContext.epoch, ownIndex: state.privatePath.leafIndex, members };
  }

  // What both ends of a group must agree on in an epoch, and optionally an exported secret.
  async epochInfo(groupId, exporter) {
    const state = this.group(groupId);
    const info = {
      epoch: state.groupContext.epoch,
      epochAuthenticator: state.keySchedule.epochAuthenticator,
      treeHash: state.groupContext.treeHash,
      confirmedTranscriptHash: state.groupContext.confirmedTranscriptHash,
    };
    if (exporter !== undefined) {
      const { label, context, length } = exporter;
      info.secret = await mlsExporter(state.keySchedule.exporterSecret, label, context, length, this.cs);
    }
    return info;
  }
}
