#!/usr/bin/env python3
"""An independent reader of record-store files: struct and zlib only, no code
shared with the library.

The Windows tests leave a store file NAME.dvs beside NAME.json, which says
what the file must hold:

    {"ids": [file_id1, file_id2, record_id1, record_id2],
     "checksums": true,              # data and fixed-area CRCs written
     "fixed_area": "hex",            # the fixed area's bytes
     "statistics": [8 numbers],      # what GetStatistics answered
     "records": {"offset": "hex"},   # every used record: offset -> data
     "mode": "heap"}                 # which rule set applies

A file whose writer died or whose write failed at any point of a change
("mode": "left") need not be clean: its length field may be 0, links may
be stale and free space unmerged. Only the records are checked: the chain
read as a store opens it (where no sound header stands, a file never
closed may end in an unfinished last step, when no sound header stands
anywhere behind), every used record's data CRC, and "records" is what
the store found. A file never closed may also hold torn records, left by a
write cut short whose undo failed too: a header whose first 16 bytes stand
but whose checksum fails (its extent runs to the next sound header, which
must name it as its predecessor, or by its own size to an unfinished end;
its record is whole when its used bytes match its data CRC, or without
checksums when that is 0, else free), and
records whose data CRC fails (taken as free); at most one record in all may
so be lost.

A ring ("mode": "ring") keeps its next write position and its newest record
in the first 16 bytes of the fixed area; its manifest adds

     "limit": n,                     # the file size limit, 0 for none
     "user_area": "hex",             # the fixed area behind the ring header
     "writes": [[offset, "hex"]...]  # the latest writes, oldest first: the
                                     # ring holds a run of them ending with
                                     # the last (left out when unknown)

    check_datastore.py DIR...         check every NAME.dvs in the folders
    check_datastore.py FILE.dvs...    check those files
    --self-test (first)               first show that the rules catch what
                                      they are for, on files made here

Each rule is a function taking a Store and a manifest and returning a list of
problems. RULES names the rule set of each mode; a new kind of store adds its
own rules and mode here.
"""
import glob
import json
import os
import struct
import sys
import zlib

FILE_HEADER = struct.Struct("<IIQIIII")   # ids, length, F, fixed CRC, header CRC, reserved
RECORD_HEADER = struct.Struct("<IIQQIIII")  # ids, own offset, previous, A, U, data CRC, header CRC


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


class Record:
    def __init__(self, offset, raw):
        (self.id1, self.id2, self.own, self.previous, self.allocated, self.used, self.data_crc,
         self.header_crc) = RECORD_HEADER.unpack(raw)
        self.offset = offset
        self.raw = raw

    @property
    def end(self):
        return self.offset + RECORD_HEADER.size + self.allocated

    @property
    def free(self):
        return self.used == 0


class Store:
    """The file cut into its header, fixed area and record chain. Walking
    stops at the first header that is not whole; the rules report it."""

    def __init__(self, data):
        self.data = data
        self.size = len(data)
        self.header = FILE_HEADER.unpack_from(data, 0) if self.size >= FILE_HEADER.size else None
        self.fixed_size = self.header[3] if self.header else 0
        self.first = FILE_HEADER.size + self.fixed_size
        self.records = []
        self.walk_problem = None
        at = self.first
        while at < self.size:
            if self.size - at < RECORD_HEADER.size:
                self.walk_problem = f"{self.size - at} stray bytes at {at}"
                break
            r = Record(at, data[at:at + RECORD_HEADER.size])
            self.records.append(r)
            if r.allocated > self.size - at - RECORD_HEADER.size:
                self.walk_problem = f"record at {at} reaches past the end"
                break
            at = r.end

    def data_of(self, r):
        start = r.offset + RECORD_HEADER.size
        return self.data[start:start + r.used]


def header_crc(raw, field_offset):
    zeroed = raw[:field_offset] + b"\0\0\0\0" + raw[field_offset + 4:]
    return crc32(zeroed)


# ---------------------------------------------------------------- rules

