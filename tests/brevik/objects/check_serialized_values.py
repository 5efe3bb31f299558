#!/usr/bin/env python3
"""Reads the two values that probe_serialized_values.exe saved into a file
stream with the item reader of check_archive_items.py (struct only, nothing
shared with the library): the head, then each value as a version item, a
long, a wide string and a blob, and nothing after them.

    check_serialized_values.py FILE
"""
import os
import sys

# The archive items' reader is the foundation layer's, beside the archive tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "foundation"))
from check_archive_items import decode, items  # noqa: E402

HEAD = b"head of 16 bytes"
EXPECTED = [
    (6, 1), (6, 7), (8, "hi"), (9, b"xyz"),
    (6, 1), (6, -1), (8, "h\u00e9\u20ac"), (9, b""),
]


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    if not data.startswith(HEAD):
        print(f"head is {data[:len(HEAD)]!r}")
        return 1
    got = [(tag, decode(tag, payload)) for tag, payload in items(data[len(HEAD):])]
    if got != EXPECTED:
        print(f"got {got!r}\nexpected {EXPECTED!r}")
        return 1
    print(f"{len(got)} items after the head, {len(data)} bytes: as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
