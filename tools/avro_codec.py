"""Avro records of the "/files" endpoint, read and written with python3-avro.

Every message on "/files" is one Avro datum (binary encoding, no container, no header): an
envelope record "com.quorlin.avro.Message" whose "body" field holds a second record, encoded
with its own schema, whose full name stands in the envelope's "type" field. The envelope's
schema does not embed the body's: the body is plain bytes.

The schemas are the device's own files (src/avro/schemas/*.avsc), loaded the way the device
loads them: each text is named by its top-level "namespace" + "." + "name", and every quoted
full name of a loaded schema, in any text, is replaced by that schema's whole text, so that a
schema can refer to a record defined in another file.

    codec = Codec()                                   # loads src/avro/schemas
    data = codec.encode(GET_FILE, {"streamId": "f1", "path": "/etc/hosts"})
    codec.decode(GET_FILE, data)                      # {"streamId": "f1", "target": "NULL", ...}
    sequence_id, request = codec.get_file_request("f1", path="/etc/hosts")
    answer = codec.read_envelope(message)             # an Envelope; .record is the decoded body

Records are dicts; fields left out take their schema defaults (a field without a default must
be given). Enums are their symbols, a union of null and T is None or the T value, bytes are
bytes. Anything that does not decode, or leaves bytes over, raises CodecError.
"""

import dataclasses
import io
import json
import pathlib
import uuid
from typing import Optional

import avro.errors
import avro.io
import avro.schema

SCHEMA_DIR = pathlib.Path(__file__).resolve().parents[1] / "src" / "avro" / "schemas"

ENVELOPE = "com.quorlin.avro.Message"
GET_FILE = "com.vantrel.avro.GetFile"
GET_FILE_RESPONSE = "com.vantrel.avro.GetFileResponse"
TERMINAL_DATA = "com.vantrel.avro.TerminalData"

# The envelope's "sequenceState" symbols in their wire order (the enum index on the wire).
STATES = ("NONE", "PARTIAL", "COMPLETED_SUCCESS", "COMPLETED_FAILED")
TARGETS = ("NULL", "GATEWAY_LOGS")
SERVICE_SOURCE = "mgmt-service"   # the "source" of the envelopes this service sends


class CodecError(ValueError):
    """A schema that does not load, a record that does not fit, or bytes that do not decode."""


@dataclasses.dataclass
class Envelope:
    """One decoded envelope. `record` is the body decoded with the schema named by `type` (None
    without a body); `raw` the message's bytes."""

    sequence_id: str
    state: str
    source: Optional[str] = None
    destination: Optional[str] = None
    timeout_in_milli: Optional[int] = None
    error_code: Optional[str] = None
    error_description: Optional[str] = None
    type: Optional[str] = None
    body: Optional[bytes] = None
    record: Optional[dict] = None
    raw: bytes = b""

    @property
    def is_partial(self):
        return self.state == "PARTIAL"


def full_name(text):
    """The full name of a schema text: its top-level "namespace" + "." + "name"."""
    try:
        parsed = json.loads(text)
    except ValueError as e:
        raise CodecError(f"schema is not JSON: {e}") from None
    if not (isinstance(parsed, dict) and isinstance(parsed.get("namespace"), str)
            and isinstance(parsed.get("name"), str)):
        raise CodecError("schema is not an object with string \"namespace\" and \"name\"")
    return f"{parsed['namespace']}.{parsed['name']}"


def resolve(texts):
    """Schema texts by full name with every quoted full name of another text replaced by that
    text (in the order given; the device's order is not fixed)."""
    resolved = dict(texts)
    for name in texts:
        quoted = json.dumps(name)
        for other in resolved:
            resolved[other] = resolved[other].replace(quoted, resolved[name])
    return resolved


