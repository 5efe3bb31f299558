#!/usr/bin/env python3
"""The class library's ordinal export tables.

Each brevik/exports/<family>.tsv lists one class family's exports, one row per
ordinal, tab-separated:

    ordinal  symbol  aliases  declaration

`symbol` is the GCC-mangled name, `aliases` a comma-separated list of further
ordinals of the same function ("-" for none), `declaration` the C++ text for
readers. Lines starting with "#" are comments.

    exports.py def TABLES DLL_DEF IMPORT_DEF   write the DLL's and the import library's .def
    exports.py check TABLES DLL                compare a built DLL's export table with the tables
    exports.py draft OBJECT FIRST [FILTER]     print draft rows for an object file's symbols
"""
import glob
import os
import re
import subprocess
import sys

LOWEST = 128


class Row:
    def __init__(self, path, lineno, ordinal, symbol, aliases, declaration):
        self.where = f"{os.path.basename(path)}:{lineno}"
        self.ordinal, self.symbol, self.aliases, self.declaration = ordinal, symbol, aliases, declaration


def fail(msg):
    sys.exit(f"exports.py: {msg}")


def read_tables(folder):
    rows = []
    for path in sorted(glob.glob(os.path.join(folder, "*.tsv"))):
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                line = line.rstrip("\n")
                if not line.strip() or line.startswith("#"):
                    continue
                cols = line.split("\t")
                if len(cols) != 4:
                    fail(f"{path}:{n}: want 4 tab-separated columns, found {len(cols)}")
                try:
                    ordinal = int(cols[0])
                    aliases = [] if cols[2] in ("", "-") else [int(a) for a in cols[2].split(",")]
                except ValueError:
                    fail(f"{path}:{n}: ordinals must be numbers")
                rows.append(Row(path, n, ordinal, cols[1].strip(), aliases, cols[3]))
    seen, symbols = {}, {}
    for r in rows:
        for o in [r.ordinal] + r.aliases:
            if not LOWEST <= o <= 65535:
                fail(f"{r.where}: ordinal {o} out of range")
            if o in seen:
                fail(f"{r.where}: ordinal {o} already used at {seen[o]}")
            seen[o] = r.where
        if r.symbol in symbols:
            fail(f"{r.where}: {r.symbol} already exported at {symbols[r.symbol]}; list the ordinal as an alias there")
        symbols[r.symbol] = r.where
    return rows


def variant(symbol):
    """For a complete-object constructor or destructor (C1/D1), the base-object
    variant (C2/D2) that derived classes in other modules call; else None."""
    m = re.match(r"_ZN(K?)", symbol)
    if not m:
        return None
    i = m.end()
    while i < len(symbol) and symbol[i].isdigit():
        j = i
        while symbol[j].isdigit():
            j += 1
        i = j + int(symbol[i:j])
    if symbol[i:i + 2] in ("C1", "D1") and symbol[i + 2:i + 3] == "E":
        return symbol[:i + 1] + "2" + symbol[i + 2:]
    return None


def write_defs(folder, dll_def, import_def):
    rows = sorted(read_tables(folder), key=lambda r: r.ordinal)
    with open(dll_def, "w") as f:
        f.write("; Generated from brevik/exports/*.tsv by tools/exports.py\nLIBRARY brevik.dll\nEXPORTS\n")
        for r in rows:
            f.write(f"  {r.symbol} @{r.ordinal} NONAME\n")
            for a in r.aliases:
                # An export name only to give the second ordinal a slot; NONAME hides it.
                f.write(f"  dvOrdinal{a} = {r.symbol} @{a} NONAME\n")
    with open(import_def, "w") as f:
        f.write("; Generated from brevik/exports/*.tsv by tools/exports.py\nLIBRARY brevik.dll\nEXPORTS\n")
        for r in rows:
            f.write(f"  {r.symbol} @{r.ordinal} NONAME\n")
            v = variant(r.symbol)
            if v:
                f.write(f"  {v} @{r.ordinal} NONAME\n")


def dll_exports(dll):
    out = subprocess.run(["llvm-readobj", "--coff-exports", dll], check=True, capture_output=True, text=True).stdout
    exports = {}
    for block in re.findall(r"Export \{(.*?)\}", out, re.S):
        ordinal = int(re.search(r"Ordinal: (\d+)", block).group(1))
        name = re.search(r"Name: ?(.*)", block).group(1).strip()
        rva = int(re.search(r"RVA: (0x[0-9A-Fa-f]+)", block).group(1), 16)
        if rva:
            exports[ordinal] = name
    return exports


def check(folder, dll):
    rows = read_tables(folder)
    wanted = {o for r in rows for o in [r.ordinal] + r.aliases}
    have = dll_exports(dll)
    problems = []
    problems += [f"named export {n!r} at ordinal {o}" for o, n in sorted(have.items()) if n]
    problems += [f"ordinal {o} exported but in no table" for o in sorted(set(have) - wanted)]
    problems += [f"ordinal {o} in the tables but not exported" for o in sorted(wanted - set(have))]
    for p in problems:
        print(p)
    print(f"{len(have)} exports, {len(wanted)} table ordinals, {len(problems)} problems")
    return 1 if problems else 0


def draft(obj, first, pattern=""):
    out = subprocess.run(["x86_64-w64-mingw32-nm", "--defined-only", obj], check=True, capture_output=True, text=True).stdout
    syms = sorted({l.split()[-1] for l in out.splitlines() if " T " in l and pattern in l})
    demangled = subprocess.run(["x86_64-w64-mingw32-c++filt"], input="\n".join(syms), capture_output=True, text=True).stdout.splitlines()
    for n, (s, d) in enumerate(zip(syms, demangled)):
        if re.search(r"[CD]2E", s):
            continue
        print(f"{first + n}\t{s}\t-\t{d}")


if __name__ == "__main__":
    a = sys.argv[1:]
    if a[:1] == ["def"] and len(a) == 4:
        write_defs(a[1], a[2], a[3])
    elif a[:1] == ["check"] and len(a) == 3:
        sys.exit(check(a[1], a[2]))
    elif a[:1] == ["draft"] and len(a) in (3, 4):
        draft(a[1], int(a[2]), a[3] if len(a) == 4 else "")
    else:
        sys.exit(__doc__)
