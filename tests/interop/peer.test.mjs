// Self-test of the interop peer: clients inside one peer process that talk to each other only
// through the line protocol, the way the C++ tests drive it. The bytes are inspected with ts-mls's
// decoders where their form matters to the other side (padding, wire format, key packages).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { decodeMlsMessage } from "ts-mls";
import { decodeKeyPackage } from "ts-mls/keyPackage.js";

const PEER = fileURLToPath(new URL("./peer.mjs", import.meta.url));
const LAST_RESORT = 0x000a;
const GREASE = 0x0a0a;
const WIRE = { public: 1, private: 2, welcome: 3 };

const bytesOf = (b64) => new Uint8Array(Buffer.from(b64, "base64"));
const wireFormat = (b64) => Buffer.from(b64, "base64").readUInt16BE(2);
const ciphertextLength = (b64) => decodeMlsMessage(bytesOf(b64), 0)[0].privateMessage.ciphertext.length;

class Peer {
  constructor() {
    this.process = spawn(process.execPath, [PEER], { stdio: ["pipe", "pipe", "inherit"] });
    this.waiting = [];
    createInterface({ input: this.process.stdout }).on("line", (line) => this.waiting.shift()(JSON.parse(line)));
  }

  line(text) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.process.stdin.write(`${text}\n`);
    });
  }

  async ok(cmd, args = {}) {
    const answer = await this.line(JSON.stringify({ cmd, ...args }));
    if ("error" in answer) throw new Error(`${cmd} failed: ${answer.error}`);
    return answer.ok;
  }

  async error(cmd, args = {}) {
    const answer = await this.line(JSON.stringify({ cmd, ...args }));
    assert.ok("error" in answer, `${cmd} should fail, answered ${JSON.stringify(answer)}`);
    return answer.error;
  }

  async close() {
    this.process.stdin.end();
    const [code] = await once(this.process, "exit");
    assert.equal(code, 0);
  }
}

async function withPeer(body) {
  const peer = new Peer();
  try {
    await body(peer);
  } finally {
    await peer.close();
  }
}

// alice creates a group and adds bob from his key package; bob joins from the Welcome.
async function twoMembers(peer, { alice = {}, bob = {} } = {}) {
  await peer.ok("new_client", { client: "alice", ...alice });
  await peer.ok("new_client", { client: "bob", ...bob });
  const { key_package } = await peer.ok("key_package", { client: "bob" });
  const { group } = await peer.ok("create_group", { client: "alice" });
  const added = await peer.ok("commit", { client: "alice", group, add: [key_package] });
  const joined = await peer.ok("join", { client: "bob", welcome: added.welcome });
  assert.equal(joined.group, group);
  return { group, added };
}

async function send(peer, from, group, text) {
  return (await peer.ok("send", { client: from, group, text })).message;
}

async function exchange(peer, group, epoch) {
  for (const [from, to] of [["alice", "bob"], ["bob", "alice"]]) {
    const text = `${from} to ${to} in epoch ${epoch}`;
    const got = await peer.ok("receive", { client: to, message: await send(peer, from, group, text) });
    assert.deepEqual([got.kind, got.text, got.epoch], ["application", text, epoch]);
  }
}

async function sameEpoch(peer, group) {
  const args = { group, label: "compare", context: "AQI=" };
  const a = await peer.ok("export", { client: "alice", ...args });
  const b = await peer.ok("export", { client: "bob", ...args });
  assert.deepEqual(a, b);
  return a.epoch;
}

