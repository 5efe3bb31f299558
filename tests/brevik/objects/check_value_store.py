#!/usr/bin/env python3
"""The value cell's conversions and the value store's saved form, from the
outside: struct and uuid only, nothing shared with the library.

    check_value_store.py expect FILE   writes what CanConvert answers for every
                                       pair of the 18 codes, and what Convert
                                       makes of samples of every source type
                                       into every target (or that it refuses),
                                       for probe_value_store.exe to compare
    check_value_store.py read FILE     reads the collection of every kind that
                                       probe_value_store.exe saved behind 40
                                       bytes of its own, and checks each item
"""
import math
import os
import struct
import sys
import uuid

# The archive items' reader is the foundation layer's, beside the archive tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "foundation"))
from check_archive_items import decode, items  # noqa: E402

BOOL, DOUBLE, STRING_A, STRING_W, OBJECT = 1, 10, 13, 14, 17
# code: (bits, signed)
INTEGERS = {2: (8, True), 3: (8, False), 4: (16, True), 5: (16, False), 6: (32, True), 7: (32, False),
            8: (64, True), 9: (64, False)}
FORMATS = {1: "<?", 2: "<b", 3: "<B", 4: "<h", 5: "<H", 6: "<i", 7: "<I", 8: "<q", 9: "<Q", 10: "<d"}

# Stored type: the types it converts to (besides itself). No narrowing,
# nothing between numbers and text, nothing for the other kinds.
ALLOWED = {
    1: {2, 3, 4, 5, 6, 7, 8, 9, 10},
    2: {1, 3, 4, 5, 6, 7, 8, 9, 10},
    3: {1, 2, 4, 5, 6, 7, 8, 9, 10},
    4: {1, 5, 6, 7, 8, 9, 10},
    5: {1, 4, 6, 7, 8, 9, 10},
    6: {1, 7, 8, 9, 10},
    7: {1, 6, 8, 9, 10},
    8: {1, 9, 10},
    9: {1, 8, 10},
    10: {1},
    13: {14},
    14: {13},
}

SAMPLES = {
    1: [False, True],
    2: [-1, 0, 1, -128, 127],
    3: [0, 1, 255, 128],
    4: [-1, 0, 1, -32768, 32767],
    5: [0, 1, 0xFFFF, 0x8000],
    6: [-1, 0, 1, -2**31, 2**31 - 1],
    7: [0, 1, 2**32 - 1, 2**31],
    8: [-1, 0, 1, -2**63, 2**63 - 1, 2**53 + 1, -(2**53 + 1)],
    9: [0, 1, 2**63, 2**63 + 1025, 2**64 - 1, 2**53 + 1],
    10: [0.5, -3.0, -0.0, 0.0, math.nan, math.inf, -math.inf, 5e-324],
    # ANSI text in code page 1252, wide text as characters.
    13: [b"", b"abc", "\u00e9\u20ac\u2019\u0178".encode("cp1252")],
    14: ["", "abc", "\u00e9\u20ac\u2019\u0178\u4e2d"],
}


def can_convert(source, target):
    return source == target or target in ALLOWED.get(source, ())


def convert(source, value, target):
    if source == target:
        return value
    if target == BOOL:
        if source == DOUBLE:
            return value > 0.0
        bits, signed = INTEGERS.get(source, (0, False))
        return value > 0 if signed else value != 0
    if target in INTEGERS:
        bits, signed = INTEGERS[target]
        v = int(value) % 2**bits
        return v - 2**bits if signed and v >= 2**(bits - 1) else v
    if target == DOUBLE:
        return float(int(value))
    if target == STRING_W:
        return value.decode("cp1252")
    # Characters the code page lacks become '?'.
    out = b""
    for c in value:
        try:
            out += c.encode("cp1252")
        except UnicodeEncodeError:
            out += b"?"
    return out


def encode(code, value):
    if code in FORMATS:
        return struct.pack(FORMATS[code], value)
    if code == STRING_W:
        return value.encode("utf-16-le")
    return value


def hexed(data):
    return data.hex().upper() or "-"


def expect(path):
    lines = []
    allowed = 0
    for source in range(18):
        for target in range(18):
            answer = can_convert(source, target)
            allowed += answer
            lines.append(f"can {source} {target} {int(answer)}")
    assert allowed == 78, allowed
    for source, values in SAMPLES.items():
        for value in values:
            for target in range(18):
                result = (hexed(encode(target, convert(source, value, target)))
                          if can_convert(source, target) else "refused")
                lines.append(f"convert {source} {hexed(encode(source, value))} {target} {result}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{len(lines)} cases")
    return 0


TEST_VALUE = uuid.UUID("0C1E5A9B-3D47-4F62-8A1B-5C6D7E8F9012")
MAP_COLLECTION = uuid.UUID("87FB7877-15F2-4B00-8D08-788B00AC31CC")
STRING_OBJECT = uuid.UUID("3F05A321-43B7-4578-93C8-CDC5F64A149A")
MEMORY_OBJECT = uuid.UUID("31324564-3B13-4533-8999-33990688F5A9")
HEAD = b"forty bytes that belong to someone else."


