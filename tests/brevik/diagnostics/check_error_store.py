#!/usr/bin/env python3
"""An independent model of error-instance files: struct and zlib only, no
code shared with the library.

An error-instance file is a record-store file (ids 0xE784E891, 1) whose
40-byte fixed area is the store header, and whose records (ids 0xE4356F7C,
1) each begin with a 40-byte payload header: collection records (types 1 to
3) carry a saved collection, attachments (type 4) a saved name/description
pair and raw bytes. Both blocks are XORed with a 32-character text key.

    check_error_store.py write DIR    the golden files the Windows test
                                      compares byte for byte, and the
                                      outcome the model gives for each
                                      flipped byte of the sample file
    check_error_store.py check DIR    every NAME.eis the Windows test left,
                                      against NAME.json beside it:
        {"attachments": [[name, description, size, crc32 of the bytes]],
         "records": ["properties", "extra", "list"],   # those present
         "flags": n,                                    # store header flags
         "compact": true,                               # no free space
         "killed": true}                                # its writer died
    or {"damaged": true}: the store refused it, and so must the model.
A file whose writer died may end in an unfinished append (a header slot
still zero, or a sound header claiming bytes the file lacks): the chain
ends there, when its header length is 0 and nothing sound stands behind. It may hold a collection copy that no slot names, and its
header's length is 0 (never closed).

Both first check the model on its own golden files: the fresh file is the
72 bytes the format fixes, and every single flipped byte of the sample is
caught where the format says it is.
"""
import glob
import json
import os
import struct
import sys
import uuid
import zlib

FILE_IDS = (0xE784E891, 1)
RECORD_IDS = (0xE4356F7C, 1)
FILE_HEADER = struct.Struct("<IIQIIII")      # ids, length, F, fixed CRC, header CRC, reserved
RECORD_HEADER = struct.Struct("<IIQQIIII")   # ids, own offset, previous, allocated, used, data CRC, header CRC
STORE_HEADER = struct.Struct("<QQQIIII")     # property, extra, list offsets, version, flags, reserved, CRC
PAYLOAD_HEADER = struct.Struct("<10I")       # version, flags, type, descriptor offset/size, data offset/size,
                                             # descriptor CRC, data CRC, header CRC
FIXED_AREA = 40
KEY = b"7D19B4E08C2F4a6d813E5B07A9C4D261"
TYPES = {1: "properties", 2: "list", 3: "extra", 4: "attachment"}

STRING_CLASS = uuid.UUID("3F05A321-43B7-4578-93C8-CDC5F64A149A").bytes_le
KEY_COLLECTION = uuid.UUID("9958D891-C319-4C6C-BEB9-F9BFB37EA493").bytes_le
INDEX_COLLECTION = uuid.UUID("740AB61D-8B4A-46CC-9D82-86F72E055477").bytes_le

FRESH_ANCHOR = bytes.fromhex(
    "91e884e7 01000000 4800000000000000 28000000 00000000 10b3c490 00000000" + "00" * 24 +
    "02000000 00000000 00000000 4a2c8d86")


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def scramble(data):
    return bytes(b ^ KEY[i % len(KEY)] for i, b in enumerate(data))


class Damaged(Exception):
    pass


# ---------------------------------------------------------------- archive items

FIXED = {1: 1, 2: 2, 3: 4, 4: 8, 5: 8, 6: 4, 10: 1, 12: 1, 13: 2, 14: 8, 15: 16, 16: 16}
CELL_TAGS = {1: 10, 2: 12, 3: 1, 4: 13, 5: 2, 6: 6, 7: 3, 8: 14, 9: 4, 10: 5, 11: 15, 12: 16, 13: 7, 14: 8, 15: 9}


def item(tag, payload):
    if tag in FIXED:
        assert len(payload) == FIXED[tag], (tag, payload)
        return bytes([tag]) + payload
    return bytes([tag]) + struct.pack("<I", len(payload)) + payload


def long_item(v):
    return item(6, struct.pack("<i", v))


def dword_item(v):
    return item(3, struct.pack("<I", v))


# Values: ("u32", n), ("u64", n), ("bool", b), ("guid", 16 bytes), ("text", str),
# ("pairs", {key: value}) a key-value collection, ("items", [value]) an index
# collection.
def saved_string(text):
    return long_item(1) + long_item(2) + item(8, text.encode("utf-16-le") + b"\0\0")


