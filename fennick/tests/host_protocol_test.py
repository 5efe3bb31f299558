"""The message protocol end to end: JSON lines into fennick-host, through
the loaded module, and everything that comes out on standard output (the
module's diagnostic lines and the replies) and standard error."""

import json
import os
import sys
import tempfile
import time
import unittest

import fennick_host

RECEIVED = "received message"
FAILED = "Failed to encrypt value associated with key = newvalue"
MAX_LINE = 16 << 20


def reply(expected):
    """Matches a reply line equal to expected, keys in the same order."""
    def match(line):
        return line.startswith("{") and json.loads(line, object_pairs_hook=lambda pairs: [list(p) for p in pairs]) == to_pairs(expected)
    match.describe = json.dumps(expected)
    return match


def to_pairs(value):
    if isinstance(value, dict):
        return [[k, to_pairs(v)] for k, v in value.items()]
    if isinstance(value, list):
        return [to_pairs(v) for v in value]
    return value


def encrypted_reply(template, plaintext):
    """Matches a reply equal to template but for a newvalue that opens, with
    an independent EAX implementation, to plaintext and its NUL."""
    def match(line):
        if not line.startswith("{"):
            return False
        got = json.loads(line)
        value = got["payload"].pop("newvalue", None)
        try:
            opened = fennick_host.open_blob(fennick_host.from_text(value))
        except (ValueError, AssertionError, TypeError):
            return False
        return opened == plaintext.encode() + b"\0" and json.dumps(got) == json.dumps(template)
    match.describe = "encrypted " + repr(plaintext) + " in " + json.dumps(template)
    return match


def exactly(text):
    """Matches a reply line equal to text, character for character."""
    def match(line):
        return line == text
    match.describe = text
    return match


def msg(value):
    return json.dumps(value)


def blob_text(plaintext):
    return fennick_host.to_text(fennick_host.make_blob(plaintext))


TAMPERED = bytearray(fennick_host.make_blob(b"tamper me\0"))
TAMPERED[20] ^= 1  # a tag byte
TAMPERED = fennick_host.to_text(bytes(TAMPERED))
NOT_UTF8 = blob_text(b"\xff\xfe\0")
EMPTY = blob_text(b"\0")


def nested(levels, value):
    for _ in range(levels):
        value = [value]
    return value


# The deepest message the host takes: the top dictionary, the payload and
# 254 arrays around the innermost value.
DEEPEST = {"cmd": "sign", "payload": {"deep": nested(254, "innermost")}}
OTHER_KEYS = {"id": 7, "cmd": "encrypt",
              "payload": {"before": [1, {"x": True}], "newvalue": "secret", "after": 1.5},
              "extra": "kept"}

