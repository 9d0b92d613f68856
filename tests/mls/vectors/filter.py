#!/usr/bin/env python3
"""Copies the interoperability vectors the tests run into data/, keeping only the cases of
cipher suite 1 (kinds without a suite are kept whole), and writes the fuzzers' seed corpora:
MLSMessages into ../fuzz/seeds/, the passive clients' Welcomes into ../fuzz/seeds-welcome/
and the Commits their PublicMessages carry into ../fuzz/seeds-commit/.

    tests/mls/vectors/filter.py SOURCE_DIR
"""
import json
import pathlib
import sys

SUITE = 1
KINDS = [
    "crypto-basics", "deserialization", "key-schedule", "message-protection", "messages",
    "psk_secret", "secret-tree", "transcript-hashes", "tree-math",
    "welcome", "passive-client-welcome", "passive-client-handling-commit",
    "tree-operations", "tree-validation", "treekem",
]
# Fields that hold an encoded MLSMessage, by kind.
MESSAGE_FIELDS = {
    "messages": ["mls_welcome", "mls_group_info", "mls_key_package",
                 "public_message_application", "public_message_proposal",
                 "public_message_commit", "private_message"],
    "message-protection": ["proposal_pub", "proposal_priv", "commit_pub", "commit_priv",
                           "application_priv"],
}
SEEDS_PER_FIELD = 2
PASSIVE = ["passive-client-welcome", "passive-client-handling-commit"]
# What follows the Commit in a member's PublicMessage: signature<V> (64 bytes), then the
# confirmation and membership tags (opaque<V> of 32 bytes each).
PUBLIC_COMMIT_TAIL = (2 + 64) + (1 + 32) + (1 + 32)


def varint(b, i):
    """A size header at b[i]: the size and the index after the header."""
    prefix = b[i] >> 6
    width = 1 << prefix
    n = b[i] & 0x3F
    for k in range(1, width):
        n = n << 8 | b[i + k]
    return n, i + width


def public_commit(message):
    """The Commit inside an MLSMessage holding a member's PublicMessage of a commit, or None."""
    b = bytes.fromhex(message)
    if b[2:4] != b"\x00\x01":
        return None
    n, i = varint(b, 4)  # group_id
    i += n + 8  # epoch
    if b[i] != 1:  # a member sender
        return None
    i += 1 + 4
    n, i = varint(b, i)  # authenticated_data
    i += n
    if b[i] != 3:  # commit content
        return None
    return b[i + 1:len(b) - PUBLIC_COMMIT_TAIL]


def write_seed(path, content, written):
    """Writes `content` unless an earlier seed holds the same bytes: many cases share their
    Welcome and first Commit, and copies only slow the fuzzer's first pass."""
    if content not in written:
        written.add(content)
        path.write_bytes(content)


def passive_seeds(kind, cases, here, written):
    welcomes = here.parent / "fuzz" / "seeds-welcome"
    commits = here.parent / "fuzz" / "seeds-commit"
    welcomes.mkdir(parents=True, exist_ok=True)
    commits.mkdir(parents=True, exist_ok=True)
    for i, case in enumerate(cases):
        write_seed(welcomes / f"{kind}-{i}", bytes.fromhex(case["welcome"]), written)
        for j, epoch in enumerate(case["epochs"]):
            commit = public_commit(epoch["commit"])
            if commit is not None:
                write_seed(commits / f"{kind}-{i}-{j}", commit, written)


def main(source):
    here = pathlib.Path(__file__).resolve().parent
    data = here / "data"
    seeds = here.parent / "fuzz" / "seeds"
    data.mkdir(exist_ok=True)
    seeds.mkdir(parents=True, exist_ok=True)
    written = set()
    for kind in KINDS:
        cases = json.loads((pathlib.Path(source) / f"{kind}.json").read_text())
        kept = [c for c in cases if not isinstance(c, dict) or c.get("cipher_suite", SUITE) == SUITE]
        (data / f"{kind}.json").write_text(json.dumps(kept, separators=(",", ":")) + "\n")
        for field in MESSAGE_FIELDS.get(kind, []):
            for i, case in enumerate(kept[:SEEDS_PER_FIELD]):
                (seeds / f"{kind}-{field}-{i}").write_bytes(bytes.fromhex(case[field]))
        if kind in PASSIVE:
            passive_seeds(kind, kept, here, written)
        print(f"{kind}: {len(kept)} of {len(cases)} cases")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
