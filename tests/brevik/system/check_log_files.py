#!/usr/bin/env python3
"""Reads the log files that probe_log_files.exe leaves and checks them against
bytes worked out here, from the file formats alone: UTF-16LE text, the
byte-order mark FF FE once at the start of every file the logs create, CRLF
line ends, the structured and debug line formats, and which lines the size
and day cycles put in which file.

    check_log_files.py FOLDER
"""
import glob
import os
import re
import sys

MARK = b"\xff\xfe"
STAMP = "2024-02-28, 13:05:09:007"
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def utf16(text):
    return text.encode("utf-16-le")


def check_text_file(name, data):
    """A file a log created: the mark once at 0, then whole CRLF lines."""
    check(data[:2] == MARK, f"{name}: does not start with FF FE")
    check(len(data) % 2 == 0, f"{name}: odd byte count {len(data)}")
    try:
        text = data[2:].decode("utf-16-le")
    except UnicodeDecodeError as e:
        check(False, f"{name}: not UTF-16LE: {e}")
        return []
    check("\ufeff" not in text, f"{name}: a second byte-order mark")
    check(text.endswith("\r\n"), f"{name}: the last line has no CRLF")
    lines = text.split("\r\n")[:-1]
    for line in lines:
        check("\r" not in line and "\n" not in line, f"{name}: a bare CR or LF in {line!r}")
    return lines


def structured(folder):
    words = ["Information", "Warning", "Error", "AuditSuccess", "AuditFailure", "Debug", "Unknown"]
    lines = [f'{w}, {STAMP}, Module, Function, "type {t}"' for t, w in enumerate(words, 1)]
    lines.append(f'Error, {STAMP}, Module, 0x0000012345678ABC, "pointer"')
    lines.append(f'Warning, {STAMP}, , , "tab here and "quotes", commas\u00e9\u4e2d"')
    data = read(folder, "structured.csv")
    check_text_file("structured.csv", data)
    check(data == MARK + utf16("".join(l + "\r\n" for l in lines)), "structured.csv: not the expected bytes")


def size_cycle(folder):
    # Before each write: a file larger than 1000 bytes hands over to the next
    # index (after 3 comes 1 again), which starts empty with its mark.
    files, index = {1: MARK}, 1
    for i in range(35):
        if len(files[index]) > 1000:
            index = index % 3 + 1
            files[index] = MARK
        files[index] += utf16(f"line {i:03d} {'x' * 40}\r\n")
    for n, expected in files.items():
        name = f"cycle_{n}.log"
        data = read(folder, name)
        check_text_file(name, data)
        check(data == expected, f"{name}: not the expected lines")
        check(len(data) - 102 <= 1000, f"{name}: grew past the limit by more than its last line")


def day_switch(folder):
    for name, lines in [("day_20240228.log", ["before midnight"]),
                        ("day_20240229.log", ["after midnight", "later that day"])]:
        data = read(folder, name)
        check_text_file(name, data)
        check(data == MARK + utf16("".join(l + "\r\n" for l in lines)), f"{name}: not the expected lines")


def step_back(folder):
    # The clock went back to the 28th for a while: each day's file keeps all
    # of its lines, in the order written.
    for name, lines in [("stepback_20240228.log", ["A", "C"]), ("stepback_20240229.log", ["B", "D"])]:
        data = read(folder, name)
        check_text_file(name, data)
        check(data == MARK + utf16("".join(l + "\r\n" for l in lines)), f"{name}: not the expected lines")


def nul_texts(folder):
    # A NUL in a formatted text ends the text; the line still ends with its
    # quote and CRLF, and the next entry starts a line of its own.
    lines = [f'Information, {STAMP}, A, B, "kept"', f'Debug, {STAMP}, A, B, "next"']
    data = read(folder, "nulcut.csv")
    check_text_file("nulcut.csv", data)
    check(data == MARK + utf16("".join(l + "\r\n" for l in lines)), "nulcut.csv: not the expected bytes")
    data = read(folder, "nulcut.log")
    check_text_file("nulcut.log", data)
    check(data == MARK + utf16("kept\r\n\r\nnext\r\n"), "nulcut.log: not the expected bytes")
    debug_log(folder, "nuldebug", [("Information", "kept"), ("Warning", "next")])


def foreign(folder):
    data = read(folder, "foreign.log")
    # A file that does not end with a line end gets one before the first
    # line, so that the line is never joined to what was there.
    check(data == b"abcdef" + utf16("\r\nafter foreign bytes\r\n"), "foreign.log: the foreign bytes did not stay")


def debug_log(folder, base="debug", expected=None):
    names = [os.path.basename(p) for p in glob.glob(os.path.join(folder, base + "-0x*.log"))]
    check(len(names) == 1, f"one debug log with the process id expected, found {names}")
    if len(names) != 1:
        return
    pid = re.fullmatch(re.escape(base) + r"-0x([0-9A-F]{4,})\.log", names[0])
    check(pid is not None, f"{names[0]}: not a process-id name")
    lines = check_text_file(names[0], read(folder, names[0]))
    pattern = re.compile(r"(\d{4})-(\d\d)-(\d\d)-(\d\d)-(\d\d)-(\d\d)-(\d{3}) : " + re.escape(base) +
                         r" : 0x([0-9A-F]{4,}) : 0x[0-9A-F]{4,} : (Information|Warning|Error) : (.*)")
    if expected is None:
        expected = [("Information", "information 1"), ("Warning", "warning"), ("Error", "error")]
    check(len(lines) == len(expected), f"{names[0]}: {len(lines)} lines")
    for line, (word, message) in zip(lines, expected):
        m = pattern.fullmatch(line)
        check(m is not None, f"{names[0]}: {line!r} has not the entry format")
        if m and pid:
            check(m.group(8) == pid.group(1), f"{names[0]}: process id {m.group(8)} in the line")
            check((m.group(9), m.group(10)) == (word, message), f"{names[0]}: {line!r}")


def main(folder):
    expected = {"structured.csv", "cycle_1.log", "cycle_2.log", "cycle_3.log", "day_20240228.log",
                "day_20240229.log", "foreign.log", "stepback_20240228.log", "stepback_20240229.log", "nulcut.csv",
                "nulcut.log"}
    present = set(os.listdir(folder))
    check(expected <= present, f"missing files: {sorted(expected - present)}")
    if not failures:
        structured(folder)
        size_cycle(folder)
        day_switch(folder)
        step_back(folder)
        foreign(folder)
        debug_log(folder)
        nul_texts(folder)
    for f in failures:
        print(f)
    print(f"{len(present)} files, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