def collection_head():
    return long_item(1) + item(10, b"\1") + item(10, b"\0") + long_item(1)


def saved_pairs(entries):
    out = collection_head() + dword_item(len(entries))
    for key in sorted(entries):
        out += dword_item(key) + cell(entries[key])
    return out


def saved_items(values):
    out = collection_head() + dword_item(len(values))
    for position, value in enumerate(values):
        out += dword_item(position) + cell(value)
    return out


def cell(value):
    kind, v = value
    if kind == "u32":
        return item(1, b"\7") + item(3, struct.pack("<I", v))
    if kind == "u64":
        return item(1, b"\x09") + item(4, struct.pack("<Q", v))
    if kind == "bool":
        return item(1, b"\1") + item(10, b"\1" if v else b"\0")
    if kind == "guid":
        return item(1, b"\x0b") + item(15, v)
    objects = {"text": (STRING_CLASS, saved_string), "pairs": (KEY_COLLECTION, saved_pairs),
               "items": (INDEX_COLLECTION, saved_items)}
    class_id, save = objects[kind]
    return item(1, b"\x11") + item(9, class_id) + item(9, save(v))


class Reader:
    """Archive items one after another; any surprise is damage."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, tag):
        if self.at >= len(self.data) or self.data[self.at] != tag:
            raise Damaged(f"tag {tag} expected at {self.at}")
        self.at += 1
        if tag in FIXED:
            n = FIXED[tag]
        else:
            if self.at + 4 > len(self.data):
                raise Damaged("item length cut off")
            n, = struct.unpack_from("<I", self.data, self.at)
            self.at += 4
        if self.at + n > len(self.data):
            raise Damaged(f"item of {n} bytes runs past the end")
        payload = self.data[self.at:self.at + n]
        self.at += n
        return payload

    def long(self):
        return struct.unpack("<i", self.take(6))[0]

    def dword(self):
        return struct.unpack("<I", self.take(3))[0]


def read_string(data):
    r = Reader(data)
    if r.long() != 1:
        raise Damaged("string version")
    form = r.long()
    if form == 0:
        text = ""
    elif form == 1:
        text = r.take(7).split(b"\0")[0].decode("latin-1")
    elif form == 2:
        raw = r.take(8)
        if len(raw) % 2:
            raise Damaged("odd wide string")
        text = raw.decode("utf-16-le").split("\0")[0]
    else:
        raise Damaged(f"string form {form}")
    return ("text", text), r.at


def read_head(r):
    if r.long() != 1:
        raise Damaged("collection header version")
    r.take(10), r.take(10)
    if r.long() != 1:
        raise Damaged("collection version")
    return r.dword()


def read_pairs(data):
    r = Reader(data)
    entries = {}
    for _ in range(read_head(r)):
        key = r.dword()
        entries[key] = read_cell(r)
    return ("pairs", entries), r.at


def read_items(data):
    r = Reader(data)
    values = []
    for expected in range(read_head(r)):
        if r.dword() != expected:
            raise Damaged("item position out of order")
        values.append(read_cell(r))
    return ("items", values), r.at


OBJECT_READERS = {STRING_CLASS: read_string, KEY_COLLECTION: read_pairs, INDEX_COLLECTION: read_items}


def read_cell(r):
    code = r.take(1)[0]
    if code == 0:
        return ("none", None)
    if code == 17:
        class_id = r.take(9)
        saved = r.take(9)
        if class_id not in OBJECT_READERS:
            raise Damaged(f"unknown class {class_id.hex()}")
        value, used = OBJECT_READERS[class_id](saved)
        if used != len(saved):
            raise Damaged("object's saved form has bytes left over")
        return value
    if code not in CELL_TAGS:
        raise Damaged(f"cell type {code}")
    raw = r.take(CELL_TAGS[code])
    names = {7: ("u32", "<I"), 9: ("u64", "<Q"), 1: ("bool", "<?")}
    if code in names:
        return (names[code][0], struct.unpack(names[code][1], raw)[0])
    if code == 11:
        return ("guid", raw)
    return (f"cell{code}", raw.hex())


# ---------------------------------------------------------------- the file, written

def payload_header(kind, descriptor, data, data_crc):
    d = len(descriptor)
    fields = [2, 1, kind, 40 if d else 0, d, 40 + d, len(data), crc32(descriptor) if d else 0, data_crc]
    head = struct.pack("<9I", *fields)
    return head + struct.pack("<I", crc32(head))


def collection_record(kind, saved):
    return payload_header(kind, b"", saved, crc32(saved)) + scramble(saved)


def attachment_record(name, description, data):
    descriptor = saved_pairs({0: ("text", name), 1: ("text", description)})
    return payload_header(4, descriptor, data, 0) + scramble(descriptor) + scramble(data)


def write_file(records, flags=0):
    """records: (type, record data) in file order, packed with no free space."""
    offsets = {}
    body = b""
    at = previous = 32 + FIXED_AREA
    previous = 0
    for kind, data in records:
        head = struct.pack("<IIQQIII", *RECORD_IDS, at, previous, len(data), len(data), 0)
        body += head + struct.pack("<I", crc32(head + b"\0\0\0\0")) + data
        if kind in (1, 2, 3):
            offsets[kind] = at
        previous, at = at, at + 40 + len(data)
    store = struct.pack("<QQQIII", offsets.get(1, 0), offsets.get(3, 0), offsets.get(2, 0), 2, flags, 0)
    store += struct.pack("<I", crc32(store))
    size = 32 + FIXED_AREA + len(body)
    head = struct.pack("<IIQIII", *FILE_IDS, size, FIXED_AREA, 0, 0)
    head = struct.pack("<IIQIIII", *FILE_IDS, size, FIXED_AREA, 0, crc32(head + b"\0\0\0\0"), 0)
    return head + store + body


SAMPLE_PROPERTIES = {0: ("u32", 0), 2: ("guid", bytes(range(16))), 3: ("u32", 0x12345678), 8: ("text", "app"),
                     14: ("u64", 0x1234), 25: ("bool", True)}
SAMPLE_LIST = [("pairs", {0: ("text", "a"), 1: ("text", "b")})]


def sample_file():
    return write_file([(1, collection_record(1, saved_pairs(SAMPLE_PROPERTIES))),
                       (4, attachment_record("Dump", "d", b"HELLO")),
                       (2, collection_record(2, saved_items(SAMPLE_LIST)))])


# ---------------------------------------------------------------- the file, read

def sound_header(data, at):
    raw = data[at:at + 40]
    if len(raw) < 40:
        return False
    ids1, ids2, own, _, _, _, _, crc = RECORD_HEADER.unpack(raw)
    return (ids1, ids2) == RECORD_IDS and own == at and crc32(raw[:36] + b"\0\0\0\0") == crc


def unfinished_append(data, at, left_open, slots):
    """Where the chain goes on in a file never closed: a slot of zeros (the
    bytes went first and the header never came), or a sound header reaching
    past the end; and nothing sound behind it (no record a slot names, no
    record header), else it is damage hiding sound records."""
    size = len(data)
    raw = data[at:at + 40]
    if not left_open:
        return False
    if raw.strip(b"\0"):
        if len(raw) < 40 or not sound_header(data, at):
            return False
        _, _, _, _, allocated, used, _, _ = RECORD_HEADER.unpack(raw)
        if used > allocated or at + 40 + allocated <= size:
            return False
    if any(slot >= at for slot in slots):
        return False
    pattern = struct.pack("<I", RECORD_IDS[0])
    found = data.find(pattern, at + 1)
    while found != -1:
        if sound_header(data, found):
            return False
        found = data.find(pattern, found + 1)
    return True


class Instance:
    """The file as the store opens it: what fails the open raises Damaged;
    collections and attachments are read on demand."""

    def __init__(self, data):
        self.data = data
        size = len(data)
        if size < 32:
            raise Damaged("no file header")
        ids = struct.unpack_from("<II", data, 0)
        length, fixed, _, header_crc, _ = struct.unpack_from("<QIIII", data, 8)
        if crc32(data[:24] + b"\0\0\0\0" + data[28:32]) != header_crc:
            raise Damaged("file header CRC")
        if ids != FILE_IDS or length not in (0, size):
            raise Damaged("file header ids or length")
        if fixed != FIXED_AREA or size < 32 + fixed:
            raise Damaged("fixed area")
        store = data[32:72]
        (self.properties, self.extra, self.list, version, self.flags, _, crc) = STORE_HEADER.unpack(store)
        if version not in (1, 2) or crc32(store[:36]) != crc:
            raise Damaged("store header")
        self.records = []      # (offset, record header fields, payload header fields)
        at, first = 72, 72
        self.end = size
        while at != size:
            raw = data[at:at + 40]
            if unfinished_append(data, at, length == 0, (self.properties, self.extra, self.list)):
                self.end = at
                break
            if size - at < 40:
                raise Damaged(f"{size - at} stray bytes at {at}")
            ids1, ids2, own, previous, allocated, used, _, crc = RECORD_HEADER.unpack(raw)
            if crc32(raw[:36] + b"\0\0\0\0") != crc or (ids1, ids2) != RECORD_IDS or own != at:
                raise Damaged(f"record header at {at}")
            if used > allocated or at + 40 + allocated > size or (previous and previous > at - 40):
                raise Damaged(f"record sizes at {at}")
            payload = None
            if used:
                if used < 40:
                    raise Damaged(f"record at {at} too short for a payload header")
                praw = data[at + 40:at + 80]
                payload = PAYLOAD_HEADER.unpack(praw)
                if payload[0] not in (1, 2) or payload[2] not in TYPES or crc32(praw[:36]) != payload[9]:
                    raise Damaged(f"payload header at {at}")
            self.records.append((at, (previous, allocated, used), payload))
            at += 40 + allocated
        self.first = first

    def record_data(self, offset):
        for at, (_, _, used), payload in self.records:
            if at == offset and used:
                return self.data[at + 40:at + 40 + used], payload
        raise Damaged(f"no used record at {offset}")

    def collection(self, offset):
        """A collection record's value; Damaged when its bytes fail."""
        data, p = self.record_data(offset)
        if p[4] or len(data) < p[5] + p[6]:
            raise Damaged("collection record sizes")
        block = data[p[5]:p[5] + p[6]]
        if p[1] & 1:
            block = scramble(block)
        if crc32(block) != p[8]:
            raise Damaged("collection data CRC")
        reader = {1: read_pairs, 3: read_pairs, 2: read_items}[p[2]]
        value, used = reader(block)
        if used != len(block):
            raise Damaged("collection has bytes left over")
        return value

    def attachments(self):
        """(name, description, clear bytes) of every attachment, file order;
        Damaged when a descriptor fails (the whole listing does)."""
        out = []
        for at, (_, _, used), p in self.records:
            if not used or p[2] != 4:
                continue
            d, size = p[4], p[6]
            if not d or not size or used < 40 + d or p[5] != 40 + d or used < 40 + d + size:
                raise Damaged(f"attachment header at {at}")
            data = self.data[at + 40:at + 40 + used]
            descriptor = data[40:40 + d]
            if p[1] & 1:
                descriptor = scramble(descriptor)
            if p[0] >= 2 and crc32(descriptor) != p[7]:
                raise Damaged(f"descriptor CRC at {at}")
            (kind, entries), consumed = read_pairs(descriptor)
            if consumed != d or entries.get(0, ("", 0))[0] != "text" or entries.get(1, ("", 0))[0] != "text":
                raise Damaged(f"descriptor at {at}")
            block = data[p[5]:p[5] + size]
            out.append((entries[0][1], entries[1][1], scramble(block) if p[1] & 1 else block))
        return out


