#!/usr/bin/env python3
"""Reads the crash tests' minidumps with obj2yaml, outside the library.

    check_crash_dumps.py OBJ2YAML FOLDER CASE...

Each FOLDER/CASE holds exactly one .dmp file and expect.txt, one fact a line:
    code 0xC0000005          the exception stream's code
    address 0x140001530      its exception address
    address-in NAME          the address lies inside the module whose file is NAME
    thread 0x11C             the exception stream's thread
    first-module NAME        the module list starts with NAME (the executable)
"""
import glob
import ntpath
import os
import re
import subprocess
import sys


def dump_yaml(obj2yaml, path):
    """obj2yaml's text of a minidump; ValueError for another file."""
    text = subprocess.run([obj2yaml, path], check=True, capture_output=True, text=True, errors="replace").stdout
    if not text.startswith("--- !minidump"):
        raise ValueError("not a minidump")
    return text


def read_dump(obj2yaml, path):
    text = dump_yaml(obj2yaml, path)
    modules = []
    for m in re.finditer(r"- Base of Image:\s+(0x[0-9A-Fa-f]+)\s*\n\s+Size of Image:\s+(0x[0-9A-Fa-f]+)"
                         r"(?:\s*\n\s+(?!- )[^\n]*)*?\n\s+Module Name:\s+'([^']*)'", text):
        modules.append((int(m.group(1), 16), int(m.group(2), 16), ntpath.basename(m.group(3)).lower()))
    exception = re.search(r"- Type:\s+Exception\s*\n\s+Thread ID:\s+(0x[0-9A-Fa-f]+)\s*\n\s+Exception Record:\s*\n"
                          r"\s+Exception Code:\s+(0x[0-9A-Fa-f]+)(?:\s*\n\s+Exception Address:\s+(0x[0-9A-Fa-f]+))?",
                          text)
    if not exception:
        raise ValueError("no exception stream")
    return {
        "modules": modules,
        "thread": int(exception.group(1), 16),
        "code": int(exception.group(2), 16),
        "address": int(exception.group(3) or "0", 16),
    }


def check_case(obj2yaml, folder):
    dumps = glob.glob(os.path.join(folder, "*.dmp"))
    if len(dumps) != 1:
        return [f"{len(dumps)} dumps, want 1"]
    dump = read_dump(obj2yaml, dumps[0])
    errors = []
    with open(os.path.join(folder, "expect.txt"), encoding="ascii") as f:
        facts = [line.split(None, 1) for line in f.read().splitlines() if line.strip()]
    if not facts:
        errors.append("nothing expected")
    for key, value in facts:
        if key in ("code", "address", "thread"):
            if dump[key] != int(value, 16):
                errors.append(f"{key} {dump[key]:#x}, want {value}")
        elif key == "address-in":
            inside = [name for base, size, name in dump["modules"] if base <= dump["address"] < base + size]
            if inside != [value.lower()]:
                errors.append(f"address {dump['address']:#x} in {inside or 'no module'}, want {value}")
        elif key == "first-module":
            first = dump["modules"][0][2] if dump["modules"] else None
            if first != value.lower():
                errors.append(f"first module {first}, want {value}")
        else:
            errors.append(f"unknown fact {key}")
    return errors


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    obj2yaml, root, cases = sys.argv[1], sys.argv[2], sys.argv[3:]
    failed = False
    for case in cases:
        try:
            errors = check_case(obj2yaml, os.path.join(root, case))
        except (OSError, ValueError, subprocess.CalledProcessError) as e:
            errors = [str(e)]
        print(f"{case}: {'; '.join(errors) if errors else 'ok'}")
        failed = failed or bool(errors)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