def rule_file_header(s, m):
    if s.header is None:
        return [f"file of {s.size} bytes has no header"]
    id1, id2, length, fixed, fixed_crc, hcrc, reserved = s.header
    p = []
    if hcrc != header_crc(s.data[:FILE_HEADER.size], 24):
        p.append("file header CRC")
    if [id1, id2] != m["ids"][:2]:
        p.append(f"file ids {id1:#x},{id2:#x}")
    if reserved:
        p.append("reserved field not 0")
    if s.size < FILE_HEADER.size + fixed:
        p.append("file shorter than its fixed area")
    return p


def rule_clean_length(s, m):
    """A cleanly closed file carries its own length."""
    if s.header and s.header[2] != s.size:
        return [f"length field {s.header[2]} for a file of {s.size} bytes"]
    return []


def rule_fixed_area(s, m):
    if s.header is None:
        return []
    fixed = s.data[FILE_HEADER.size:s.first]
    p = []
    if "fixed_area" in m and fixed.hex() != m["fixed_area"]:
        p.append("fixed area bytes differ")
    want = crc32(fixed) if m.get("checksums", True) and s.fixed_size else 0
    if s.header[4] != want:
        p.append(f"fixed-area CRC {s.header[4]:#x}, want {want:#x}")
    return p


def rule_record_headers(s, m):
    p = []
    for r in s.records:
        where = f"record at {r.offset}"
        if r.header_crc != header_crc(r.raw, 36):
            p.append(f"{where}: header CRC")
        if [r.id1, r.id2] != m["ids"][2:]:
            p.append(f"{where}: record ids")
        if r.own != r.offset:
            p.append(f"{where}: own offset {r.own}")
        if r.used > r.allocated:
            p.append(f"{where}: used {r.used} > allocated {r.allocated}")
        if r.previous and r.previous > r.offset - RECORD_HEADER.size:
            p.append(f"{where}: previous {r.previous} too close")
    return p


def rule_data_crc(s, m):
    p = []
    checksums = m.get("checksums", True)
    for r in s.records:
        if r.free:
            continue
        want = crc32(s.data_of(r)) if checksums else 0
        if r.data_crc != want:
            p.append(f"record at {r.offset}: data CRC {r.data_crc:#x}, want {want:#x}")
    return p


def rule_chain_ends_at_file_end(s, m):
    return [s.walk_problem] if s.walk_problem else []


def rule_previous_is_predecessor(s, m):
    p = []
    before = 0
    for r in s.records:
        if r.previous != before:
            p.append(f"record at {r.offset}: previous {r.previous}, predecessor {before}")
        before = r.offset
    return p


def rule_previous_is_zero(s, m):
    return [f"record at {r.offset}: previous {r.previous}" for r in s.records if r.previous]


def rule_no_adjacent_free(s, m):
    return [f"free records at {a.offset} and {b.offset} side by side"
            for a, b in zip(s.records, s.records[1:]) if a.free and b.free]


def rule_clean_tail(s, m):
    if not s.records:
        return []
    last = s.records[-1]
    if last.free:
        return [f"free record at the end ({last.offset})"]
    if last.used != last.allocated:
        return [f"slack at the end ({last.offset})"]
    return []


def statistics(s):
    full = [r for r in s.records if r.used and r.used == r.allocated]
    partial = [r for r in s.records if r.used and r.used != r.allocated]
    free = [r for r in s.records if r.free]
    return [len(full), sum(r.allocated for r in full),
            len(partial), sum(r.used for r in partial),
            len(free), sum(r.allocated for r in free),
            len(partial), sum(r.allocated - r.used for r in partial)]


def rule_statistics(s, m):
    if "statistics" not in m:
        return []
    got = statistics(s)
    return [] if got == m["statistics"] else [f"statistics {got}, the store said {m['statistics']}"]


