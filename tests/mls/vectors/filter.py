#!/usr/bin/env python3
"""Copies the interoperability vectors the tests run into data/, keeping only the cases of
cipher suite 1 (kinds without a suite are kept whole), and writes the fuzzer's seed corpus
(every MLSMessage found in them) into ../fuzz/seeds/.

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


def main(source):
    here = pathlib.Path(__file__).resolve().parent
    data = here / "data"
    seeds = here.parent / "fuzz" / "seeds"
    data.mkdir(exist_ok=True)
    seeds.mkdir(parents=True, exist_ok=True)
    for kind in KINDS:
        cases = json.loads((pathlib.Path(source) / f"{kind}.json").read_text())
        kept = [c for c in cases if not isinstance(c, dict) or c.get("cipher_suite", SUITE) == SUITE]
        (data / f"{kind}.json").write_text(json.dumps(kept, separators=(",", ":")) + "\n")
        for field in MESSAGE_FIELDS.get(kind, []):
            for i, case in enumerate(kept[:SEEDS_PER_FIELD]):
                (seeds / f"{kind}-{field}-{i}").write_bytes(bytes.fromhex(case[field]))
        print(f"{kind}: {len(kept)} of {len(cases)} cases")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
