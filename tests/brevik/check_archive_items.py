#!/usr/bin/env python3
"""Reads the items that probe_archive_items.exe wrote with a reader of the
archive item format's own (struct, uuid), sharing nothing with the library,
and checks every tag, length and value.

    check_archive_items.py FILE
"""
import struct
import sys
import uuid

# tag: (struct format of a fixed-size payload, or None for a length-prefixed one)
FIXED = {1: "<B", 2: "<H", 3: "<I", 4: "<Q", 5: "<d", 6: "<i", 10: "<B", 12: "<b", 13: "<h", 14: "<q",
         15: None, 16: "<8H"}
VARIABLE = {7, 8, 9, 11}
GUID = uuid.UUID("00112233-4455-6677-8899-AABBCCDDEEFF")

EXPECTED = [
    (1, 0x7F),
    (2, 0xBEEF),
    (3, 0xDEADBEEF),
    (4, 0x0102030405060708),
    (5, 1.5),
    (6, -2),
    (7, "abc"),
    (8, "h\u00e9\u20ac"),
    (9, b"\xDE\xAD\x00"),
    (10, 1),
    (12, -1),
    (13, -300),
    (14, -0x123456789),
    (15, GUID),
    (16, (2024, 2, 4, 29, 13, 45, 30, 123)),
    (3, 7),
    (7, ""),
    (8, ""),
    (9, b""),
]


def items(data):
    at = 0
    while at < len(data):
        tag = data[at]
        at += 1
        if tag in VARIABLE:
            (n,) = struct.unpack_from("<I", data, at)
            at += 4
            payload = data[at:at + n]
        elif tag == 15:
            n = 16
            payload = data[at:at + n]
        elif tag in FIXED:
            n = struct.calcsize(FIXED[tag])
            payload = data[at:at + n]
        else:
            raise ValueError(f"unknown tag {tag} at {at - 1}")
        if len(payload) != n:
            raise ValueError(f"item at {at} runs past the end")
        at += n
        yield tag, payload


def decode(tag, payload):
    if tag == 7:
        if not payload.endswith(b"\0"):
            raise ValueError("ANSI item without its NUL")
        return payload[:-1].decode("cp1252")
    if tag == 8:
        if len(payload) % 2 or not payload.endswith(b"\0\0"):
            raise ValueError("wide item without its NUL unit")
        return payload[:-2].decode("utf-16-le")
    if tag == 9:
        return payload
    if tag == 15:
        return uuid.UUID(bytes_le=payload)
    values = struct.unpack(FIXED[tag], payload)
    return values if len(values) > 1 else values[0]


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    got = [(tag, decode(tag, payload)) for tag, payload in items(data)]
    if got != EXPECTED:
        for i, (g, e) in enumerate(zip(got, EXPECTED)):
            if g != e:
                print(f"item {i}: got {g!r}, expected {e!r}")
        print(f"{len(got)} items, expected {len(EXPECTED)}")
        return 1
    print(f"{len(got)} items, {len(data)} bytes: as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
