#!/usr/bin/env python3
"""The index and key value collections' saved form, from the outside: struct
and uuid only, nothing shared with the library.

    check_value_collections.py FILE   reads what probe_value_collections.exe
                                      saved (each collection behind its byte
                                      count) and checks the exact bytes of the
                                      small ones and every item of the rest
"""
import os
import struct
import sys
import uuid

# The archive items' reader is the foundation layer's, beside the archive tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "foundation"))
from check_archive_items import decode, items  # noqa: E402
from check_value_store import STRING_OBJECT, string_object  # noqa: E402

EMPTY = bytes.fromhex("06 01 00 00 00 0A 01 0A 00 06 01 00 00 00 03 00 00 00 00")
FLIPPED = bytes.fromhex("06 01 00 00 00 0A 00 0A 01 06 01 00 00 00 03 00 00 00 00")
THREE = (EMPTY[:-4] + struct.pack("<I", 3)
         + bytes.fromhex("03 00 00 00 00 01 06 06 05 00 00 00")
         + bytes.fromhex("03 01 00 00 00 01 0D 07 02 00 00 00 78 00")
         + bytes.fromhex("03 02 00 00 00 01 01 0A 01"))
ONE = EMPTY[:-4] + struct.pack("<I", 1) + bytes.fromhex("03 07 00 00 00 01 06 06 01 00 00 00")

# The type code's item tag.
TAGS = {1: 10, 2: 12, 3: 1, 4: 13, 5: 2, 6: 6, 7: 3, 8: 14, 9: 4, 10: 5, 11: 15, 12: 16, 13: 7, 14: 8, 15: 9,
        16: 11}
OBJECT = 17


def parse(data):
    """((conversion, cloning), [(key, code, value)]) in the stored order."""
    found = list(items(data))
    at = 0

    def take(tag):
        nonlocal at
        if at >= len(found) or found[at][0] != tag:
            raise ValueError(f"item {at}: wanted tag {tag}, found {found[at:at + 1]!r}")
        at += 1
        return decode(tag, found[at - 1][1])

    if take(6) != 1:
        raise ValueError("header version")
    flags = (take(10), take(10))
    if take(6) != 1:
        raise ValueError("collection version")
    entries = []
    for _ in range(take(3)):
        key = take(3)
        code = take(1)
        if code == 0:
            entries.append((key, 0, None))
        elif code == OBJECT:
            class_id = uuid.UUID(bytes_le=take(9))
            if class_id != STRING_OBJECT:
                raise ValueError(f"unexpected class {class_id}")
            entries.append((key, code, string_object(take(9))))
        else:
            entries.append((key, code, take(TAGS[code])))
    if at != len(found):
        raise ValueError(f"{len(found) - at} items after the collection")
    return flags, entries


KINDS = [(0, 2, -8), (1, 5, 0xFFF0), (2, 8, -64), (3, 9, 2**64 - 1), (4, 10, 2.5),
         (5, 11, uuid.UUID("00112233-4455-6677-8899-AABBCCDDEEFF")), (6, 12, (2024, 2, 0, 4, 13, 45, 30, 123)),
         (7, 14, "w\u00e9\u20ac"), (8, 15, b"\xDE\xAD"), (9, 17, ("string", 2, "h\u00e9\u20ac"))]
KEYED = [(1, 4, -16), (2, 7, 0xFFFFFFE0), (3, 3, 0xF8), (0xFFFFFFFF, 13, "last")]


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    saved, at = [], 0
    while at < len(data):
        (n,) = struct.unpack_from("<I", data, at)
        saved.append(data[at + 4:at + 4 + n])
        at += 4 + n
    if at != len(data) or len(saved) != 7:
        print(f"{len(saved)} collections in {len(data)} bytes")
        return 1
    failures = 0
    for name, got, want in (("empty list", saved[0], EMPTY), ("flags turned over", saved[1], FLIPPED),
                            ("three items", saved[2], THREE), ("empty dictionary", saved[3], EMPTY),
                            ("one entry", saved[4], ONE)):
        if got != want:
            print(f"{name}: {got.hex(' ')} instead of {want.hex(' ')}")
            failures += 1
    for name, body, want in (("many kinds", saved[5], KINDS), ("keyed kinds", saved[6], KEYED)):
        flags, entries = parse(body)
        if flags != (1, 0) or entries != want:
            print(f"{name}: {flags!r} {entries!r}")
            failures += 1
    if not failures:
        print(f"{len(saved)} collections, {len(data)} bytes: as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