def outcome(data):
    """What a store makes of the bytes: the first step that fails."""
    try:
        instance = Instance(data)
    except Damaged:
        return "open"
    for name, offset in (("properties", instance.properties), ("extra", instance.extra), ("list", instance.list)):
        if offset:
            try:
                instance.collection(offset)
            except Damaged:
                return name
    try:
        instance.attachments()
    except Damaged:
        return "listing"
    return "none"


# ---------------------------------------------------------------- the model checks itself

def regions(data):
    """Byte ranges of the sample by what guards them: headers fail the open,
    collection data their read, descriptors the listing; attachment bytes
    carry no check."""
    instance = Instance(data)
    spans = [(0, 72, "open")]
    names = {instance.properties: "properties", instance.extra: "extra", instance.list: "list"}
    for at, (_, allocated, used), p in instance.records:
        spans.append((at, at + 80, "open"))
        if p[2] == 4:
            spans.append((at + 80, at + 80 + p[4], "listing"))
            spans.append((at + 80 + p[4], at + 40 + used, "none"))
        else:
            spans.append((at + 80, at + 40 + used, names[at]))
    return spans


def self_test(sample, fresh):
    problems = []
    if fresh != FRESH_ANCHOR:
        problems.append(f"fresh file {fresh.hex()} differs from the anchor")
    if len(sample) != 769:
        problems.append(f"sample is {len(sample)} bytes, not 769")
    if outcome(sample) != "none" or outcome(fresh) != "none":
        problems.append("the model refuses its own files")
    inst = Instance(sample)
    if inst.collection(inst.properties) != ("pairs", SAMPLE_PROPERTIES):
        problems.append("properties do not decode to what was written")
    if inst.collection(inst.list) != ("items", SAMPLE_LIST):
        problems.append("list does not decode to what was written")
    if inst.attachments() != [("Dump", "d", b"HELLO")]:
        problems.append("attachment does not read back")
    table = corruption_table(sample)
    for start, end, expected in regions(sample):
        for offset in range(start, end):
            if table[offset] != expected:
                problems.append(f"flipping byte {offset} gives {table[offset]}, the format says {expected}")
    if scramble(bytes(70))[32] != KEY[0]:
        problems.append("byte 32 of a block is not XORed with the key's first character")
    return problems


