"""Runs fennick-host for the tests, under the tree's emulator when it has
one, and makes blobs with an EAX implementation independent of the module."""

import argparse
import base64
import os
import resource
import shlex
import subprocess

from Cryptodome.Cipher import AES
from Cryptodome.Hash import SHA256
from Cryptodome.Protocol.KDF import PBKDF2

PASSWORD = b"zztn* itephm = hbrlkm_fsmo<pzvl*>(sarlgq_yihi + 7"


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--no-random", default="", help="the preload that takes the random source away")
    return parser.parse_known_args()


class Host:
    def __init__(self, args):
        self.emulator = shlex.split(args.emulator)
        self.host = os.path.abspath(args.host)
        self.module = args.module
        self.no_random = args.no_random

    def run(self, lines, extra=None, module=True, cwd=None, guest_env=None, timeout=120,
            memory_limit=None):
        """Feeds lines (str or bytes) to one host; returns (exit code,
        stdout lines, stderr lines). guest_env reaches the host program
        only, not the emulator that runs it. memory_limit (bytes) bounds the
        host's address space: its RLIMIT_AS, or under the emulator, which
        reserves the whole guest space at start, the guest space itself."""
        argv = list(self.emulator)
        env = None
        preexec_fn = None
        if memory_limit and self.emulator:
            argv += ["-R", str(memory_limit)]
        elif memory_limit:
            def preexec_fn():
                resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))
        if guest_env:
            if self.emulator:
                for name, value in guest_env.items():
                    argv += ["-E", "%s=%s" % (name, value)]
            else:
                env = dict(os.environ, **guest_env)
        argv.append(self.host)
        if module:
            argv += ["--module", self.module]
        argv += extra or []
        data = b"".join((l if isinstance(l, bytes) else l.encode()) + b"\n" for l in lines)
        done = subprocess.run(argv, input=data, capture_output=True, timeout=timeout, cwd=cwd,
                              env=env, preexec_fn=preexec_fn)
        out = done.stdout.decode("utf-8", "surrogateescape").split("\n")
        err = done.stderr.decode("utf-8", "surrogateescape").split("\n")
        assert out[-1] == "" and err[-1] == "", "output does not end with a line end"
        return done.returncode, out[:-1], err[:-1]


def key_and_nonce(salt):
    derived = PBKDF2(PASSWORD, salt, dkLen=48, count=1000, hmac_hash_module=SHA256)
    return derived[:32], derived[32:]


def make_blob(plaintext, salt=None):
    """Salt, tag and ciphertext of plaintext (bytes, taken as they are)."""
    salt = salt if salt is not None else os.urandom(16)
    key, nonce = key_and_nonce(salt)
    ciphertext, tag = AES.new(key, AES.MODE_EAX, nonce=nonce, mac_len=16).encrypt_and_digest(plaintext)
    return salt + tag + ciphertext


def open_blob(blob):
    """The plaintext of a blob; raises ValueError when it fails to verify."""
    key, nonce = key_and_nonce(blob[:16])
    return AES.new(key, AES.MODE_EAX, nonce=nonce, mac_len=16).decrypt_and_verify(blob[32:], blob[16:32])


def to_text(blob):
    """Base64 in lines of 76 characters, each full line ending in CRLF."""
    encoded = base64.b64encode(blob).decode()
    lines = [encoded[i:i + 76] for i in range(0, len(encoded), 76)]
    return "".join(line + "\r\n" if len(line) == 76 else line for line in lines)


def from_text(text):
    """Checks the line layout of a module-made text and returns its bytes."""
    lines = text.split("\r\n")
    assert all(len(line) == 76 for line in lines[:-1]), "full lines must be 76 long"
    assert len(lines[-1]) < 76, "a full last line must end with CRLF"
    return base64.b64decode("".join(lines), validate=True)
