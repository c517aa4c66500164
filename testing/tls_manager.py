#!/usr/bin/env python3
"""A manager written against Python's standard ssl module, for tests.

Connects to an agent over TLS, reads the greeting, sends each command
enciphered with the session key and prints each deciphered reply on a line
of its own ("-" when the agent closed without one). "quit" is sent last if
it is among the commands; otherwise the manager just closes.

Exit status: 0 when every command was answered or ended the session as
expected, 2 when the TLS handshake failed (the reason on standard error),
3 when the greeting was not one.
"""
import argparse
import socket
import ssl
import sys

A64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
A32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
STEP1 = [1, 2, 0, 4, 5, 6, 7, 3]
STEP2 = [1, 2, 3, 0]
STEP3 = [3, 2, 0, 1]


def table(alphabet, step, key):
    g = len(step)
    t = list(alphabet)
    for i, digit in enumerate(key[:8]):
        group = t[i * g:(i + 1) * g]
        for _ in range(max(0, ord(digit) - 48)):
            moved = [None] * g
            for p in range(g):
                moved[step[p]] = group[p]
            group = moved
        t[i * g:(i + 1) * g] = group
    return "".join(t)


def tables(key):
    return table(A64, STEP1, key), table(A32, STEP2, key), table(A32, STEP3, key)


def encrypt(tabs, text: bytes) -> str:
    t1, t2, t3 = tabs
    if len(text) % 2:
        text += b" "
    out = []
    for i in range(0, len(text), 2):
        v = ~(text[i] << 8 | text[i + 1]) & 0xFFFF
        out.append(t1[v >> 10] + t2[(v >> 5) & 31] + t3[v & 31])
    return "".join(out)


def decrypt(tabs, cipher: str) -> bytes:
    t1, t2, t3 = tabs
    out = bytearray()
    for i in range(0, len(cipher) - len(cipher) % 3, 3):
        v = (t1.index(cipher[i]) * 32 + t2.index(cipher[i + 1])) * 32 + t3.index(cipher[i + 2])
        out += bytes([~(v >> 8) & 0xFF, ~v & 0xFF])
    if out.endswith(b" "):
        del out[-1]
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.1", help="the name the certificate must carry")
    ap.add_argument("--source", default="127.0.0.1")
    ap.add_argument("--ca", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--tls12-ciphers", help="speak TLS 1.2 offering these suites in this order")
    ap.add_argument("command", nargs="*")
    args = ap.parse_args()

    ctx = ssl.create_default_context(cafile=args.ca)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if args.tls12_ciphers:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(args.tls12_ciphers)
    if args.cert:
        ctx.load_cert_chain(args.cert, args.key)
    raw = socket.create_connection(("127.0.0.1", args.port), timeout=15,
                                   source_address=(args.source, 0))
    try:
        conn = ctx.wrap_socket(raw, server_hostname=args.host)
        # TLS 1.3 reports a refused client certificate only on the first read.
        greeting = conn.recv(64)
    except (ssl.SSLError, ssl.CertificateError, ConnectionError, socket.timeout) as e:
        print("handshake: %s" % e, file=sys.stderr)
        return 2
    if len(greeting) != 15 or not greeting.startswith(b"READY "):
        print("greeting: %r" % greeting, file=sys.stderr)
        return 3
    print(conn.version(), conn.cipher()[0], file=sys.stderr)
    tabs = tables(greeting[6:14].decode())
    for command in args.command:
        conn.sendall(encrypt(tabs, command.encode()).encode())
        reply = conn.recv(8192)
        print(decrypt(tabs, reply.decode()).decode() if reply else "-", flush=True)
    conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