def rule_used_records(s, m):
    if "records" not in m:
        return []
    have = {str(r.offset): s.data_of(r).hex() for r in s.records if not r.free}
    want = m["records"]
    p = [f"record at {o} missing" for o in want if o not in have]
    p += [f"record at {o} not in the model" for o in have if o not in want]
    p += [f"record at {o}: data differ" for o in want if o in have and have[o] != want[o]]
    return p


RING_HEADER = struct.Struct("<QQ")  # next write position, newest record


def ring_offsets(s):
    """The ring header; a header never written stands for the first record."""
    next_write, newest = RING_HEADER.unpack_from(s.data, FILE_HEADER.size)
    if not next_write or not newest:
        next_write = newest = s.first
    return next_write, newest


def ring_order(s):
    """The records oldest first: from the next write position to the end of
    the file, then from the first record up to the newest."""
    next_write, newest = ring_offsets(s)
    return ([r for r in s.records if r.offset >= next_write] +
            [r for r in s.records if r.offset <= newest and r.offset < next_write])


def rule_ring_header(s, m):
    if s.header is None:
        return []
    if s.fixed_size < RING_HEADER.size:
        return [f"fixed area of {s.fixed_size} bytes holds no ring header"]
    next_write, newest = ring_offsets(s)
    by_offset = {r.offset: r for r in s.records}
    p = []
    for name, at in (("next write", next_write), ("newest", newest)):
        if not s.first <= at <= s.size:
            p.append(f"{name} {at} outside {s.first}..{s.size}")
        elif at != s.size and at not in by_offset:
            p.append(f"{name} {at} is no record")
    if not p and newest in by_offset and by_offset[newest].end != next_write:
        p.append(f"newest record at {newest} ends at {by_offset[newest].end}, next write at {next_write}")
    if not p and newest == s.size and next_write != newest:
        p.append(f"no newest record, but next write at {next_write}")
    return p


def rule_ring_limit(s, m):
    limit = m.get("limit", 0)
    return [f"file of {s.size} bytes passes the limit {limit}"] if limit and s.size > limit else []


def rule_ring_records_used(s, m):
    return [f"free record at {r.offset}" for r in s.records if r.free]


def rule_user_area(s, m):
    if s.header is None or "user_area" not in m:
        return []
    have = s.data[FILE_HEADER.size + RING_HEADER.size:s.first].hex()
    return [] if have == m["user_area"] else ["user area bytes differ"]


def rule_ring_holds_latest_writes(s, m):
    if "writes" not in m or s.header is None or s.fixed_size < RING_HEADER.size:
        return []
    held = [[r.offset, s.data_of(r).hex()] for r in ring_order(s)]
    writes = m["writes"]
    if not held:
        return ["ring holds nothing"] if writes else []
    if len(held) > len(writes) or writes[len(writes) - len(held):] != held:
        return [f"ring of {len(held)} records is not a run of the latest writes"]
    return []


def sound_record_at(s, at, ids):
    """The record whose header stands whole and sound at offset at."""
    raw = s.data[at:at + RECORD_HEADER.size]
    if len(raw) < RECORD_HEADER.size:
        return None
    r = Record(at, raw)
    if r.header_crc != header_crc(raw, 36) or [r.id1, r.id2] != ids or r.own != at:
        return None
    if r.used > r.allocated or r.allocated > s.size - at - RECORD_HEADER.size:
        return None
    if r.previous and r.previous > at - RECORD_HEADER.size:
        return None
    return r


def torn_record_at(s, m, at, ids):
    """A header torn by a rewrite cut short, as a Record with its extent
    and used size recovered; None when the bytes at at are no such header.
    Raises ValueError with the problem when the header behind disowns it."""
    raw = s.data[at:at + RECORD_HEADER.size]
    if len(raw) < RECORD_HEADER.size:
        return None
    r = Record(at, raw)
    if r.header_crc == header_crc(raw, 36) or [r.id1, r.id2] != ids or r.own != at:
        return None
    mark = struct.pack("<I", ids[0])
    behind = s.data.find(mark, at + RECORD_HEADER.size)
    while behind != -1 and not sound_record_at(s, behind, ids):
        behind = s.data.find(mark, behind + 1)
    if behind != -1:
        nxt = sound_record_at(s, behind, ids)
        if nxt.previous not in (0, at):
            raise ValueError(f"torn header at {at}: the header at {behind} names {nxt.previous}")
        r.allocated = behind - at - RECORD_HEADER.size
    elif r.allocated > s.size - at - RECORD_HEADER.size:
        return None
    start = at + RECORD_HEADER.size
    r.lost = bool(r.used)
    unchecked = not m.get("checksums", True) and r.data_crc == 0
    if r.used and r.used <= r.allocated and (unchecked or crc32(s.data[start:start + r.used]) == r.data_crc):
        r.lost = False
    else:
        r.used = 0
    return r