test("every bad line gets an error answer and the peer goes on", async () => {
  await withPeer(async (peer) => {
    await peer.ok("new_client", { client: "a" });
    const cases = [
      ["garbage", /not JSON/],
      ["", /not JSON/],
      ["[1]", /JSON object/],
      ['{"cmd":"fly"}', /unknown command: fly/],
      ['{"cmd":"__proto__"}', /unknown command/],
      ['{"cmd":"key_package"}', /missing argument: client/],
      ['{"cmd":"key_package","client":"nobody"}', /no client named nobody/],
      ['{"cmd":"new_client","client":"a"}', /exists already/],
      ['{"cmd":"new_client","client":"b","padding":-1}', /padding/],
      ['{"cmd":"new_client","client":"b","handshake":"loud"}', /handshake/],
      ['{"cmd":"join","client":"a","welcome":"not base64!"}', /base64/],
      ['{"cmd":"join","client":"a","welcome":"AAEAAw=="}', /decode/],
      ['{"cmd":"receive","client":"a","message":"AAAA"}', /decode/],
      ['{"cmd":"send","client":"a","group":"AAAA"}', /exactly one of text and data/],
      ['{"cmd":"send","client":"a","group":"AAAA","text":"hi"}', /no group/],
      ['{"cmd":"commit","client":"a","group":"AAAA","add":["AAAA"]}', /KeyPackage/],
    ];
    for (const [line, expected] of cases) {
      const answer = await peer.line(line);
      assert.match(answer.error ?? "", expected, `line ${JSON.stringify(line)}`);
    }
    assert.ok((await peer.ok("create_group", { client: "a" })).group);
  });
});

test("key packages are raw TLS KeyPackages with the user name, lifetime and marks asked for", async () => {
  await withPeer(async (peer) => {
    await peer.ok("new_client", { client: "bob" });
    const cases = [
      { args: {}, lastResort: false },
      { args: { last_resort: true, grease: true }, lastResort: true, grease: true },
      { args: { grease: false }, lastResort: false, grease: false },
    ];
    for (const { args, lastResort, grease } of cases) {
      const bytes = bytesOf((await peer.ok("key_package", { client: "bob", ...args })).key_package);
      const [kp, end] = decodeKeyPackage(bytes, 0);
      assert.equal(end, bytes.length, "no wrapping, no trailing bytes");
      assert.equal(kp.cipherSuite, "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519");
      assert.equal(Buffer.from(kp.leafNode.credential.identity).toString(), "bob");
      assert.equal(kp.leafNode.lifetime.notAfter - kp.leafNode.lifetime.notBefore, 7261200n);
      assert.equal(kp.extensions.some((e) => e.extensionType === LAST_RESORT), lastResort);
      assert.equal(kp.leafNode.capabilities.extensions.includes(LAST_RESORT), lastResort);
      if (grease !== undefined) assert.equal(kp.leafNode.capabilities.extensions.includes(GREASE), grease);
    }
  });
});

test("a Welcome joins in either form, and members and epoch secrets agree", async () => {
  await withPeer(async (peer) => {
    await peer.ok("new_client", { client: "alice" });
    await peer.ok("new_client", { client: "bob" });
    const forms = [
      ["MLSMessage", (welcome) => welcome],
      ["bare Welcome", (welcome) => Buffer.from(welcome, "base64").subarray(4).toString("base64")],
    ];
    for (const [i, [form, shape]] of forms.entries()) {
      const chosen = Buffer.from([0xa0, i]).toString("base64");
      const { key_package } = await peer.ok("key_package", { client: "bob" });
      const { group } = await peer.ok("create_group", { client: "alice", group: chosen });
      assert.equal(group, chosen);
      const { welcome, epoch } = await peer.ok("commit", { client: "alice", group, add: [key_package] });
      assert.equal(wireFormat(welcome), WIRE.welcome);
      assert.deepEqual(await peer.ok("join", { client: "bob", welcome: shape(welcome) }), { group, epoch }, form);
      const seen = await peer.ok("members", { client: "bob", group });
      assert.deepEqual(seen.members.map((m) => m.identity), ["alice", "bob"]);
      assert.equal(seen.own_index, 1);
      assert.deepEqual(seen.members, (await peer.ok("members", { client: "alice", group })).members);
      assert.equal(await sameEpoch(peer, group), 1);
      await exchange(peer, group, 1);
    }
  });
});

