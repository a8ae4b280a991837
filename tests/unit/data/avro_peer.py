#!/usr/bin/python3
"""A service-side peer for the envelope tests, written with python3-avro (an implementation
independent of the agent's): reads one envelope as hex on standard input, prints what it holds
as one JSON line, then prints as hex the answer a service would send: a GetFile request with the
same sequence id, addressed to the sender.

usage: avro_peer.py SCHEMA_DIR < envelope.hex
"""
import io
import json
import os
import sys

import avro.io
import avro.schema


def load(schema_dir, name):
    with open(os.path.join(schema_dir, name + ".avsc")) as f:
        return avro.schema.parse(f.read())


def decode(schema, data):
    return avro.io.DatumReader(schema).read(avro.io.BinaryDecoder(io.BytesIO(data)))


def encode(schema, datum):
    out = io.BytesIO()
    avro.io.DatumWriter(schema).write(datum, avro.io.BinaryEncoder(out))
    return out.getvalue()


def main():
    schema_dir = sys.argv[1]
    envelope = load(schema_dir, "Message")
    request = decode(envelope, bytes.fromhex(sys.stdin.read().strip()))
    summary = {k: v for k, v in request.items() if k != "body"}
    if request["body"] is not None:
        body = decode(load(schema_dir, request["type"].rsplit(".", 1)[1]), request["body"])
        summary["body"] = {k: (v.hex() if isinstance(v, bytes) else v) for k, v in body.items()}
    print(json.dumps(summary, sort_keys=True))
    get_file = {"streamId": "s-1", "target": "GATEWAY_LOGS", "path": None, "archived": True, "compressed": False}
    reply = {
        "sequenceId": request["sequenceId"],
        "sequenceState": "NONE",
        "source": "service",
        "destination": request["source"],
        "timeoutInMilli": 60000,
        "errorCode": None,
        "errorDescription": None,
        "type": "com.vantrel.avro.GetFile",
        "body": encode(load(schema_dir, "GetFile"), get_file),
    }
    print(encode(envelope, reply).hex())


if __name__ == "__main__":
    main()
