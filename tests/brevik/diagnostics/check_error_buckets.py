#!/usr/bin/env python3
"""Instance files that logical failure reports stored, read with the
independent model of error-instance files (check_error_store.py): each file
opens under the model and was closed cleanly, its property record decodes,
and what names it agrees with what it holds:

    check_error_buckets.py DIR

DIR holds one folder per bucket, named as the library names it ("%08X" of
property 3), each with the instance files the Windows test copied there.
The bucket identifier is recomputed here: CRC-32 over property 11 with A-Z
folded to lower case, in UTF-16LE, then property 14 as eight little-endian
bytes. Every file's name is its property 2, the GUID in upper case.
"""
import glob
import os
import struct
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_error_store as model  # noqa: E402


def fold(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def logical_bucket(properties):
    module = properties.get(11, ("text", ""))[1]
    offset = properties[14][1]
    return model.crc32(fold(module).encode("utf-16-le") + struct.pack("<Q", offset))


def check_file(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        instance = model.Instance(data)
        if not instance.properties:
            return ["no property record"]
        kind, properties = instance.collection(instance.properties)
    except model.Damaged as e:
        return [f"damaged: {e}"]
    problems = []
    if struct.unpack_from("<Q", data, 8)[0] != len(data):
        problems.append("not closed cleanly")
    if properties.get(0) != ("u32", 0):
        problems.append(f"property 0 is {properties.get(0)}")
    bucket = properties.get(3, (None, None))[1]
    if bucket != logical_bucket(properties):
        problems.append(f"bucket {bucket} is not {logical_bucket(properties)}")
    folder = os.path.basename(os.path.dirname(path))
    if folder != "%08X" % (bucket or 0):
        problems.append(f"in folder {folder}, bucket {bucket}")
    name = str(uuid.UUID(bytes_le=properties[2][1])).upper() + ".dat"
    if os.path.basename(path) != name:
        problems.append(f"named {os.path.basename(path)}, property 2 says {name}")
    if properties.get(31, ("u32", 0))[1] < 1:
        problems.append("no sampling divisor")
    return problems


def main(folder):
    files = sorted(glob.glob(os.path.join(folder, "*", "*.dat")))
    if not files:
        print(f"no instance files in {folder}")
        return 1
    failed = 0
    for path in files:
        problems = check_file(path)
        if problems:
            failed += 1
            print(f"{path}: " + "; ".join(problems))
    print(f"{len(files)} files, {failed} with problems")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