test("messages arrive out of order within the windows; replays and messages outside them are refused", async () => {
  await withPeer(async (peer) => {
    const { group } = await twoMembers(peer, { bob: { behind: 2, ahead: 3 } });
    const sent = [];
    for (let g = 0; g < 9; g++) sent.push(await send(peer, "alice", group, `g${g}`));
    const deliveries = [
      [3, "g3"],
      [0, null], // three generations skipped, two keys kept: g1 and g2
      [1, "g1"],
      [2, "g2"],
      [2, null], // replay
      [8, null], // four ahead of the next expected (g4)
      [7, "g7"],
      [8, "g8"],
      [7, null], // replay
    ];
    for (const [g, text] of deliveries) {
      const answer = await peer.line(JSON.stringify({ cmd: "receive", client: "bob", message: sent[g] }));
      if (text === null) assert.ok("error" in answer, `g${g} should be refused`);
      else assert.equal(answer.ok?.text, text, `g${g}: ${answer.error}`);
    }
    // Generations passed over by the sender count against the forward window too.
    const skipped = async (skip) => (await peer.ok("send", { client: "alice", group, text: `skip ${skip}`, skip })).message;
    assert.equal((await peer.ok("receive", { client: "bob", message: await skipped(3) })).text, "skip 3");
    assert.match(await peer.error("receive", { client: "bob", message: await skipped(4) }), /future/);
  });
});

test("an Update commit and a path commit move both sides to the next epochs", async () => {
  await withPeer(async (peer) => {
    const { group } = await twoMembers(peer);
    const keyOf = async (client) => (await peer.ok("members", { client, group })).members[0].encryption_key;
    const before = await keyOf("bob");

    // alice's Update, committed by reference by bob with a path.
    const { proposal } = await peer.ok("propose_update", { client: "alice", group });
    const told = await peer.ok("receive", { client: "bob", message: proposal });
    assert.deepEqual([told.kind, told.proposal, told.epoch], ["proposal", "update", 1]);
    const byBob = await peer.ok("commit", { client: "bob", group });
    assert.equal(byBob.welcome, null);
    assert.equal((await peer.ok("receive", { client: "alice", message: byBob.commit })).epoch, 2);
    assert.notEqual(await keyOf("alice"), before);
    assert.equal(await keyOf("alice"), await keyOf("bob"));
    assert.equal(await sameEpoch(peer, group), 2);
    await exchange(peer, group, 2);

    // An empty commit (path only) by alice, while a message of epoch 2 is still on its way.
    const late = await send(peer, "bob", group, "late");
    const byAlice = await peer.ok("commit", { client: "alice", group });
    assert.equal((await peer.ok("receive", { client: "bob", message: byAlice.commit })).epoch, 3);
    assert.equal(await sameEpoch(peer, group), 3);
    await exchange(peer, group, 3);
    assert.equal((await peer.ok("receive", { client: "alice", message: late })).text, "late");

    // A committer drops its own pending Update: its path replaces its leaf anyway.
    await peer.ok("propose_update", { client: "bob", group });
    const own = await peer.ok("commit", { client: "bob", group });
    assert.equal((await peer.ok("receive", { client: "alice", message: own.commit })).epoch, 4);
    assert.equal(await sameEpoch(peer, group), 4);
    await exchange(peer, group, 4);
  });
});

test("a path commit may bring the committer's leaf under a new signature key", async () => {
  await withPeer(async (peer) => {
    const { group } = await twoMembers(peer);
    const { key_package } = await peer.ok("key_package", { client: "bob" });
    assert.match(await peer.error("commit", { client: "alice", group, add: [key_package], new_signature_key: true }),
      /Removes or of nothing/);
    const keyOf = async (viewer) => (await peer.ok("members", { client: viewer, group })).members[0].signature_key;
    const before = await keyOf("bob");
    const renewed = await peer.ok("commit", { client: "alice", group, new_signature_key: true });
    // ts-mls, as bob, checks the commit against alice's old leaf and the path's leaf against
    // the new key; alice's texts are signed with the new one from then on.
    assert.equal((await peer.ok("receive", { client: "bob", message: renewed.commit })).epoch, 2);
    assert.notEqual(await keyOf("bob"), before);
    assert.equal(await keyOf("bob"), await keyOf("alice"));
    assert.equal(await sameEpoch(peer, group), 2);
    await exchange(peer, group, 2);
  });
});

