#!/usr/bin/env python3
"""Matches the failure analyzer's reading of a real dump with an outside one.

    check_failure_dump.py OBJ2YAML FOLDER EXE

FOLDER holds the crash probe's one .dmp and analysis.txt, which the
analyzer's dump test wrote: one "key value" a line (keys 20, 6, 26, 8, 10,
11, 14, 7 and 1 of an error instance). obj2yaml reads the dump; Python's
struct reads the probe's PE header (EXE, its file on this side) and the
process id in the dump's MiscInfo stream.
"""
import datetime
import glob
import ntpath
import os
import re
import struct
import sys

from check_crash_dumps import dump_yaml


def read_dump(obj2yaml, path):
    text = dump_yaml(obj2yaml, path)
    modules = []
    for m in re.finditer(r"- Base of Image:\s+(0x[0-9A-Fa-f]+)\s*\n\s+Size of Image:\s+(0x[0-9A-Fa-f]+)\s*\n"
                         r"(?:\s+(?!- )[^\n]*\n)*?\s+Time Date Stamp:\s+(\d+)\s*\n\s+Module Name:\s+'([^']*)'", text):
        modules.append({"base": int(m.group(1), 16), "size": int(m.group(2), 16), "stamp": int(m.group(3)),
                        "path": m.group(4)})
    exception = re.search(r"- Type:\s+Exception\s*\n\s+Thread ID:\s+(0x[0-9A-Fa-f]+)\s*\n\s+Exception Record:\s*\n"
                          r"\s+Exception Code:\s+(0x[0-9A-Fa-f]+)\s*\n\s+Exception Address:\s+(0x[0-9A-Fa-f]+)", text)
    misc = re.search(r"- Type:\s+MiscInfo\s*\n\s+Content:\s+'?([0-9A-Fa-f]+)", text)
    if not exception or not misc or not modules:
        raise ValueError("the dump lacks an exception, MiscInfo or module list stream")
    size, flags, pid = struct.unpack_from("<III", bytes.fromhex(misc.group(1)))
    if not flags & 1:
        raise ValueError("MiscInfo carries no process id")
    return {"modules": modules, "thread": int(exception.group(1), 16), "code": int(exception.group(2), 16),
            "address": int(exception.group(3), 16), "pid": pid}


def link_time(exe):
    with open(exe, "rb") as f:
        data = f.read(4096)
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE header")
    (stamp,) = struct.unpack_from("<I", data, pe + 8)
    return stamp


def utc(seconds):
    return (datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)).strftime("%Y-%m-%d %H:%M:%S")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    obj2yaml, folder, exe = sys.argv[1:]
    dumps = glob.glob(os.path.join(folder, "*.dmp"))
    if len(dumps) != 1:
        sys.exit(f"{len(dumps)} dumps in {folder}, want 1")
    dump = read_dump(obj2yaml, dumps[0])
    with open(os.path.join(folder, "analysis.txt"), encoding="ascii") as f:
        facts = dict(line.split(" ", 1) for line in f.read().splitlines() if line)

    process = dump["modules"][0]
    failing = [m for m in dump["modules"] if m["base"] <= dump["address"] < m["base"] + m["size"]]
    if len(failing) != 1:
        sys.exit(f"the exception address {dump['address']:#x} lies in {len(failing)} modules")
    failing = failing[0]
    stamp = link_time(exe)
    expected = {
        "20": f"0x{dump['code']:08X}",
        "6": str(dump["pid"]),
        "26": process["path"],
        "8": os.path.splitext(ntpath.basename(process["path"]))[0],
        "10": utc(stamp),
        "11": os.path.splitext(ntpath.basename(failing["path"]))[0],
        "14": f"0x{dump['address'] - failing['base']:X}",
        "7": f"0x{dump['thread']:X}",
    }
    errors = []
    if process["stamp"] != stamp:
        errors.append(f"the dump's stamp of the process image {process['stamp']} is not the file's {stamp}")
    if ntpath.basename(process["path"]).lower() != os.path.basename(exe).lower():
        errors.append(f"the dump's first module {process['path']} is not {exe}")
    for key, want in expected.items():
        if facts.get(key) != want:
            errors.append(f"key {key}: analyzer {facts.get(key)!r}, outside {want!r}")
    for line in errors:
        print(line)
    print("ok" if not errors else f"{len(errors)} mismatches")
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
