#!/usr/bin/env python3
"""Checks what the logical failure analyzer read from modules against the
module files themselves, outside the library.

    check_failure_evidence.py LLVM_READOBJ FOLDER

FOLDER/failure_analysis_evidence.txt holds one fact a line, about a file of
FOLDER:
    time FILE YYYY-MM-DD HH:MM:SS   the link time stamp of the file, UTC
    guid FILE XX XX ... XX          the file's CodeView PDBGUID, 16 bytes
The time stamp is read with struct from the PE header; the GUID is what
llvm-readobj prints for the debug directory.
"""
import datetime
import os
import re
import struct
import subprocess
import sys


def link_time(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    if data[:2] != b"MZ":
        raise ValueError(path + ": no DOS header")
    nt = struct.unpack_from("<I", data, 0x3C)[0]
    if data[nt:nt + 4] != b"PE\0\0":
        raise ValueError(path + ": no PE signature")
    # Signed seconds since 1970, 8 bytes after the signature.
    stamp = struct.unpack_from("<i", data, nt + 8)[0]
    moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=stamp)
    return moment.strftime("%Y-%m-%d %H:%M:%S")


def pdb_guid(readobj, path):
    text = subprocess.run([readobj, "--coff-debug-directory", path], check=True, capture_output=True,
                          text=True).stdout
    found = re.search(r"PDBGUID: \(([0-9A-F ]+)\)", text)
    if not found:
        raise ValueError(path + ": no PDBGUID")
    return found.group(1)


def main():
    readobj, folder = sys.argv[1], sys.argv[2]
    failures = 0
    checked = 0
    with open(os.path.join(folder, "failure_analysis_evidence.txt")) as f:
        for line in f:
            kind, name, value = line.rstrip("\n").split(" ", 2)
            path = os.path.join(folder, name)
            expected = link_time(path) if kind == "time" else pdb_guid(readobj, path)
            checked += 1
            if value != expected:
                failures += 1
                print("%s of %s: the analyzer read %s, the file holds %s" % (kind, name, value, expected))
    if checked == 0:
        print("no evidence to check")
        return 1
    print("%d facts checked, %d differ" % (checked, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
