#!/usr/bin/env python3
"""Test token builder: assembles a token image in the signed little-endian
container form (header with offset table, typed blocks of type-length-value
elements) and signs the bare SHA-256 digest of the signed range with
`openssl pkeyutl -sign`, cross-checked with `-verifyrecover`.

The blocks are laid out: header, TOKE, DEVI x n, ISSU, MODE, VALI, MODB,
GRDB, INTE; the signed range is everything in front of INTE (less the
4-byte header pad of a token without devices). With
--modb-after-inte the mode database follows the integrity block instead."""
import argparse
import os
import struct
import subprocess
import sys
import tempfile


def element(etype, value):
    return struct.pack("<HH", etype, len(value)) + value


def block(magic, elements, count=None):
    data = b"".join(elements)
    return magic + struct.pack("<II", len(data), len(elements) if count is None else count) + data


def mode_entry(index, name, attrs, mode_type=1, attr_size=64):
    head = struct.pack("<H160sHII", index, name.encode(), mode_type, attr_size, len(attrs))
    assert len(head) == 172
    return head + b"".join(element(t, v) for t, v in attrs)


def run(args, data=None):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


def sign(digest, key, digestinfo):
    with tempfile.TemporaryDirectory() as tmp:
        dig = os.path.join(tmp, "digest.bin")
        open(dig, "wb").write(digest)
        opts = ["-pkeyopt", "digest:sha256"] if digestinfo else []
        sig = run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-in", dig] + opts)
        if not digestinfo:
            recovered = run(["openssl", "pkeyutl", "-verifyrecover", "-inkey", key,
                             "-in", "/dev/stdin"], sig)
            if recovered != digest:
                sys.exit("make_token: -verifyrecover does not give the digest back")
        return sig


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--cert", help="server certificate, DER")
    ap.add_argument("--key", help="signing key, PEM")
    ap.add_argument("--digestinfo", action="store_true", help="sign the DigestInfo form")
    ap.add_argument("--did", action="append", default=[], help="device id (repeatable)")
    ap.add_argument("--devices", type=int, help="device count (default: number of --did)")
    ap.add_argument("--no-device-count", action="store_true", help="no count element, no devices")
    ap.add_argument("--type", default="RMA")
    ap.add_argument("--kvtz", type=int)
    ap.add_argument("--token-id", default="TOKENID-0123456789"[:16])
    ap.add_argument("--expiry", default="20301231")
    ap.add_argument("--nonce", help="issuer nonce, 64 hex digits (default 00 01 .. 1f)")
    ap.add_argument("--modes", type=int, default=3, help="mode-information elements")
    ap.add_argument("--entries", default="0", help="comma-separated mode entry indexes")
    ap.add_argument("--mtuc-value-len", type=int, default=4)
    ap.add_argument("--ext-len", type=int, default=16)
    ap.add_argument("--unknown", action="store_true", help="add unknown elements")
    ap.add_argument("--modb-after-inte", action="store_true")
    a = ap.parse_args()

    dids = a.did or ["15ABCDEF01234567"]
    ndev = len(dids) if a.devices is None else a.devices
    if a.no_device_count:
        ndev = 0
    unknown = [element(0x7777, b"skip-me")] if a.unknown else []

    toke = [element(1, a.token_id.encode().ljust(16, b"\0")[:16]), element(2, b"\x01\x00")]
    if not a.no_device_count:
        toke.append(element(3, struct.pack("<H", ndev)))
    if a.kvtz is not None:
        toke.append(element(4, bytes([a.kvtz])))
    blocks = {"TOKE": block(b"TOKE", toke + unknown)}
    devi = []
    for i in range(ndev):
        did = dids[i % len(dids)].encode()
        devi.append(block(b"DEVI", [element(1, b"QT-5100"), element(2, did),
                                    element(3, b"35000000000000%d" % (i % 10))] + unknown))
    blocks["ISSU"] = block(b"ISSU", [element(1, b"SINGLE-ID-SIGNED-FIELD"), element(2, b"123456"),
                                     element(3, bytes.fromhex(a.nonce) if a.nonce else bytes(range(32))), element(0x1001, b"sysid"),
                                     element(0x1002, b"10.0.0.1"), element(0x1003, b"00:11:22:33:44:55")]
                           + unknown)
    blocks["MODE"] = block(b"MODE", [struct.pack("<HH", m, 0) for m in
                                     ([0, 3, 10] + list(range(100, 100 + a.modes)))[:a.modes]])
    blocks["VALI"] = block(b"VALI", [element(1, b"20240101"), element(2, a.expiry.encode())] + unknown)
    entries = []
    for idx in [int(x) for x in a.entries.split(",") if x != ""]:
        attrs = [(1, b"\x01\x00"), (2, b"\x00"), (3, b"\x01"), (4, b"\x07" * a.mtuc_value_len),
                 (5, b"\x00"), (6, b"\x00\x00"), (7, b"e" * a.ext_len)]
        if a.unknown:
            attrs.append((0x55, b"??"))
        entries.append(mode_entry(idx, "MODE-%d-%d" % (idx, len(entries)), attrs))
    modb = b"MODB" + struct.pack("<II", sum(map(len, entries)), len(entries)) + b"".join(entries)
    grdb = b"GRDB" + struct.pack("<II", 0, 0)

    header_len = 42 + 4 * ndev
    order = ["TOKE"] + ["DEVI%d" % i for i in range(ndev)] + ["ISSU", "MODE", "VALI"]
    for i, d in enumerate(devi):
        blocks["DEVI%d" % i] = d
    if a.modb_after_inte:
        order += ["GRDB", "INTE", "MODB"]
    else:
        order += ["MODB", "GRDB", "INTE"]
    blocks["MODB"] = modb
    blocks["GRDB"] = grdb

    # Offsets with a placeholder integrity block to learn the positions.
    def layout(inte):
        blocks["INTE"] = inte
        # Without devices the table is shorter than the eight words the
        # parser range-checks: a zero word pads the header to 46 bytes.
        pad = b"\0" * 4 if ndev == 0 else b""
        offsets, pos = {}, header_len + len(pad)
        for name in order:
            offsets[name] = pos
            pos += len(blocks[name])
        table = [offsets["TOKE"]] + [offsets["DEVI%d" % i] for i in range(ndev)] + [
            offsets[n] for n in ("ISSU", "MODE", "VALI", "INTE", "MODB", "GRDB")]
        head = b"ENG" + a.type.encode() + b"0002" + struct.pack("<I", header_len) + \
            struct.pack("<%dI" % len(table), *table)
        assert len(head) == header_len
        # The signed length as the verifier counts it from the table.
        signed_len = offsets["INTE"] - offsets["TOKE"] + 42 + 4 * ndev
        return head + pad + b"".join(blocks[n] for n in order), signed_len

    cert = open(a.cert, "rb").read() if a.cert else b"\0" * 16
    sig_len = len(sign(b"\0" * 32, a.key, True)) if a.key else 256
    image, inte_at = layout(block(b"INTE", [element(1, b"\0" * sig_len), element(2, cert)]))
    signed = image[:inte_at]
    if a.key:
        digest = run(["openssl", "dgst", "-sha256", "-binary"], signed)
        sig = sign(digest, a.key, a.digestinfo)
    else:
        sig = b"\0" * sig_len
    image, inte_at2 = layout(block(b"INTE", [element(1, sig), element(2, cert)]))
    assert inte_at2 == inte_at and image[:inte_at] == signed
    open(a.out, "wb").write(image)


main()