def test_value(data):
    got = [(tag, decode(tag, payload)) for tag, payload in items(data)]
    if len(got) != 4 or got[0] != (6, 1) or got[1][0] != 6 or got[2][0] != 8 or got[3][0] != 9:
        raise ValueError(f"not a test value: {got!r}")
    return ("test value", got[1][1], got[2][1], got[3][1])


def string_object(data):
    """Version 1, the form, then the text as the form has it (none for 0)."""
    got = [(tag, decode(tag, payload)) for tag, payload in items(data)]
    if len(got) < 2 or got[0] != (6, 1) or got[1][0] != 6:
        raise ValueError(f"not a string object: {got!r}")
    form = got[1][1]
    text = {0: [], 1: [7], 2: [8]}.get(form)
    if text is None or [tag for tag, _ in got[2:]] != text:
        raise ValueError(f"string object of form {form}: {got!r}")
    return ("string", form, got[2][1] if text else None)


def memory_object(data):
    got = [(tag, decode(tag, payload)) for tag, payload in items(data)]
    if len(got) != 2 or got[0] != (6, 1) or got[1][0] != 9:
        raise ValueError(f"not a memory object: {got!r}")
    return ("memory", got[1][1])


def collection(data):
    """The map collection's saved form: {key: (type, value)}."""
    found = list(items(data))
    at = 0

    def take(tag):
        nonlocal at
        if at >= len(found) or found[at][0] != tag:
            raise ValueError(f"item {at}: wanted tag {tag}, found {found[at:at + 1]!r}")
        at += 1
        return decode(tag, found[at - 1][1])

    header = (take(6), take(10), take(10))
    if header != (1, 1, 0):
        raise ValueError(f"header {header!r}")
    if take(6) != 1:
        raise ValueError("collection version")
    count = take(3)
    values = {}
    for _ in range(count):
        key = take(3)
        code = take(1)
        if code == 0:
            values[key] = (0, None)
        elif code == OBJECT:
            class_id = take(9)
            if len(class_id) != 16:
                raise ValueError(f"class id of {len(class_id)} bytes")
            class_id = uuid.UUID(bytes_le=class_id)
            body = take(9)
            if class_id == TEST_VALUE:
                values[key] = (code, test_value(body))
            elif class_id == MAP_COLLECTION:
                values[key] = (code, collection(body))
            elif class_id == STRING_OBJECT:
                values[key] = (code, string_object(body))
            elif class_id == MEMORY_OBJECT:
                values[key] = (code, memory_object(body))
            else:
                raise ValueError(f"unknown class {class_id}")
        else:
            tag = found[at][0]
            values[key] = (code, (tag, take(tag)))
    if at != len(found):
        raise ValueError(f"{len(found) - at} items after the collection")
    return values


EXPECTED = {
    0: (0, None),
    1: (1, (10, 1)),
    2: (2, (12, -8)),
    3: (3, (1, 0xF8)),
    4: (4, (13, -16)),
    5: (5, (2, 0xFFF0)),
    6: (6, (6, -32)),
    7: (7, (3, 0xFFFFFFE0)),
    8: (8, (14, -64)),
    9: (9, (4, 0xFFFFFFFFFFFFFFC0)),
    10: (10, (5, 2.5)),
    11: (11, (15, uuid.UUID("00112233-4455-6677-8899-AABBCCDDEEFF"))),
    12: (12, (16, (2024, 2, 4, 29, 13, 45, 30, 123))),
    13: (13, (7, "h\u00e9llo")),
    14: (14, (8, "w\u00e9\u20ac")),
    15: (15, (9, b"\xDE\xAD\xBE\xEF")),
    16: (16, (11, (8, "v"))),
    17: (17, {0: (17, ("test value", 7, "hi", b"xyz")), 1: (14, (8, "inner"))}),
    18: (17, ("test value", -1, "\u00e9\u20ac", b"")),
    19: (17, ("string", 2, "w\u00e9\u20ac")),
    20: (17, ("string", 1, "x")),
    21: (17, ("memory", b"\xDE\xAD")),
}


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:40] != HEAD:
        print(f"head is {data[:40]!r}")
        return 1
    got = collection(data[40:])
    if got != EXPECTED:
        for key in sorted(set(got) | set(EXPECTED)):
            if got.get(key) != EXPECTED.get(key):
                print(f"key {key}: got {got.get(key)!r}, expected {EXPECTED.get(key)!r}")
        return 1
    print(f"{len(got)} values behind the head, {len(data)} bytes: as expected")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("expect", "read"):
        sys.exit(__doc__)
    sys.exit(expect(sys.argv[2]) if sys.argv[1] == "expect" else read(sys.argv[2]))
