#!/usr/bin/env python3
"""Reads what probe_persisted_values.exe wrote with the item reader of
check_archive_items.py (struct only, nothing shared with the library): one
item of every type of typed persistence, the object among them a blob whose
bytes are items again, then the saved forms of four string objects, two
memory objects and a 20-byte digest.

    check_persisted_values.py FILE
"""
import os
import sys
import uuid

# The archive items' reader is the foundation layer's, beside the archive tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "foundation"))
from check_archive_items import decode, items, report  # noqa: E402

GUID = uuid.UUID("00112233-4455-6677-8899-AABBCCDDEEFF")
EXPECTED = [
    # typed persistence, bool to object
    (10, 1), (12, -1), (1, 0xAB), (13, -2), (2, 0xBEEF), (6, -3), (3, 0xDEADBEEF), (14, -0x123456789),
    (4, 0x0102030405060708), (5, 1.5), (15, GUID), (16, (2024, 2, 0, 4, 13, 45, 30, 123)), (9, b"\xDE\xAD"),
    (11, (3, 5)), (7, "abc"), (8, "ab"),
    ("object", [(6, 1), (6, 1), (7, "abc")]),
    # string objects: version, form, text
    (6, 1), (6, 0),
    (6, 1), (6, 1), (7, "abc"),
    (6, 1), (6, 2), (8, "h\u00e9\u20ac"),
    (6, 1), (6, 1), (7, "\u00e9\u20ac"),
    # memory objects: version, blob
    (6, 1), (9, b"\xDE\xAD"),
    (6, 1), (9, b""),
    # the digest: version, blob of exactly 20 bytes
    (6, 1), (9, bytes(range(1, 21))),
]


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    got = []
    for n, (tag, payload) in enumerate(items(data)):
        if n == 16:
            # The object's item: a blob holding the object's own save.
            if tag != 9:
                got.append((tag, payload))
                continue
            got.append(("object", [(t, decode(t, p)) for t, p in items(payload)]))
        else:
            got.append((tag, decode(tag, payload)))
    return report(got, EXPECTED, len(data))


if __name__ == "__main__":
    sys.exit(main())