# (input line, lines it must bring on standard output, stderr text or None)
CASES = [
    # Not a dictionary.
    (msg("just text"), [RECEIVED, "Invalid message"], None),
    ("42", [RECEIVED, "Invalid message"], None),
    ("[1, 2]", [RECEIVED, "Invalid message"], None),
    ("null", [RECEIVED, "Invalid message"], None),
    # Bad "cmd".
    (msg({"cmd": 5, "payload": {}}), [RECEIVED, "Invalid or missing cmd"], None),
    (msg({"cmd": None, "payload": {}}), [RECEIVED, "Invalid or missing cmd"], None),
    (msg({"payload": {"newvalue": "x"}}), [RECEIVED, "Invalid or missing cmd"], None),
    # Bad "payload" (the line has a blank before its end).
    (msg({"cmd": "encrypt"}), [RECEIVED, "Invalid payload "], None),
    (msg({"cmd": "encrypt", "payload": "text"}), [RECEIVED, "Invalid payload "], None),
    (msg({"cmd": "decrypt", "payload": None}), [RECEIVED, "Invalid payload "], None),
    # Unknown commands, also by letter case, come back untouched.
    (msg({"cmd": "Encrypt", "payload": {"newvalue": "x"}}),
     [RECEIVED, reply({"cmd": "Encrypt", "payload": {"newvalue": "x"}})], None),
    (msg({"cmd": "sign", "payload": {}}), [RECEIVED, reply({"cmd": "sign", "payload": {}})], None),
    (msg(DEEPEST), [RECEIVED, reply(DEEPEST)], None),
    # Nothing to transform: absent, null (with its line) or not text.
    (msg({"cmd": "encrypt", "payload": {}}),
     [RECEIVED, reply({"cmd": "encrypt", "payload": {}, "result": "success"})], None),
    (msg({"cmd": "encrypt", "payload": {"newvalue": None}}),
     [RECEIVED, "Invalid or missing key. key = newvalue",
      reply({"cmd": "encrypt", "payload": {"newvalue": None}, "result": "success"})], None),
    (msg({"cmd": "decrypt", "payload": {"newvalue": 7}}),
     [RECEIVED, reply({"cmd": "decrypt", "payload": {"newvalue": 7}, "result": "success"})], None),
    # Other keys come back where they were.
    (msg(OTHER_KEYS),
     [RECEIVED, encrypted_reply({"id": 7, "cmd": "encrypt",
                                 "payload": {"before": [1, {"x": True}], "after": 1.5},
                                 "extra": "kept", "result": "success"}, "secret")], None),
    # Decryption failures leave the value and say "fail".
    (msg({"cmd": "decrypt", "payload": {"newvalue": "not base64!"}}),
     [RECEIVED, FAILED,
      reply({"cmd": "decrypt", "payload": {"newvalue": "not base64!"}, "result": "fail"})], None),
    (msg({"cmd": "decrypt", "payload": {"newvalue": TAMPERED}}),
     [RECEIVED,
      "eax_decrypt_verify_memory failed. plaintext = (10 bytes withheld), result = 0, tag = 0",
      FAILED, reply({"cmd": "decrypt", "payload": {"newvalue": TAMPERED}, "result": "fail"})], None),
    (msg({"cmd": "decrypt", "payload": {"newvalue": NOT_UTF8}}),
     [RECEIVED, FAILED,
      reply({"cmd": "decrypt", "payload": {"newvalue": NOT_UTF8}, "result": "fail"})], None),
    # An encrypted empty text is not a failure.
    (msg({"cmd": "decrypt", "payload": {"newvalue": EMPTY}}),
     [RECEIVED, reply({"cmd": "decrypt", "payload": {"newvalue": ""}, "result": "success"})], None),
    # Lines the host cannot deliver: an error each, and it goes on.
    ("not json", [], "not a JSON message"),
    ('{"cmd": "encrypt", ', [], "not a JSON message"),
    (b'{"cmd": "\xff"}', [], "not a JSON message"),
    ("[" * 300 + "]" * 300, [], "nested deeper than 256 levels"),
    ("[" * 257 + "]" * 257, [], "nested deeper than 256 levels"),
    ('"' + "x" * MAX_LINE + '"', [], "longer than %d bytes, skipped" % MAX_LINE),
    ("", [], None),
    # The parser must not stop at a NUL: what follows it is part of the line.
    ('{"cmd": "sign", "payload": {}}\0 this is } not JSON {{{', [], "not a JSON message"),
    # Numbers are a page's numbers (64-bit floating point): integers come
    # back as integers, those beyond 2^53 rounded and -0 as 0, as a page's
    # script would write them.
    ('{"cmd": "sign", "payload": {}, "n": [4294967296, -4294967296, 2147483648, -2147483649, '
     '9007199254740992, 9007199254740993, 1e21, 1.5, 0.1, 5.0, -0, -0.0, 1e300, 2147483647]}',
     [RECEIVED, exactly('{"cmd":"sign","payload":{},"n":[4294967296,-4294967296,2147483648,'
                        '-2147483649,9007199254740992,9007199254740992,1e+21,1.5,0.1,5,0,0,'
                        '1e+300,2147483647]}')], None),
    (msg({"cmd": "encrypt", "payload": {"newvalue": "still here"}}),
     [RECEIVED, encrypted_reply({"cmd": "encrypt", "payload": {}, "result": "success"},
                                "still here")], None),
]


