#!/usr/bin/python3
"""Records the VPN bridge's answers to the administration exchanges the agent makes, for the
unit tests (tests/unit/data/vpn/). Run as root against a bridge listening on 127.0.0.1:443 with
an empty administration password, after tests/vpn/bridge.py has prepared it.

Each file holds the raw bytes the bridge sent: the whole HTTP response for the two login
exchanges, the whole call frame for the calls.
"""
import socket
import ssl
import struct
import sys
from pathlib import Path

OUT = Path(__file__).resolve().parent.parent / "unit" / "data" / "vpn"


def sha0(data):
    """SHA-0 (no rotation in the message schedule)."""
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    msg = data + b"\x80" + b"\0" * ((55 - len(data)) % 64) + struct.pack(">Q", len(data) * 8)
    rotl = lambda x, n: ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF
    for off in range(0, len(msg), 64):
        w = list(struct.unpack(">16I", msg[off:off + 64]))
        for t in range(16, 80):
            w.append(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16])
        a, b, c, d, e = h
        for t in range(80):
            if t < 20:
                f, k = (b & c) | (~b & d), 0x5A827999
            elif t < 40:
                f, k = b ^ c ^ d, 0x6ED9EBA1
            elif t < 60:
                f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
            else:
                f, k = b ^ c ^ d, 0xCA62C1D6
            a, b, c, d, e = (rotl(a, 5) + f + e + k + w[t]) & 0xFFFFFFFF, a, rotl(b, 30), c, d
        h = [(x + y) & 0xFFFFFFFF for x, y in zip(h, [a, b, c, d, e])]
    return b"".join(struct.pack(">I", x) for x in h)


def encode(elements):
    """elements: name -> (type code, [values])."""
    out = struct.pack(">I", len(elements))
    for name, (code, values) in elements.items():
        out += struct.pack(">I", len(name) + 1) + name.encode() + struct.pack(">II", code, len(values))
        for v in values:
            if code == 0:
                out += struct.pack(">I", v)
            else:
                v = v if isinstance(v, bytes) else v.encode()
                out += struct.pack(">I", len(v)) + v
    return out


def decode_random(body):
    """The value of "random" in an element list (enough for the login)."""
    count, = struct.unpack_from(">I", body)
    pos = 4
    for _ in range(count):
        n, = struct.unpack_from(">I", body, pos)
        name = body[pos + 4:pos + 3 + n]
        pos += 3 + n
        code, vcount = struct.unpack_from(">II", body, pos)
        pos += 8
        for _ in range(vcount):
            if code == 0:
                value = body[pos:pos + 4]
                pos += 4
            elif code == 4:
                value = body[pos:pos + 8]
                pos += 8
            else:
                length, = struct.unpack_from(">I", body, pos)
                value = body[pos + 4:pos + 4 + length]
                pos += 4 + length
            if name == b"random":
                return value
    raise ValueError("no random")


def read_http(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        data += sock.recv(4096)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.startswith(b"Content-Length")][0].split(b": ")[1])
    while len(body) < length:
        body += sock.recv(4096)
    return head + b"\r\n\r\n" + body, body


def post(sock, path, body):
    sock.sendall(f"POST {path} HTTP/1.1\nConnection: Keep-Alive\nContent-Type: application/octet-stream\n"
                 f"Keep-Alive: timeout=5; max=19\nContent-Length: {len(body)}\n\n".encode() + body)
    return read_http(sock)


def call(sock, elements):
    body = encode(elements)
    sock.sendall(struct.pack(">I", len(body)) + body)
    data = b""
    while len(data) < 4 or len(data) < 4 + struct.unpack_from(">I", data)[0]:
        data += sock.recv(4096)
    return data


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", 443), timeout=10))
    raw, body = post(sock, "/vpnsvc/connect.cgi", b"VPNCONNECT")
    (OUT / "connect.http").write_bytes(raw)
    proof = sha0(sha0(b"") + decode_random(body))
    login = {"method": (2, ["admin"]), "client_str": (2, ["Lumenbridge"]), "client_ver": (0, [1]),
             "client_build": (0, [0]), "secure_password": (1, [proof])}
    raw, _ = post(sock, "/vpnsvc/vpn.cgi", encode(login))
    (OUT / "auth.http").write_bytes(raw)
    for name, extra in (("EnumListener", {}), ("EnumLocalBridge", {}), ("EnumLink", {"HubName": (2, ["BRIDGE"])}),
                        ("Flush", {})):
        (OUT / f"{name}.frame").write_bytes(call(sock, {"function_name": (2, [name]), **extra}))
    # A rejected login: a fresh connection with a wrong proof.
    sock2 = ctx.wrap_socket(socket.create_connection(("127.0.0.1", 443), timeout=10))
    post(sock2, "/vpnsvc/connect.cgi", b"VPNCONNECT")
    login["secure_password"] = (1, [b"\0" * 20])
    raw, _ = post(sock2, "/vpnsvc/vpn.cgi", encode(login))
    (OUT / "auth_rejected.http").write_bytes(raw)
    print("recorded into", OUT, file=sys.stderr)


if __name__ == "__main__":
    main()
