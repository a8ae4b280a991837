#!/usr/bin/python3
"""Password script of the simulated gateway.

  cryptoPassword.sh enc <plain>    print the text to store for a plain password (no line end)
  cryptoPassword.sh dec <stored>   print the plain password of a stored text, with a line end

The "cipher" is a made-up reversible form ("simenc:" and the hexadecimal bytes): a stored text
never holds the password itself. Each call appends its action word (never the password) to
cryptoPassword.sh.calls beside the script. A file cryptoPassword.sh.fail beside it makes every
call fail (exit status 1); cryptoPassword.sh.hang makes every call hang.
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = os.path.basename(__file__)
PREFIX = "simenc:"


def main():
    args = sys.argv[1:]
    with open(os.path.join(HERE, NAME + ".calls"), "a") as calls:
        calls.write((args[0] if args else "") + "\n")
    if os.path.exists(os.path.join(HERE, NAME + ".hang")):
        time.sleep(3600)
    if os.path.exists(os.path.join(HERE, NAME + ".fail")):
        print(f"{NAME}: failing on purpose", file=sys.stderr)
        return 1
    if len(args) != 2 or args[0] not in ("enc", "dec"):
        print(f"usage: {NAME} enc|dec <text>", file=sys.stderr)
        return 2
    action, text = args
    data = text.encode("utf-8", errors="surrogateescape")
    if action == "enc":
        sys.stdout.write(PREFIX + data.hex())
        return 0
    if not text.startswith(PREFIX):
        print(f"{NAME}: not a stored password", file=sys.stderr)
        return 1
    try:
        plain = bytes.fromhex(text[len(PREFIX):])
    except ValueError:
        print(f"{NAME}: not a stored password", file=sys.stderr)
        return 1
    sys.stdout.buffer.write(plain + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