def left_chain(s, m):
    """The chain of a file left at any point of a change, and the problem
    that ends it, if any: a bad header may end the chain only in a file
    never closed (length 0) with no sound header behind it, or be a torn
    header there."""
    ids = m["ids"][2:]
    records, at = [], s.first
    while at < s.size:
        r = sound_record_at(s, at, ids)
        if not r and s.header[2] == 0:
            try:
                r = torn_record_at(s, m, at, ids)
            except ValueError as problem:
                return records, str(problem)
        if r:
            records.append(r)
            at = r.end
            continue
        if s.header[2] != 0:
            return records, f"no sound header at {at} in a closed file"
        mark = struct.pack("<I", ids[0])
        behind = s.data.find(mark, at + 1)
        while behind != -1:
            if sound_record_at(s, behind, ids):
                return records, f"no sound header at {at}, but one at {behind} behind it"
            behind = s.data.find(mark, behind + 1)
        break
    return records, None


def rule_left_records(s, m):
    if s.header is None:
        return []
    records, problem = left_chain(s, m)
    p = [problem] if problem else []
    lost = [r.offset for r in records if getattr(r, "lost", False)]
    for r in records:
        if r.used and m.get("checksums", True) and r.data_crc != crc32(s.data_of(r)):
            if s.header[2] != 0:
                p.append(f"record at {r.offset}: data CRC")
            lost.append(r.offset)
            r.used = 0
    if len(lost) > 1:
        p.append(f"torn records at {lost}: more than one lost")
    have = {str(r.offset): s.data_of(r).hex() for r in records if r.used}
    want = m.get("records", {})
    p += [f"record at {o} missing (the store found it)" for o in want if o not in have]
    p += [f"record at {o} found (the store did not)" for o in have if o not in want]
    p += [f"record at {o}: data differ" for o in want if o in have and have[o] != want[o]]
    return p


COMMON = [rule_file_header, rule_clean_length, rule_fixed_area, rule_record_headers, rule_data_crc,
          rule_chain_ends_at_file_end, rule_statistics, rule_used_records]
RULES = {
    # The record heap: records linked to their physical predecessors, free
    # space merged and never left at the end.
    "heap": COMMON + [rule_previous_is_predecessor, rule_no_adjacent_free, rule_clean_tail],
    # A ring inside a store never links its records, frees none, keeps its
    # positions in a header of its own and stays within its limit.
    # Whatever a writer left (heap or ring): the records a store finds.
    "left": [rule_file_header, rule_left_records],
    "ring": COMMON + [rule_previous_is_zero, rule_ring_header, rule_ring_limit, rule_ring_records_used,
                      rule_user_area, rule_ring_holds_latest_writes],
}


def check(data, manifest):
    store = Store(data)
    problems = []
    for rule in RULES[manifest.get("mode", "heap")]:
        problems += [f"{rule.__name__}: {p}" for p in rule(store, manifest)]
    # A file the store refused: the reader must find it damaged too.
    if manifest.get("refused"):
        return [] if problems else ["the store refused a file in which the reader finds no problem"]
    return problems


def check_file(path):
    with open(path, "rb") as f:
        data = f.read()
    with open(os.path.splitext(path)[0] + ".json", encoding="utf-8") as f:
        return check(data, json.load(f))


# ---------------------------------------------------------------- self-test

