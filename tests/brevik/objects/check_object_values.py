#!/usr/bin/env python3
"""Value collections holding objects, from the outside: struct and uuid only,
nothing shared with the library.

    check_object_values.py write DIR   writes streams for probe_object_values
                                       to load: two golden lists (a string
                                       object, an empty dictionary) and lists
                                       nested 3 and 100 deep
    check_object_values.py read FILE   reads what probe_object_values saved
                                       and checks every item of it
"""
import os
import struct
import sys
import uuid

# The archive items' reader is the foundation layer's, beside the archive tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "foundation"))
from check_archive_items import decode, items  # noqa: E402
from check_value_store import MEMORY_OBJECT, STRING_OBJECT, memory_object, string_object  # noqa: E402

INDEX_COLLECTION = uuid.UUID("740AB61D-8B4A-46CC-9D82-86F72E055477")
KEY_COLLECTION = uuid.UUID("9958D891-C319-4C6C-BEB9-F9BFB37EA493")

# A list or dictionary with conversion on and cloning off, up to its count.
HEAD = bytes.fromhex("06 01 00 00 00 0A 01 0A 00 06 01 00 00 00 03")


def empty_list():
    return HEAD + struct.pack("<I", 0)


def object_cell(class_id, saved):
    """Position or key 0, then an object value: its type byte, its class id
    and its saved form as a sub-stream."""
    return (bytes.fromhex("03 00 00 00 00 01 11 09 10 00 00 00") + class_id.bytes_le
            + b"\x09" + struct.pack("<I", len(saved)) + saved)


def holding(class_id, saved):
    return HEAD + struct.pack("<I", 1) + object_cell(class_id, saved)


def nested(depth):
    saved = empty_list()
    for _ in range(depth - 1):
        saved = holding(INDEX_COLLECTION, saved)
    return saved


def write(folder):
    string_x = bytes.fromhex("06 01 00 00 00 06 01 00 00 00 07 02 00 00 00 78 00")
    golden = {
        "golden_string_list.bin": (holding(STRING_OBJECT, string_x), 69),
        "golden_dictionary_list.bin": (holding(KEY_COLLECTION, empty_list()), 71),
    }
    # The dictionary list as it is written out byte by byte.
    spelled = (HEAD + struct.pack("<I", 1)
               + bytes.fromhex("03 00 00 00 00 01 11 09 10 00 00 00 91 D8 58 99 19 C3 6C 4C BE B9 F9 BF B3 7E A4 93"
                               " 09 13 00 00 00") + empty_list())
    if golden["golden_dictionary_list.bin"][0] != spelled:
        print("the dictionary list's bytes differ from their spelling")
        return 1
    for name, (data, size) in golden.items():
        if len(data) != size:
            print(f"{name}: {len(data)} bytes instead of {size}")
            return 1
    files = {name: data for name, (data, _) in golden.items()}
    files["nested_3.bin"] = nested(3)
    files["nested_100.bin"] = nested(100)
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print(f"{len(files)} streams written")
    return 0


# The type code's item tag.
TAGS = {1: 10, 2: 12, 3: 1, 4: 13, 5: 2, 6: 6, 7: 3, 8: 14, 9: 4, 10: 5, 11: 15, 12: 16, 13: 7, 14: 8, 15: 9,
        16: 11}


def collection(data):
    """A list's or dictionary's saved form: [(key, code, value)], objects
    read by their class."""
    found = list(items(data))
    at = 0

    def take(tag):
        nonlocal at
        if at >= len(found) or found[at][0] != tag:
            raise ValueError(f"item {at}: wanted tag {tag}, found {found[at:at + 1]!r}")
        at += 1
        return decode(tag, found[at - 1][1])

    if take(6) != 1 or (take(10), take(10)) != (1, 0) or take(6) != 1:
        raise ValueError("collection header")
    entries = []
    for _ in range(take(3)):
        key, code = take(3), take(1)
        if code == 17:
            class_id = uuid.UUID(bytes_le=take(9))
            saved = take(9)
            if class_id == STRING_OBJECT:
                value = string_object(saved)
            elif class_id == MEMORY_OBJECT:
                value = memory_object(saved)
            elif class_id in (INDEX_COLLECTION, KEY_COLLECTION):
                value = collection(saved)
            else:
                raise ValueError(f"unexpected class {class_id}")
            entries.append((key, code, value))
        else:
            entries.append((key, code, take(TAGS[code])))
    if at != len(found):
        raise ValueError(f"{len(found) - at} items after the collection")
    return entries


def diagnostics():
    guid = uuid.UUID("00112233-4455-6677-8899-AABBCCDDEEFF")
    want = []
    for key in range(34):
        kind = key % 6
        if kind == 0:
            want.append((key, 7, 0xFFFFFF00 + key))
        elif kind == 1:
            want.append((key, 9, 0x1234567890 * key))
        elif kind == 2:
            want.append((key, 1, key % 4 == 0))
        elif kind == 3:
            want.append((key, 11, guid))
        elif kind == 4:
            want.append((key, 12, None))
        else:
            want.append((key, 17, ("string", 2, f"text {key}")))
    return want


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    saved, at = [], 0
    while at < len(data):
        (n,) = struct.unpack_from("<I", data, at)
        saved.append(data[at + 4:at + 4 + n])
        at += 4 + n
    if at != len(data) or len(saved) != 2:
        print(f"{len(saved)} collections in {len(data)} bytes")
        return 1
    failures = 0
    want = [(0, 17, ("string", 1, "x")), (1, 17, ("memory", b"\x00\xFF\x7F")),
            (2, 17, [(0, 17, ("string", 2, "name")), (1, 17, ("string", 2, "w\u00e9\u20ac"))])]
    got = collection(saved[0])
    if got != want:
        print(f"list of objects: {got!r}")
        failures += 1
    # The time's item is checked for its kind only: its field order is the
    # archive's business.
    got = [(k, c, None if c == 12 else v) for k, c, v in collection(saved[1])]
    if got != diagnostics():
        print(f"diagnostics dictionary: {got!r}")
        failures += 1
    if not failures:
        print(f"{len(saved)} collections, {len(data)} bytes: as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("write", "read"):
        sys.exit(__doc__)
    sys.exit(write(sys.argv[2]) if sys.argv[1] == "write" else read(sys.argv[2]))
