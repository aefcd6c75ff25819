#!/usr/bin/env python3
"""Independent reference for the gateway protocol's signed bytes.

Reads one JSON document on standard input:

  {"seed": "<64 hex digits>", "cases": [<case>, ...]}

and writes one JSON document to standard output:

  {"public_key": "<hex>", "results": [<result>, ...]}

Cases (each gives {"text": ..., "signature": ..., "body": ...} as it applies):

  {"kind": "request", "method": m, "path": p, "timestamp": t, "body": b}
      (or "body_hex" for bodies that are not text)
      canonical request text: the method in upper case, the path, the
      timestamp text and the lowercase hex SHA-256 of the body, joined by
      line feeds; its Ed25519 signature in standard Base64.
  {"kind": "text", "text": s}
      the signature of a text.
  {"kind": "task_commit", "task_id", "lease_id", "commitment"}
  {"kind": "task_result", "task_id", "lease_id", "output_hash",
      "rounded_hash" (or null), "output" (absent: none), "runtime_ms", "salt"}
  {"kind": "verification_commit", "verification_id", "commitment"}
  {"kind": "verification_reveal", "verification_id", "output_hash",
      "rounded_hash" (or null), "salt_hex", "runtime_ms"}
  {"kind": "fraud_proof", "task_id", "verification_id", "input_hash",
      "checker_output_hash"}
      the tagged text the node signs, its signature, and the exact compact
      request body.

Bodies are compact JSON: no white space, members in the protocol's order,
the usual escapes, non-ASCII characters as they are.
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import canonical_ref


def compact(value, sort_keys=False):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=sort_keys)


def compact_object(members):
    """members: list of (name, already-compact JSON text)."""
    return "{" + ",".join(compact(name) + ":" + text for name, text in members) + "}"


def main():
    doc = json.load(sys.stdin)
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(doc["seed"]))
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()

    def sign(text):
        return base64.b64encode(key.sign(text.encode("utf-8"))).decode("ascii")

    results = []
    for case in doc["cases"]:
        kind = case["kind"]
        if kind == "request":
            body = bytes.fromhex(case["body_hex"]) if "body_hex" in case else case["body"].encode("utf-8")
            text = "\n".join([case["method"].upper(), case["path"], case["timestamp"],
                              hashlib.sha256(body).hexdigest()])
            results.append({"text": text, "signature": sign(text)})
        elif kind == "text":
            results.append({"text": case["text"], "signature": sign(case["text"])})
        elif kind == "task_commit":
            text = "\n".join(["tolvek-task-commit-v1", case["task_id"], case["lease_id"], case["commitment"]])
            sig = sign(text)
            body = compact_object([("lease_id", compact(case["lease_id"])),
                                   ("commitment", compact(case["commitment"])),
                                   ("signature", compact(sig))])
            results.append({"text": text, "signature": sig, "body": body})
        elif kind == "task_result":
            rounded = case.get("rounded_hash")
            text = "\n".join(["tolvek-task-result-v1", case["task_id"], case["lease_id"], case["output_hash"],
                              rounded if rounded is not None else ""])
            sig = sign(text)
            members = [("lease_id", compact(case["lease_id"])), ("output_hash", compact(case["output_hash"]))]
            if rounded is not None:
                members.append(("rounded_hash", compact(rounded)))
            if "output" in case:
                # The output document goes in canonical JSON (keys in byte order, canonical number forms).
                members.append(("output", canonical_ref.canonical_json(case["output"])))
            members += [("runtime_ms", str(case["runtime_ms"])), ("salt", compact(case["salt"])),
                        ("signature", compact(sig))]
            results.append({"text": text, "signature": sig, "body": compact_object(members)})
        elif kind == "verification_commit":
            text = "\n".join(["tolvek-verification-commit-v1", case["verification_id"], case["commitment"]])
            sig = sign(text)
            body = compact_object([("commitment", compact(case["commitment"])), ("signature", compact(sig))])
            results.append({"text": text, "signature": sig, "body": body})
        elif kind == "verification_reveal":
            rounded = case.get("rounded_hash")
            text = "\n".join(["tolvek-verification-result-v1", case["verification_id"], case["output_hash"],
                              rounded if rounded is not None else ""])
            sig = sign(text)
            members = [("output_hash", compact(case["output_hash"]))]
            if rounded is not None:
                members.append(("rounded_hash", compact(rounded)))
            members += [("salt", compact(case["salt_hex"])), ("runtime_ms", str(case["runtime_ms"])),
                        ("signature", compact(sig))]
            results.append({"text": text, "signature": sig, "body": compact_object(members)})
        elif kind == "fraud_proof":
            text = "\n".join(["tolvek-fraud-proof-v1", case["task_id"], case["verification_id"],
                              case["input_hash"], "", case["checker_output_hash"]])
            sig = sign(text)
            evidence = compact_object([("input_hash", compact(case["input_hash"])),
                                       ("checker_output_hash", compact(case["checker_output_hash"]))])
            body = compact_object([("task_id", compact(case["task_id"])),
                                   ("verification_id", compact(case["verification_id"])),
                                   ("evidence", evidence), ("signature", compact(sig))])
            results.append({"text": text, "signature": sig, "body": body})
        else:
            raise SystemExit("unknown case kind: " + kind)

    json.dump({"public_key": public, "results": results}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
