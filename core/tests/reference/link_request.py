#!/usr/bin/env python3
"""Independent reference for the link request: its exact body and signature.

Reads one JSON document on standard input:

  {"seed": "<64 hex digits>", "method": "code" | "qr" | "cli_code",
   "code": "123456" (absent: none), "machine_id": "abc" or null,
   "host": "box" or null, "threads": 16, "provider": true, "checker": false,
   "timestamp": "<decimal unix milliseconds>", "version": "2.1.0"}

and writes one JSON document to standard output:

  {"public_key": "<standard Base64>", "fingerprint": "<hex>",
   "body": "<compact JSON>", "canonical": "<signed text>",
   "signature": "<standard Base64>"}

The machine facts are taken as already cleaned (the machine ID trimmed and
not "uninitialized"). The body's members, in order: method, code (left out
when there is none), node_public_key, hardware_fingerprint, machine (name,
os, cpu, ram_gb, gpu, vram_gb), requested_roles (provider, checker),
app_version. The request is signed over "POST", the path
"/v1/node-gateway/link-requests", the timestamp and the SHA-256 of the body,
joined by line feeds.
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def main():
    doc = json.load(sys.stdin)
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(doc["seed"]))
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    public_b64 = base64.b64encode(public).decode("ascii")

    machine_id = doc.get("machine_id")
    host = doc.get("host")
    fingerprint_text = "tolvek-hw-v1\n" + (machine_id or "") + "\n" + \
        ("" if machine_id else (host or "")) + "\nx86_64"
    fingerprint = hashlib.sha256(fingerprint_text.encode("utf-8")).hexdigest()

    name = host if host else "tolvek-node"
    name = name[:100]
    machine = "{" + ",".join([
        '"name":' + compact(name),
        '"os":"linux"',
        '"cpu":' + compact("x86_64 \u00b7 %d threads" % doc["threads"]),
        '"ram_gb":1',
        '"gpu":null',
        '"vram_gb":null',
    ]) + "}"

    members = ['"method":' + compact(doc["method"])]
    if doc["method"] != "qr" and "code" in doc:
        members.append('"code":' + compact(doc["code"]))
    members += [
        '"node_public_key":' + compact(public_b64),
        '"hardware_fingerprint":' + compact(fingerprint),
        '"machine":' + machine,
        '"requested_roles":{"provider":%s,"checker":%s}' % (
            "true" if doc["provider"] else "false", "true" if doc["checker"] else "false"),
        '"app_version":' + compact(doc["version"]),
    ]
    body = "{" + ",".join(members) + "}"

    canonical = "\n".join(["POST", "/v1/node-gateway/link-requests", doc["timestamp"],
                           hashlib.sha256(body.encode("utf-8")).hexdigest()])
    signature = base64.b64encode(key.sign(canonical.encode("utf-8"))).decode("ascii")

    json.dump({"public_key": public_b64, "fingerprint": fingerprint, "body": body,
               "canonical": canonical, "signature": signature}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