test("a removed member leaves the group", async () => {
  await withPeer(async (peer) => {
    const { group } = await twoMembers(peer);
    const removal = await peer.ok("commit", { client: "alice", group, remove: ["bob"] });
    assert.equal((await peer.ok("receive", { client: "bob", message: removal.commit })).kind, "commit");
    assert.deepEqual((await peer.ok("members", { client: "alice", group })).members.map((m) => m.identity), ["alice"]);
    assert.match(await peer.error("send", { client: "bob", group, text: "still there?" }), /removed/);
    assert.match(await peer.error("commit", { client: "alice", group, remove: ["carol"] }), /no member named carol/);
  });
});

test("ciphertexts are padded to whole blocks of the client's size", async () => {
  await withPeer(async (peer) => {
    for (const block of [64, 100]) {
      const alice = `alice${block}`;
      await peer.ok("new_client", { client: alice, padding: block });
      const { group } = await peer.ok("create_group", { client: alice });
      for (const text of ["", "a", "x".repeat(47), "y".repeat(300)]) {
        const length = ciphertextLength((await peer.ok("send", { client: alice, group, text })).message);
        assert.equal(length % block, 0, `${text.length}-byte text, block ${block}: ${length}`);
      }
      assert.equal(ciphertextLength((await peer.ok("commit", { client: alice, group })).commit) % block, 0);
    }
    await peer.ok("new_client", { client: "bare", padding: 0 });
    const { group } = await peer.ok("create_group", { client: "bare" });
    const lengths = [];
    for (const text of ["a", "abcde"]) lengths.push(ciphertextLength((await peer.ok("send", { client: "bare", group, text })).message));
    assert.equal(lengths[1] - lengths[0], 4);
  });
});

test("handshakes leave as PublicMessage when the client or the command asks", async () => {
  await withPeer(async (peer) => {
    const { group, added } = await twoMembers(peer, { alice: { handshake: "public" } });
    assert.equal(wireFormat(added.commit), WIRE.public);
    const path = await peer.ok("commit", { client: "alice", group });
    assert.equal(wireFormat(path.commit), WIRE.public);
    assert.equal((await peer.ok("receive", { client: "bob", message: path.commit })).epoch, 2);
    const privately = await peer.ok("commit", { client: "alice", group, handshake: "private" });
    assert.equal(wireFormat(privately.commit), WIRE.private);
    const { proposal } = await peer.ok("propose_update", { client: "bob", group, handshake: "public" });
    assert.equal(wireFormat(proposal), WIRE.public);
    assert.equal((await peer.ok("receive", { client: "bob", message: privately.commit })).epoch, 3);
    await exchange(peer, group, 3);
  });
});

test("a last-resort key package serves several Welcomes, an ordinary one only the first", async () => {
  await withPeer(async (peer) => {
    await peer.ok("new_client", { client: "alice" });
    await peer.ok("new_client", { client: "bob" });
    const welcomeOn = async (keyPackage) => {
      const { group } = await peer.ok("create_group", { client: "alice" });
      return (await peer.ok("commit", { client: "alice", group, add: [keyPackage] })).welcome;
    };
    const lastResort = (await peer.ok("key_package", { client: "bob", last_resort: true })).key_package;
    const ordinary = (await peer.ok("key_package", { client: "bob" })).key_package;
    const [first, second] = [await welcomeOn(lastResort), await welcomeOn(lastResort)];
    await peer.ok("join", { client: "bob", welcome: first });
    await peer.ok("join", { client: "bob", welcome: second });
    const [third, fourth] = [await welcomeOn(ordinary), await welcomeOn(ordinary)];
    await peer.ok("join", { client: "bob", welcome: third });
    assert.match(await peer.error("join", { client: "bob", welcome: fourth }), /no key package of bob/);
  });
});
