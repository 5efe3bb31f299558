#!/usr/bin/env python3
"""The Linux-side peer of the socket tests, sharing no code with the library.

    socket_peer.py CONTROL_PORT LIMIT_SECONDS

Connects to the test's control port on 127.0.0.1 and answers one line per
command line (space-separated words, bytes in hex):

    listen 4|6 tcp|udp   a socket on the loopback, port 0   -> port N
    accept               the listener's next connection     -> ok PEERPORT | timeout
    connect 4|6 PORT     a TCP connection to the test       -> ok LOCALPORT | error ERRNO
    send HEX             on the connection                  -> ok
    sendto 4|6 PORT HEX  from the UDP socket                -> ok
    recv                 what the connection brings         -> data HEX | eof | reset | timeout
    recvfrom             a datagram on the UDP socket       -> data HEX PORT | timeout
    close                the connection, gracefully         -> ok
    recvall COUNT        COUNT bytes or up to the end        -> sha SHA256HEX BYTES | timeout
    blast 4|6 PORT COUNT connects and sends COUNT bytes, then closes, from a
                         thread of its own                   -> ok (at once)
    echoes 4|6 PORT CLIENTS MESSAGES
                         CLIENTS connections each send MESSAGES messages of
                         their own and read them back       -> ok BYTES | error FAILED
    resolve NAME         getaddrinfo(NAME, AI_CANONNAME)    -> ok CANON FAMILY/ADDR ... | error CODE
    reverse ADDR         getnameinfo(ADDR, 0)               -> ok HOST | error CODE
    hostbyname NAME      gethostbyname_ex(NAME)             -> ok NAME ADDR | error
    hostbyaddr ADDR      gethostbyaddr(ADDR)                -> ok NAME | error
    quit

The peer ends on "quit", when the control connection closes, and in any case
after LIMIT_SECONDS: the test cannot wait for a Linux process.
"""
import hashlib
import os
import signal
import socket
import sys
import threading

WAIT = 5.0


def loopback(family):
    return ("::1", socket.AF_INET6) if family == "6" else ("127.0.0.1", socket.AF_INET)


def blast(host, family, port, count):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(WAIT * 12)
        s.connect((host, port))
        block = bytes(range(256)) * 4096
        while count > 0:
            sent = s.send(block[:min(count, len(block))])
            count -= sent


def echo_client(host, family, port, n, messages):
    """True when every byte sent came back, in order."""
    payload = [f"{n:03d}:{i:04d}:".encode("ascii") + bytes([(n * 7 + i) & 0xFF]) * (i % 97 + 1)
               for i in range(messages)]
    expected = b"".join(payload)
    got = bytearray()
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(WAIT * 3)
        s.connect((host, port))

        def read():
            try:
                while len(got) < len(expected):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got.extend(chunk)
            except OSError:
                pass

        reader = threading.Thread(target=read)
        reader.start()
        for message in payload:
            s.sendall(message)
        reader.join()
    return bytes(got) == expected, len(expected)


def echoes(host, family, port, clients, messages):
    results = [(False, 0)] * clients

    def run(n):
        try:
            results[n] = echo_client(host, family, port, n, messages)
        except OSError:
            pass

    threads = [threading.Thread(target=run, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failed = sum(1 for ok, _ in results if not ok)
    return f"error {failed}" if failed else f"ok {sum(size for _, size in results)}"


def main():
    control_port, limit = int(sys.argv[1]), int(sys.argv[2])
    signal.signal(signal.SIGALRM, lambda *_: os._exit(0))
    signal.alarm(limit)
    control = socket.create_connection(("127.0.0.1", control_port), timeout=WAIT)
    control.settimeout(None)
    lines = control.makefile("r", encoding="ascii", newline="\n")
    listener = udp = connection = None

    def reply(text):
        control.sendall((text + "\n").encode("ascii"))

    for line in lines:
        words = line.split()
        if not words:
            continue
        command, args = words[0], words[1:]
        try:
            if command == "quit":
                break
            elif command == "listen":
                host, family = loopback(args[0])
                kind = socket.SOCK_STREAM if args[1] == "tcp" else socket.SOCK_DGRAM
                s = socket.socket(family, kind)
                s.bind((host, 0))
                if kind == socket.SOCK_STREAM:
                    s.listen(8)
                    listener = s
                else:
                    udp = s
                reply(f"port {s.getsockname()[1]}")
            elif command == "accept":
                listener.settimeout(WAIT)
                connection, remote = listener.accept()
                reply(f"ok {remote[1]}")
            elif command == "connect":
                host, family = loopback(args[0])
                connection = socket.socket(family, socket.SOCK_STREAM)
                connection.settimeout(WAIT)
                try:
                    connection.connect((host, int(args[1])))
                    reply(f"ok {connection.getsockname()[1]}")
                except OSError as e:
                    reply(f"error {e.errno}")
            elif command == "send":
                connection.sendall(bytes.fromhex(args[0]))
                reply("ok")
            elif command == "sendto":
                host, _ = loopback(args[0])
                udp.sendto(bytes.fromhex(args[2]), (host, int(args[1])))
                reply("ok")
            elif command == "recv":
                connection.settimeout(WAIT)
                try:
                    data = connection.recv(65536)
                    reply(f"data {data.hex()}" if data else "eof")
                except ConnectionResetError:
                    reply("reset")
            elif command == "recvfrom":
                udp.settimeout(WAIT)
                data, remote = udp.recvfrom(65536)
                reply(f"data {data.hex()} {remote[1]}")
            elif command == "close":
                connection.close()
                connection = None
                reply("ok")
            elif command == "recvall":
                count = int(args[0])
                connection.settimeout(WAIT)
                digest, got = hashlib.sha256(), 0
                while got < count:
                    data = connection.recv(min(65536, count - got))
                    if not data:
                        break
                    digest.update(data)
                    got += len(data)
                reply(f"sha {digest.hexdigest()} {got}")
            elif command == "blast":
                host, family = loopback(args[0])
                threading.Thread(target=blast, args=(host, family, int(args[1]), int(args[2])), daemon=True).start()
                reply("ok")
            elif command == "echoes":
                host, family = loopback(args[0])
                reply(echoes(host, family, int(args[1]), int(args[2]), int(args[3])))
            elif command == "resolve":
                try:
                    entries = socket.getaddrinfo(args[0].encode("ascii"), None, 0, socket.SOCK_STREAM, 0,
                                                 socket.AI_CANONNAME)
                    canon = entries[0][3] or "-"
                    found = " ".join(f"{int(e[0])}/{e[4][0]}" for e in entries)
                    reply(f"ok {canon} {found}")
                except socket.gaierror as e:
                    reply(f"error {e.errno}")
            elif command == "reverse":
                try:
                    reply(f"ok {socket.getnameinfo((args[0], 0), 0)[0]}")
                except socket.gaierror as e:
                    reply(f"error {e.errno}")
            elif command == "hostbyname":
                try:
                    name, _, addresses = socket.gethostbyname_ex(args[0])
                    reply(f"ok {name} {addresses[0]}")
                except OSError:
                    reply("error")
            elif command == "hostbyaddr":
                try:
                    reply(f"ok {socket.gethostbyaddr(args[0])[0]}")
                except OSError:
                    reply("error")
            else:
                reply("unknown")
        except socket.timeout:
            reply("timeout")
        except OSError as e:
            reply(f"error {e.errno}")


if __name__ == "__main__":
    main()