IDS = [0x11, 0x22, 0x33, 0x44]


def make_store(fixed, records, length=None):
    """records: (allocated, data or None for a free record, previous or None
    for the physical predecessor)."""
    body, offset, before, model = b"", FILE_HEADER.size + len(fixed), 0, {}
    for allocated, data, previous in records:
        used = len(data) if data else 0
        prev = before if previous is None else previous
        raw = RECORD_HEADER.pack(IDS[2], IDS[3], offset, prev, allocated, used, crc32(data) if data else 0, 0)
        raw = raw[:36] + struct.pack("<I", crc32(raw))
        body += raw + (data or b"") + b"\xAA" * (allocated - used)
        if data:
            model[str(offset)] = data.hex()
        before, offset = offset, offset + RECORD_HEADER.size + allocated
    size = FILE_HEADER.size + len(fixed) + len(body)
    head = FILE_HEADER.pack(IDS[0], IDS[1], size if length is None else length, len(fixed), crc32(fixed), 0, 0)
    head = head[:24] + struct.pack("<I", crc32(head)) + head[28:]
    data = head + fixed + body
    manifest = {"ids": IDS, "checksums": True, "fixed_area": fixed.hex(), "records": model}
    manifest["statistics"] = statistics(Store(data))
    return data, manifest


def self_test():
    good = [(5, b"abcde", None), (10, None, None), (50, b"xyz", None), (4, b"last", None)]
    data, manifest = make_store(b"FIXD", good)
    assert check(data, manifest) == [], check(data, manifest)
    flipped = bytearray(data)
    flipped[90] ^= 1
    cases = {
        "rule_record_headers": (bytes(flipped), manifest),
        "rule_previous_is_predecessor": make_store(b"FIXD", good[:3] + [(4, b"last", 36)]),
        "rule_clean_tail": make_store(b"FIXD", good + [(8, None, None)]),
        "rule_no_adjacent_free": make_store(b"FIXD", good[:2] + [(7, None, None)] + good[2:]),
        "rule_chain_ends_at_file_end": (data + b"\0", manifest),
        "rule_clean_length": make_store(b"FIXD", good, length=0),
        "rule_data_crc": (data[:-1] + b"X", manifest),
        "rule_statistics": (data, dict(manifest, statistics=[0] * 8)),
        "rule_used_records": (data, dict(manifest, records={})),
        "rule_fixed_area": (data[:32] + b"FIXE" + data[36:], manifest),
    }
    cases = [(rule, bad, m) for rule, (bad, m) in cases.items()] + ring_cases() + left_cases()
    for rule, bad, m in cases:
        found = check(bad, m)
        if not any(p.startswith(rule + ":") for p in found):
            print(f"self-test: {rule} missed its fault; found {found}")
            return False
    return True


def make_ring(user, records, next_index, newest_index, limit=0):
    """A wrapped ring: records (allocated, data) from the first record on;
    the ring header names records by index (len(records): the file's end)."""
    offsets, at = [], FILE_HEADER.size + RING_HEADER.size + len(user)
    for allocated, _ in records:
        offsets.append(at)
        at += RECORD_HEADER.size + allocated
    offsets.append(at)
    fixed = RING_HEADER.pack(offsets[next_index], offsets[newest_index]) + user
    data, manifest = make_store(fixed, [(allocated, payload, 0) for allocated, payload in records])
    del manifest["fixed_area"]
    order = list(range(next_index, len(records))) + list(range(0, newest_index + 1))
    manifest.update(mode="ring", limit=limit, user_area=user.hex(),
                    writes=[[offsets[i], (records[i][1] or b"").hex()] for i in order])
    return data, manifest