class Codec:
    """The loaded schemas and the encoding of their records."""

    def __init__(self, schema_dir=SCHEMA_DIR):
        files = sorted(pathlib.Path(schema_dir).glob("*.avsc"))
        if not files:
            raise CodecError(f"no schema files (*.avsc) in {schema_dir}")
        texts = {}
        for path in files:
            text = path.read_text()
            texts[full_name(text)] = text
        self.texts = resolve(texts)
        self.schemas = {}
        for name, text in self.texts.items():
            try:
                self.schemas[name] = avro.schema.parse(text)
            except (avro.errors.AvroException, ValueError) as e:
                raise CodecError(f"schema {name}: {e}") from None
        if ENVELOPE not in self.schemas:
            raise CodecError(f"no envelope schema {ENVELOPE} in {schema_dir}")

    def schema(self, name):
        try:
            return self.schemas[name]
        except KeyError:
            raise CodecError(f"unknown record type {name}") from None

    def encode(self, name, record):
        """The binary encoding of a record (a dict) of the type `name`; fields left out take
        their defaults."""
        schema = self.schema(name)
        unknown = set(record) - {f.name for f in schema.fields}
        if unknown:
            raise CodecError(f"{name} has no field {', '.join(sorted(unknown))}")
        missing = [f.name for f in schema.fields if f.name not in record and not f.has_default]
        if missing:
            raise CodecError(f"{name} needs field {', '.join(missing)}")
        datum = {f.name: record[f.name] if f.name in record else f.default
                 for f in schema.fields}
        out = io.BytesIO()
        try:
            avro.io.DatumWriter(schema).write(datum, avro.io.BinaryEncoder(out))
        except (avro.errors.AvroException, ValueError, TypeError) as e:
            raise CodecError(f"{name}: {e}") from None
        return out.getvalue()

    def decode(self, name, data):
        """The record of type `name` that `data` holds, all of it."""
        stream = io.BytesIO(bytes(data))
        try:
            record = avro.io.DatumReader(self.schema(name)).read(avro.io.BinaryDecoder(stream))
        except CodecError:
            raise
        except Exception as e:  # the reader fails in many ways on bad bytes
            raise CodecError(f"{name}: {len(data)} bytes do not decode: {e!r}") from None
        if stream.tell() != len(data):
            raise CodecError(f"{name}: {len(data) - stream.tell()} bytes left over after the "
                             "record")
        return record

    def envelope(self, sequence_id=None, state="NONE", source=SERVICE_SOURCE, destination=None,
                 timeout_in_milli=None, error_code=None, error_description=None, body_type=None,
                 body=None):
        """An envelope's bytes. `body` is a record (a dict, encoded as `body_type`) or bytes
        (sent as they are); a fresh UUID stands in for a missing sequence id."""
        if isinstance(body, dict):
            body = self.encode(body_type, body)
        return self.encode(ENVELOPE, {
            "sequenceId": sequence_id or str(uuid.uuid4()),
            "sequenceState": state,
            "source": source,
            "destination": destination,
            "timeoutInMilli": timeout_in_milli,
            "errorCode": error_code,
            "errorDescription": error_description,
            "type": body_type,
            "body": body,
        })

    def read_envelope(self, data):
        """The Envelope that `data` holds, its body decoded when there is one."""
        fields = self.decode(ENVELOPE, data)
        envelope = Envelope(
            sequence_id=fields["sequenceId"], state=fields["sequenceState"],
            source=fields["source"], destination=fields["destination"],
            timeout_in_milli=fields["timeoutInMilli"], error_code=fields["errorCode"],
            error_description=fields["errorDescription"], type=fields["type"],
            body=fields["body"], raw=bytes(data))
        if envelope.body is not None:
            if envelope.type is None:
                raise CodecError("envelope has a body but no type")
            envelope.record = self.decode(envelope.type, envelope.body)
        return envelope

    def get_file_request(self, stream_id, path=None, target="NULL", archived=False,
                         compressed=False, sequence_id=None, destination=None):
        """A GetFile request envelope: gives (sequence id, bytes)."""
        sequence_id = sequence_id or str(uuid.uuid4())
        return sequence_id, self.envelope(
            sequence_id=sequence_id, destination=destination, body_type=GET_FILE,
            body={"streamId": stream_id, "target": target, "path": path, "archived": archived,
                  "compressed": compressed})
