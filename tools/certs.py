#!/usr/bin/python3
"""Test certificates for the management service, made with the openssl command line.

make_certs(directory) writes, as PEM files:

    ca.pem, ca.key          the test CA that the agent is given with --cert
    server.pem, server.key  signed by the CA, subjectAltName IP:127.0.0.1 and DNS:localhost
    other.pem, other.key    signed by the CA, subjectAltName DNS:other.example only
                            (a valid certificate for the wrong host)
    rogue-ca.pem, rogue.pem, rogue.key
                            a second CA and a certificate for 127.0.0.1/localhost signed by
                            it (a certificate the agent has no reason to trust)

and returns a Certs record with the paths. Keys are EC P-256: quick to make.
"""

import argparse
import dataclasses
import os
import subprocess
import sys
import tempfile

OPENSSL = "openssl"
DAYS = "3650"


@dataclasses.dataclass(frozen=True)
class Certs:
    directory: str
    ca: str
    ca_key: str
    server_cert: str
    server_key: str
    other_cert: str
    other_key: str
    rogue_ca: str
    rogue_cert: str
    rogue_key: str


def _openssl(*args, cwd):
    result = subprocess.run([OPENSSL, *args], cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed: {result.stderr.strip()}")


def _make_ca(directory, name, subject):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", DAYS,
             "-subj", subject,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             cwd=directory)


def _make_leaf(directory, name, ca, common_name, alt_names):
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={common_name}",
             cwd=directory)
    ext_file = os.path.join(directory, f"{name}.ext")
    with open(ext_file, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                f"subjectAltName={alt_names}\n")
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
             "-CAcreateserial", "-out", f"{name}.pem", "-days", DAYS, "-extfile", ext_file,
             cwd=directory)
    os.remove(os.path.join(directory, f"{name}.csr"))
    os.remove(ext_file)


def make_certs(directory):
    """Makes the test CA and the server certificates in `directory` (created if missing)."""
    os.makedirs(directory, exist_ok=True)
    _make_ca(directory, "ca", "/CN=Agent Test CA")
    _make_leaf(directory, "server", "ca", "127.0.0.1", "IP:127.0.0.1,DNS:localhost")
    _make_leaf(directory, "other", "ca", "other.example", "DNS:other.example")
    _make_ca(directory, "rogue-ca", "/CN=Untrusted Test CA")
    _make_leaf(directory, "rogue", "rogue-ca", "127.0.0.1", "IP:127.0.0.1,DNS:localhost")
    path = lambda name: os.path.join(directory, name)  # noqa: E731
    return Certs(directory=directory, ca=path("ca.pem"), ca_key=path("ca.key"),
                 server_cert=path("server.pem"), server_key=path("server.key"),
                 other_cert=path("other.pem"), other_key=path("other.key"),
                 rogue_ca=path("rogue-ca.pem"), rogue_cert=path("rogue.pem"),
                 rogue_key=path("rogue.key"))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Make a test CA and server certificates.")
    parser.add_argument("directory", nargs="?", help="output directory (default: a new temp dir)")
    args = parser.parse_args(argv)
    directory = args.directory or tempfile.mkdtemp(prefix="agent-certs-")
    certs = make_certs(directory)
    for field in dataclasses.fields(certs):
        print(f"{field.name}={getattr(certs, field.name)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
