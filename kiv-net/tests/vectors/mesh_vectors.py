#!/usr/bin/env python3
"""Reference values for the mesh's key derivation, proof tags and peer message bytes.

Written from the message layouts alone, with the standard library's HMAC and SHA-256 (HKDF as in
RFC 5869), so that a mistake shared by both sides of our own code (two keys swapped, a label
changed, a field in the wrong order) shows up as a difference from these values.

    /usr/bin/python3 kiv-net/tests/vectors/mesh_vectors.py

prints the hex strings that kiv-net/tests/mesh_vectors_test.cc and
kiv-daemon/tests/mesh_sync_vectors_test.cc hold.
"""

import hashlib
import hmac
import json
import struct

MESH_KEY_LABEL = b"kiv-core/mesh-key/0"
SEED_PROOF_LABEL = b"kiv-core/mesh/seed-proof/0"
ROLE_LABELS = {"dialer": b"dialer", "acceptor": b"acceptor"}
assert len(MESH_KEY_LABEL) == 19 and len(SEED_PROOF_LABEL) == 26
assert len(ROLE_LABELS["dialer"]) == 6 and len(ROLE_LABELS["acceptor"]) == 8

U64_MAX = 2**64 - 1


def u32(n):
    return struct.pack(">I", n)


def u64(n):
    return struct.pack(">Q", n)


def lp(b):
    if isinstance(b, str):
        b = b.encode("utf-8")
    return u32(len(b)) + b


def hkdf_sha256(salt, ikm, info, length):
    if not salt:
        salt = bytes(32)
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


# RFC 5869, test cases 1 and 3 (the second with no salt, as the mesh key uses it).
assert hkdf_sha256(bytes(range(13)), b"\x0b" * 22, bytes(range(0xf0, 0xfa)), 42).hex() == (
    "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865")
assert hkdf_sha256(b"", b"\x0b" * 22, b"", 42).hex() == (
    "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")


def mesh_key(seed, subnet, epoch):
    info = MESH_KEY_LABEL + lp(subnet) + u64(epoch)
    return hkdf_sha256(b"", seed, info, 32)


def seed_proof_tag(key, role, subnet, epoch, dialer_key, acceptor_key, dialer_nonce,
                   acceptor_nonce):
    msg = (SEED_PROOF_LABEL + ROLE_LABELS[role] + lp(subnet) + u64(epoch) + dialer_key +
           acceptor_key + dialer_nonce + acceptor_nonce)
    return hmac.new(key, msg, hashlib.sha256).digest()


def offer(nonce, names):
    return bytes([2]) + nonce + u32(len(names)) + b"".join(lp(n) for n in names)


def proofs(entries):
    return bytes([3]) + u32(len(entries)) + b"".join(u64(e) + t for e, t in entries)


def roster(members, tombstones):
    out = u32(len(members))
    for m in members:
        addr = b""
        if m["address"] is not None:
            addr = json.dumps(m["address"], separators=(",", ":"), ensure_ascii=False).encode()
        out += (lp(m["pubkey_hex"]) + lp(m["subnet"]) + lp(m["label"]) + lp(m["machine_id"]) +
                lp(addr) + lp(m["last_seen"]) + u64(m["lease_epoch"]))
    out += u32(len(tombstones))
    for pubkey_hex, subnet, stamp in tombstones:
        out += lp(pubkey_hex) + lp(subnet) + lp(stamp)
    return out


def entries(items):
    return u32(len(items)) + b"".join(lp(s) + lp(seed) + u64(e) for s, seed, e in items)


def run(start, n):
    return bytes(range(start, start + n))


def show(name, value):
    print(f"{name} = {value.hex()}")


SEED = run(0x00, 20)
NON_ASCII = "Wohnküche 🏠"  # 2- and 4-byte UTF-8 sequences

# Inputs shared with the C++ tests: keys and nonces all differ, so a swap changes the tag.
DIALER_KEY = run(0x20, 32)
ACCEPTOR_KEY = run(0x40, 32)
DIALER_NONCE = run(0x60, 32)
ACCEPTOR_NONCE = run(0x80, 32)

show("mesh_key(seed, \"\", 0)", mesh_key(SEED, "", 0))
show("mesh_key(seed, \"home\", 1)", mesh_key(SEED, "home", 1))
show("mesh_key(seed, non-ascii, 2^64-1)", mesh_key(SEED, NON_ASCII, U64_MAX))

for subnet, epoch, label in (("home", 1, "home, 1"), (NON_ASCII, U64_MAX, "non-ascii, 2^64-1")):
    key = mesh_key(SEED, subnet, epoch)
    for role in ("dialer", "acceptor"):
        show(f"tag({label}, {role})",
             seed_proof_tag(key, role, subnet, epoch, DIALER_KEY, ACCEPTOR_KEY, DIALER_NONCE,
                            ACCEPTOR_NONCE))

show("raw0", bytes([0]) + run(0xa0, 32))
show("raw1", bytes([1]) + run(0xa0, 32))
show("offer(no names)", offer(DIALER_NONCE, []))
show("offer(home, \"\", non-ascii)", offer(DIALER_NONCE, ["home", "", NON_ASCII]))
show("proofs(none)", proofs([]))
show("proofs(2^64-1 / a0.., 1 / c0..)", proofs([(U64_MAX, run(0xa0, 32)), (1, run(0xc0, 32))]))

MEMBERS = [
    {
        "pubkey_hex": "ab" * 32,
        "subnet": "home",
        "label": NON_ASCII,
        "machine_id": "m-1",
        "address": {"id": "00" * 32, "addrs": [{"Ip": "127.0.0.1:7311"}], "n": [1, -2.5, None]},
        "last_seen": "1700000000",
        "lease_epoch": U64_MAX,
    },
    {
        "pubkey_hex": "cd" * 32,
        "subnet": "",
        "label": "",
        "machine_id": "",
        "address": None,
        "last_seen": "",
        "lease_epoch": 0,
    },
]
TOMBSTONES = [("ef" * 32, "home", "1700000001"), ("01" * 32, NON_ASCII, "")]

show("roster(empty)", roster([], []))
show("roster(two members, two tombstones)", roster(MEMBERS, TOMBSTONES))
show("entries(empty)", entries([]))
show("entries(three)",
     entries([("home", SEED, 5), (NON_ASCII, run(0xe0, 32), U64_MAX), ("", b"", 0)]))