class Protocol(unittest.TestCase):
    def test_table(self):
        code, out, err = HOST.run([case[0] for case in CASES])
        self.assertEqual(code, 0, err)
        self.assertEqual(out[:1], ["CreateModule."])
        position = 1
        for number, (line, expected, _) in enumerate(CASES, start=1):
            for want in expected:
                got = out[position] if position < len(out) else "<no more output>"
                shown = getattr(want, "describe", want)
                ok = want(got) if callable(want) else got == want
                self.assertTrue(ok, "input line %d: expected %s\n got %s" % (number, shown, got[:300]))
                position += 1
        self.assertEqual(out[position:], [], "unexpected output")
        errors = [(n, e) for n, (_, _, e) in enumerate(CASES, start=1) if e]
        self.assertEqual(len(err), len(errors), err)
        for got, (number, want) in zip(err, errors):
            self.assertTrue(got.startswith("fennick-host: line %d: " % number), got)
            self.assertIn(want, got)

    def test_encrypt_then_decrypt(self):
        text = "round trip \u00e9\u20ac"
        line = msg({"cmd": "encrypt", "payload": {"newvalue": text}})
        _, out, _ = HOST.run([line, line])
        first, second = [json.loads(l)["payload"]["newvalue"] for l in out if l.startswith("{")]
        self.assertNotEqual(first, second, "a fresh salt for every encryption")
        _, out, _ = HOST.run([msg({"cmd": "decrypt", "payload": {"newvalue": first}}),
                              msg({"cmd": "decrypt", "payload": {"newvalue": second.replace("\r\n", "")}})])
        answers = [json.loads(l) for l in out if l.startswith("{")]
        self.assertEqual([(a["payload"]["newvalue"], a["result"]) for a in answers],
                         [(text, "success")] * 2)

    def test_no_random_source(self):
        # Without the system's random source there is no salt: "fail" at
        # once, and the host goes on (a decryption needs no randomness).
        encrypt = msg({"cmd": "encrypt", "payload": {"newvalue": "x"}})
        decrypt = msg({"cmd": "decrypt", "payload": {"newvalue": EMPTY}})
        for mode in ("missing", "empty"):
            with self.subTest(mode=mode):
                start = time.monotonic()
                code, out, err = HOST.run(
                    [encrypt, decrypt],
                    guest_env={"LD_PRELOAD": os.path.abspath(ARGS.no_random),
                               "FENNICK_TEST_RANDOM": mode}, timeout=30)
                self.assertLess(time.monotonic() - start, 15)
                self.assertEqual(code, 0, err)
                self.assertEqual(out, ["CreateModule.", RECEIVED, FAILED,
                                       json.dumps({"cmd": "encrypt", "payload": {"newvalue": "x"},
                                                   "result": "fail"}, separators=(",", ":")),
                                       RECEIVED,
                                       json.dumps({"cmd": "decrypt", "payload": {"newvalue": ""},
                                                   "result": "success"}, separators=(",", ":"))])

    def test_random_source_stands_in_for_the_device(self):
        # Where getrandom is missing the salt comes from /dev/urandom. A file
        # mounted over it would give every message the same salt, and so the
        # same key and nonce; a FIFO would never answer. Only the kernel's
        # random device is read; anything else is "fail", at once.
        encrypt = msg({"cmd": "encrypt", "payload": {"newvalue": "x"}})
        with tempfile.TemporaryDirectory() as folder:
            fixed = os.path.join(folder, "fixed")
            with open(fixed, "wb") as f:
                f.write(os.urandom(4096))
            fifo = os.path.join(folder, "fifo")
            os.mkfifo(fifo)
            for source, works in (("/dev/urandom", True), (fixed, False), (fifo, False),
                                  ("/dev/zero", False)):
                with self.subTest(source=os.path.basename(source)):
                    start = time.monotonic()
                    code, out, err = HOST.run(
                        [encrypt, encrypt],
                        guest_env={"LD_PRELOAD": os.path.abspath(ARGS.no_random),
                                   "FENNICK_TEST_RANDOM": "file:" + source}, timeout=30)
                    self.assertLess(time.monotonic() - start, 15)
                    self.assertEqual(code, 0, err)
                    answers = [json.loads(l) for l in out if l.startswith("{")]
                    self.assertEqual([a["result"] for a in answers],
                                     ["success" if works else "fail"] * 2)
                    if works:
                        salts = {fennick_host.from_text(a["payload"]["newvalue"])[:16]
                                 for a in answers}
                        self.assertEqual(len(salts), 2)

    def test_huge_message_of_empty_arrays(self):
        # 16 MiB of "[]," would make millions of values: the line is refused
        # with a reason, the host's memory stays far below what they would
        # cost, and the next line is answered.
        count = (MAX_LINE - 2) // 3
        line = "[" + "[]," * (count - 1) + "[]]"
        assert len(line) <= MAX_LINE
        after = msg({"cmd": "sign", "payload": {"n": 1}})
        code, out, err = HOST.run([line, after], memory_limit=600 << 20, timeout=300)
        self.assertEqual(code, 0, err)
        self.assertEqual(len(err), 1, err)
        self.assertTrue(err[0].startswith("fennick-host: line 1: not a JSON message: more than "), err)
        self.assertEqual(out, ["CreateModule.", RECEIVED,
                               json.dumps(json.loads(after), separators=(",", ":"))])

    def test_line_that_cannot_be_held(self):
        # The host holds a line whole before it parses it; when the memory
        # for that is not there, the line is dropped with a reason and the
        # next one is answered.
        line = msg({"cmd": "sign", "payload": {"s": "a" * (MAX_LINE - 40)}})
        assert len(line) <= MAX_LINE
        after = msg({"cmd": "sign", "payload": {"n": 1}})
        code, out, err = HOST.run([line, after], memory_limit=(32 if HOST.emulator else 16) << 20)
        self.assertEqual(code, 0, err)
        self.assertEqual(err, ["fennick-host: line 1: out of memory, skipped"])
        self.assertEqual(out, ["CreateModule.", RECEIVED,
                               json.dumps(json.loads(after), separators=(",", ":"))])

    def test_command_line(self):
        code, out, _ = HOST.run([], module=False)  # the module beside the host
        self.assertEqual((code, out), (0, ["CreateModule."]))
        # A bare file name means the file here, not one in the library path.
        folder, name = os.path.split(os.path.abspath(HOST.module))
        code, out, _ = HOST.run([], extra=["--module", name], module=False, cwd=folder)
        self.assertEqual((code, out), (0, ["CreateModule."]))
        code, out, err = HOST.run([], extra=["--module", "/nonexistent/fennick.so"], module=False)
        self.assertEqual(code, 1)
        self.assertTrue(err and err[0].startswith("fennick-host: cannot load /nonexistent/fennick.so"), err)
        code, _, err = HOST.run([], extra=["--bogus"])
        self.assertEqual(code, 2, err)


if __name__ == "__main__":
    ARGS, rest = fennick_host.parse_args()
    HOST = fennick_host.Host(ARGS)
    unittest.main(argv=[sys.argv[0]] + rest)
