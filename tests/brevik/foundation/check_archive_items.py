#!/usr/bin/env python3
"""Reads the items that probe_archive_items.exe wrote with a reader of the
archive item format's own (struct, uuid), sharing nothing with the library,
and checks every tag, length and value, VARIANT bodies included.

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
PERSIST_OBJECT = uuid.UUID("06900FE7-088A-4625-98EE-60DFE9F52FA6")

# VARIANT bodies by VT: struct formats of the scalars.
SCALARS = {2: "<h", 3: "<i", 4: "<f", 5: "<d", 7: "<d", 11: "<h", 16: "<b", 17: "<B", 18: "<H", 19: "<I",
           20: "<q", 21: "<Q", 22: "<i", 23: "<I"}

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
    (11, (0, None)),
    (11, (3, 1)),
    (11, (11, -1)),
    (11, (16, -1)),
    (11, (5, 1.5)),
    (11, (21, 0x0102030405060708)),
    (11, (8, "ab")),
    (11, (8, "")),
    (11, (0x200C, [(2, 5), (2, -1)])),
    (11, (0x2011, b"\x01\x02\x03")),
    (11, (0x2011, b"")),
    (11, (14, (2, 0x80, 1, 0x0102030405060708))),
    (11, (13, (PERSIST_OBJECT, b"\x44\x33\x22\x11"))),
    (9, b"WXYZ"),
    (8, "end"),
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


def variant(data, at):
    """One VT and its body from at: ((vt, value), the offset after it)."""
    (vt,) = struct.unpack_from("<H", data, at)
    at += 2
    if vt == 0:
        return (vt, None), at
    if vt in SCALARS:
        (value,) = struct.unpack_from(SCALARS[vt], data, at)
        return (vt, value), at + struct.calcsize(SCALARS[vt])
    if vt == 14:
        # The DECIMAL as it overlays the VARIANT: its first word repeats the VT.
        reserved, scale, sign, hi, lo = struct.unpack_from("<HBBIQ", data, at)
        if reserved != 14:
            raise ValueError(f"DECIMAL's first word is {reserved}")
        return (vt, (scale, sign, hi, lo)), at + 16
    (n,) = struct.unpack_from("<I", data, at)
    at += 4
    if vt == 0x200C:
        elements = []
        for _ in range(n):
            element, at = variant(data, at)
            elements.append(element)
        return (vt, elements), at
    body = data[at:at + n]
    if len(body) != n:
        raise ValueError(f"VT {vt:#x} body runs past the item")
    if vt == 8:
        return (vt, body.decode("utf-16-le")), at + n
    if vt in (9, 13):
        # OleSaveToStream's bytes: the class id, then the object's own.
        return (vt, (uuid.UUID(bytes_le=body[:16]), body[16:])), at + n
    if vt == 0x2011:
        return (vt, body), at + n
    raise ValueError(f"unknown VT {vt:#x}")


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
    if tag == 11:
        value, end = variant(payload, 0)
        if end != len(payload):
            raise ValueError(f"VARIANT item of {len(payload)} bytes holds {end}")
        return value
    if tag == 15:
        return uuid.UUID(bytes_le=payload)
    values = struct.unpack(FIXED[tag], payload)
    return values if len(values) > 1 else values[0]


def report(got, expected, size):
    """Prints how the items read differ from those expected (or that they
    do not); answers the exit code."""
    if got != expected:
        for i, (g, e) in enumerate(zip(got, expected)):
            if g != e:
                print(f"item {i}: got {g!r}, expected {e!r}")
        print(f"{len(got)} items, expected {len(expected)}")
        return 1
    print(f"{len(got)} items, {size} bytes: as expected")
    return 0


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    return report([(tag, decode(tag, payload)) for tag, payload in items(data)], EXPECTED, len(data))


if __name__ == "__main__":
    sys.exit(main())