def ring_cases():
    """A good wrapped ring, and one fault for each of the ring's rules."""
    good = [(10, b"newer-one!"), (12, b"newest-two"), (20, b"oldest-record"), (6, b"older!")]
    data, manifest = make_ring(b"USER", good, 2, 1, limit=300)
    assert check(data, manifest) == [], check(data, manifest)
    earlier = [[0, "ff"]] + manifest["writes"]
    assert check(data, dict(manifest, writes=earlier)) == [], "a run of the latest writes"
    linked = make_store(data[FILE_HEADER.size:FILE_HEADER.size + 20], [(a, d, None) for a, d in good])[0]
    return [
        ("rule_previous_is_zero", linked, manifest),
        ("rule_ring_header", *make_ring(b"USER", good, 2, 0)),
        ("rule_ring_header", data[:32] + struct.pack("<Q", 500) + data[40:], manifest),
        ("rule_ring_limit", data, dict(manifest, limit=200)),
        ("rule_ring_records_used", *make_ring(b"USER", good[:3] + [(6, None)], 2, 1)),
        ("rule_user_area", data, dict(manifest, user_area="55534552ff")),
        ("rule_ring_holds_latest_writes", data, dict(manifest, writes=manifest["writes"][:-1])),
        ("rule_ring_holds_latest_writes", data, dict(manifest, writes=manifest["writes"][1:])),
    ]


def left_cases():
    """A file left open with an unfinished append, and the same file with a
    zeroed header in the middle or closed, or a record the store missed."""
    good = [(5, b"abcde", None), (10, None, None), (50, b"xyz", None), (4, b"last", None)]
    data, manifest = make_store(b"FIXD", good, length=0)
    manifest = {"mode": "left", "ids": IDS, "checksums": True, "records": manifest["records"]}
    tail = data + b"\0" * 40 + b"unfinished"
    assert check(tail, manifest) == [], check(tail, manifest)
    second = FILE_HEADER.size + 4 + RECORD_HEADER.size + 5
    zeroed = tail[:second] + b"\0" * RECORD_HEADER.size + tail[second + RECORD_HEADER.size:]
    closed = make_store(b"FIXD", good, length=len(tail))[0][:32] + tail[32:]
    fewer = dict(manifest, records=dict(list(manifest["records"].items())[1:]))

    # Torn by a rewrite cut short: the third record's header with its
    # link half rewritten stands whole; its data rewritten half is lost,
    # and so is the first record's after a header rewrite that changed
    # its used size. One loss opens, two are damage.
    third = second + RECORD_HEADER.size + 10
    def torn_header(file, at, field, value):
        return file[:at + field] + value + file[at + field + len(value):]
    link = torn_header(data, third, 16, struct.pack("<I", 12345))
    assert check(link, manifest) == [], check(link, manifest)
    half = data[:third + 41] + b"X" + data[third + 42:]
    smaller = dict(manifest, records={o: d for o, d in manifest["records"].items() if o != str(third)})
    assert check(half, smaller) == [], check(half, smaller)
    first = FILE_HEADER.size + 4
    resized = torn_header(data, first, 28, struct.pack("<I", 3))
    others = dict(manifest, records={o: d for o, d in manifest["records"].items() if o != str(first)})
    assert check(resized, others) == [], check(resized, others)
    both = torn_header(half, first, 28, struct.pack("<I", 3))
    closed_link = make_store(b"FIXD", good)[0][:32] + link[32:]
    return [("rule_left_records", zeroed, manifest), ("rule_left_records", closed, manifest),
            ("rule_left_records", tail, fewer), ("rule_left_records", both, others),
            ("rule_left_records", closed_link, manifest), ("rule_left_records", half, manifest)]


def main(args):
    if args[:1] == ["--self-test"]:
        args = args[1:]
        if not self_test():
            return 1
    files = []
    for a in args:
        files += sorted(glob.glob(os.path.join(a, "**", "*.dvs"), recursive=True)) if os.path.isdir(a) else [a]
    if not files:
        print("check_datastore: no store files found in " + " ".join(args))
        return 1
    failed = 0
    for path in files:
        problems = check_file(path)
        if problems:
            failed += 1
            print(f"FAIL {path}")
            for p in problems[:20]:
                print(f"  {p}")
        else:
            print(f"ok   {path}")
    print(f"{len(files)} store files checked, {failed} with problems")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1:]))