def corruption_table(sample):
    table = []
    for offset in range(len(sample)):
        damaged = bytearray(sample)
        damaged[offset] ^= 0xFF
        table.append(outcome(bytes(damaged)))
    return table


def write(folder):
    os.makedirs(folder, exist_ok=True)
    fresh, sample = write_file([]), sample_file()
    problems = self_test(sample, fresh)
    if problems:
        print("\n".join(problems))
        return 1
    with open(os.path.join(folder, "fresh.eis"), "wb") as f:
        f.write(fresh)
    with open(os.path.join(folder, "sample.eis"), "wb") as f:
        f.write(sample)
    with open(os.path.join(folder, "corruption.txt"), "w") as f:
        for offset, result in enumerate(corruption_table(sample)):
            f.write(f"{offset} {result}\n")
    return 0


# ---------------------------------------------------------------- files the store left

def check_file(path):
    with open(path, "rb") as f:
        data = f.read()
    with open(os.path.splitext(path)[0] + ".json") as f:
        manifest = json.load(f)
    problems = []
    if manifest.get("damaged"):
        try:
            Instance(data)
        except Damaged:
            return []
        return ["opens, but the store refused it as damaged"]
    try:
        instance = Instance(data)
    except Damaged as e:
        return [f"does not open: {e}"]
    killed = manifest.get("killed", False)
    if not killed and struct.unpack_from("<Q", data, 8)[0] != len(data):
        problems.append("file header length is not the file's (not closed cleanly)")
    if not killed and instance.end != len(data):
        problems.append(f"unfinished record at {instance.end} in a file closed cleanly")
    previous = 0
    for at, (prev, allocated, used), payload in instance.records:
        if prev != previous and not killed:
            problems.append(f"record at {at} points back at {prev}, not {previous}")
        previous = at
        if manifest.get("compact") and (used == 0 or used != allocated):
            problems.append(f"record at {at} has free space in a compacted file")
    present = []
    for name, offset in (("properties", instance.properties), ("extra", instance.extra), ("list", instance.list)):
        if offset:
            present.append(name)
            try:
                instance.collection(offset)
            except Damaged as e:
                problems.append(f"{name}: {e}")
    if sorted(present) != sorted(manifest.get("records", [])):
        problems.append(f"records {present}, expected {manifest.get('records')}")
    if instance.flags != manifest.get("flags", 0):
        problems.append(f"store header flags {instance.flags}")
    named = {offset for offset in (instance.properties, instance.extra, instance.list) if offset}
    for at, (_, _, used), payload in instance.records:
        if used and payload[2] != 4 and at not in named and not killed:
            problems.append(f"collection record at {at} is named by no slot")
    try:
        found = [[n, d, len(b), crc32(b)] for n, d, b in instance.attachments()]
        if found != manifest.get("attachments", []):
            problems.append(f"attachments {found}, expected {manifest.get('attachments')}")
    except Damaged as e:
        problems.append(f"attachments: {e}")
    return problems


def check(folder):
    problems = self_test(sample_file(), write_file([]))
    files = sorted(glob.glob(os.path.join(folder, "*.eis")))
    if not files:
        problems.append(f"no files in {folder}")
    for path in files:
        found = check_file(path)
        problems += [f"{os.path.basename(path)}: {p}" for p in found]
        print(f"{os.path.basename(path)}: {'ok' if not found else 'FAILED'}")
    print("\n".join(problems) if problems else f"{len(files)} files agree with the model")
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("write", "check"):
        print(__doc__)
        sys.exit(2)
    sys.exit(write(sys.argv[2]) if sys.argv[1] == "write" else check(sys.argv[2]))
