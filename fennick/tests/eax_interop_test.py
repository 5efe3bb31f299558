"""Blobs made by the module open with an independent EAX implementation,
and blobs made by it open through the module's message path."""

import json
import sys
import unittest

import fennick_host

TEXTS = ["", "x", "x" * 43, "h\u00e9llo w\u00f6rld \u20ac \U0001F600", "line\nbreak\ttab", "y" * 3000]


def message(cmd, value):
    return json.dumps({"cmd": cmd, "payload": {"newvalue": value}})


def replies(out):
    return [json.loads(line) for line in out if line.startswith("{")]


class Interop(unittest.TestCase):
    def test_module_blobs_open_elsewhere(self):
        code, out, err = HOST.run([message("encrypt", t) for t in TEXTS])
        self.assertEqual(code, 0, err)
        answers = replies(out)
        self.assertEqual(len(answers), len(TEXTS))
        for text, answer in zip(TEXTS, answers):
            with self.subTest(length=len(text)):
                self.assertEqual(answer["result"], "success")
                blob = fennick_host.from_text(answer["payload"]["newvalue"])
                self.assertEqual(len(blob), len(text.encode()) + 33)
                self.assertEqual(fennick_host.open_blob(blob), text.encode() + b"\0")

    def test_foreign_blobs_open_in_the_module(self):
        blobs = [fennick_host.to_text(fennick_host.make_blob(t.encode() + b"\0")) for t in TEXTS]
        # A fixed salt gives a known answer the codec's own tests share.
        blobs.append(fennick_host.to_text(fennick_host.make_blob(
            b"Fennick\0", salt=bytes.fromhex("be45cb2605bf36bebde684841a28f0fd"))))
        self.assertEqual(blobs[-1], "vkXLJgW/Nr695oSEGijw/QfsJ/Bky7nOZDJNNFHKcgT2159RNr2AKw==")
        code, out, err = HOST.run([message("decrypt", b) for b in blobs])
        self.assertEqual(code, 0, err)
        answers = replies(out)
        self.assertEqual([a["result"] for a in answers], ["success"] * len(blobs))
        self.assertEqual([a["payload"]["newvalue"] for a in answers], TEXTS + ["Fennick"])

    def test_foreign_blobs_without_the_nul_fail(self):
        # Authentic blobs whose plaintext lacks the trailing NUL: dropping
        # the last byte unseen would lose a character of the text.
        plaintexts = [b"no nul here", b"x", b"inner\0nul, none last", b"\xe2\x82\xac"]
        blobs = [fennick_host.to_text(fennick_host.make_blob(p)) for p in plaintexts]
        code, out, err = HOST.run([message("decrypt", b) for b in blobs])
        self.assertEqual(code, 0, err)
        answers = replies(out)
        self.assertEqual([a["result"] for a in answers], ["fail"] * len(blobs))
        self.assertEqual([a["payload"]["newvalue"] for a in answers], blobs)
        self.assertEqual(out.count("Failed to encrypt value associated with key = newvalue"), len(blobs))


if __name__ == "__main__":
    ARGS, rest = fennick_host.parse_args()
    HOST = fennick_host.Host(ARGS)
    unittest.main(argv=[sys.argv[0]] + rest)
