#!/usr/bin/env python3
"""Independent reference for the bytes the agent computes itself.

Reads one JSON document on standard input:

  {"seed": "<64 hex digits>", "cases": [<case>, ...]}

and writes {"results": [<result>, ...]} to standard output.

Cases:

  {"kind": "commitment", "output_hash": h, "rounded_hash": r or null,
   "salt": "<64 hex digits>"}
      SHA-256 over the 32 bytes the output hash spells in hexadecimal, the 32
      bytes of the rounded hash (only when there is one) and the 32 salt
      bytes; gives {"commitment": lowercase hex}, or {"commitment": null}
      when a hash is not exactly 64 characters of 0-9 and a-f.
  {"kind": "liveness", "challenge_id": c, "nonce": n, "node_id": id}
      answer: lowercase hex SHA-256 of the UTF-8 text
      "tolvek-liveness-answer-v1\\n{c}\\n{n}\\n{id}"; signature: Ed25519 with
      the seed's key over "tolvek-liveness-v1\\n{c}\\n{answer}", standard
      Base64 with padding; body: the compact JSON {"answer":…,"signature":…}.
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HEX = set("0123456789abcdef")


def is_hash(text):
    return isinstance(text, str) and len(text) == 64 and all(c in HEX for c in text)


def commitment(case):
    out, rounded, salt = case["output_hash"], case["rounded_hash"], bytes.fromhex(case["salt"])
    if not is_hash(out) or (rounded is not None and not is_hash(rounded)):
        return {"commitment": None}
    data = bytes.fromhex(out) + (bytes.fromhex(rounded) if rounded is not None else b"") + salt
    assert len(data) in (64, 96)
    return {"commitment": hashlib.sha256(data).hexdigest()}


def liveness(case, key):
    c, n, node = case["challenge_id"], case["nonce"], case["node_id"]
    answer = hashlib.sha256("\n".join(["tolvek-liveness-answer-v1", c, n, node]).encode("utf-8")).hexdigest()
    signed = "\n".join(["tolvek-liveness-v1", c, answer])
    signature = base64.b64encode(key.sign(signed.encode("utf-8"))).decode("ascii")
    body = json.dumps({"answer": answer, "signature": signature}, separators=(",", ":"))
    return {"answer": answer, "signature": signature, "body": body}


def main():
    doc = json.load(sys.stdin)
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(doc["seed"]))
    results = []
    for case in doc["cases"]:
        if case["kind"] == "commitment":
            results.append(commitment(case))
        elif case["kind"] == "liveness":
            results.append(liveness(case, key))
        else:
            raise SystemExit("unknown case kind " + case["kind"])
    json.dump({"results": results}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
