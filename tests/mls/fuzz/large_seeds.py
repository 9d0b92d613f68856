#!/usr/bin/env python3
"""Writes the seeds of inputs past the decoder's bounds: lists of the elements that are
smallest on the wire and largest in memory, one element more than the protocol's bound for
the lists it bounds, and a list too costly for its input's allowance for one it does not.
They keep the fuzzers near the inputs whose decoding once took gigabytes."""
import pathlib
import struct


def varint(n):
    if n < 0x40:
        return bytes([n])
    if n < 0x4000:
        return struct.pack(">H", 0x4000 | n)
    return struct.pack(">I", 0x80000000 | n)


def vector(body):
    return varint(len(body)) + body


def u8(v):
    return bytes([v])


def u16(v):
    return struct.pack(">H", v)


def u32(v):
    return struct.pack(">I", v)


def u64(v):
    return struct.pack(">Q", v)


def leaf_tail():
    """A leaf's capabilities (empty lists), a key-package source, no extensions, a signature."""
    return b"\x00" * 5 + u8(1) + u64(0) + u64(1000) + vector(b"") + vector(b"\x00" * 64)


def leaf():
    return vector(b"\x01" * 32) + vector(b"\x02" * 32) + u16(1) + vector(b"a") + leaf_tail()


def commit(proposals, path=None):
    return vector(proposals) + (u8(1) + path if path is not None else u8(0))


def public_commit(body):
    framed = vector(b"\x01" * 16) + u64(1) + u8(1) + u32(0) + vector(b"") + u8(3) + body
    tags = vector(b"\x00" * 64) + vector(b"\x00" * 32) + vector(b"\x00" * 32)
    return u16(1) + u16(1) + framed + tags


def main():
    here = pathlib.Path(__file__).resolve().parent
    empty_references = commit(b"\x02\x00" * 8193)
    welcome = u16(1) + u16(3) + u16(1) + vector(b"\x00\x00\x00" * 4097) + vector(b"")
    key_package = (u16(1) + u16(5) + u16(1) + u16(1) + vector(b"\x01" * 32)
                   + vector(b"\x02" * 32) + vector(b"\x03" * 32)
                   + u16(2) + vector(b"\x00" * 300000) + leaf_tail()
                   + vector(b"") + vector(b"\x00" * 64))
    path_nodes = (vector(b"\x03" * 32) + vector(b"")) * 13
    seeds = {
        "seeds/public-commit-8193-empty-references": public_commit(empty_references),
        "seeds/welcome-4097-empty-entries": welcome,
        "seeds/key-package-300000-empty-certificates": key_package,
        "seeds-welcome/welcome-4097-empty-entries": welcome,
        "seeds-commit/commit-8193-empty-references": empty_references,
        "seeds-commit/commit-path-of-13-nodes": commit(b"", leaf() + vector(path_nodes)),
    }
    for name, content in seeds.items():
        (here / name).write_bytes(content)


if __name__ == "__main__":
    main()
