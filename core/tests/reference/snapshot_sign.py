#!/usr/bin/env python3
"""Independent signer of market snapshot documents ("tolvek-snapshot-v1").

Builds snapshot documents the way the network's signer does, from the format's
description: the candle hash and the snapshot id over the canonical encoding
(canonical_ref.py), an Ed25519 signature (the `cryptography` package) over the
canonical encoding of the eleven payload members. Then it spoils them, one
fault per document, for the node's verification tests.

Command line:
  snapshot_sign.py cases OUT    writes {"public_key", "other_public_key",
                                "cases": {name: document text}}
  snapshot_sign.py one OUT SEEDHEX [CANDLES]
                                writes one valid document signed with the key
                                of the given 32-byte seed
  snapshot_sign.py run-time DOC KEYHEX MARKET STYLE AS_OF REPEAT
                                a whole T-CORE@1 run from the document's bytes,
                                REPEAT times: parse, verify against the pinned
                                key, check the task's market, style and as_of,
                                compute (tcore_ref.py, reusing the verified
                                candle hash); prints {"seconds": per run,
                                "output_hash", "output"}
"""

import copy
import json
import random
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import canonical_ref as c

FORMAT = "tolvek-snapshot-v1"

TEST_SEED = bytes(range(1, 33))
OTHER_SEED = bytes(range(101, 133))


def key_of(seed):
    return Ed25519PrivateKey.from_private_bytes(seed)


def public_hex(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()


def positioning_value(positioning):
    if positioning is None:
        return c.NULL
    return c.O(("funding_rate", c.F(positioning["funding_rate"])),
               ("oi_change_pct", c.F(positioning["oi_change_pct"])))


def candle_hash(market, style, positioning, candles):
    rows = [c.A(c.I(ts), c.F(o), c.F(h), c.F(lo), c.F(cl), c.F(v)) for ts, o, h, lo, cl, v in candles]
    return c.canonical_hash(c.O(("market", c.S(market)), ("style", c.S(style)),
                                ("positioning", positioning_value(positioning)), ("candles", c.A(*rows))))


def snapshot_id(payload):
    return c.canonical_hash(c.O(("format", c.S(payload["format"])), ("market", c.S(payload["market"])),
                                ("style", c.S(payload["style"])), ("as_of", c.I(payload["as_of"])),
                                ("h", c.S(payload["candle_hash"]))))[:32]


def signed_bytes(payload):
    return c.encode(c.O(
        ("format", c.S(payload["format"])),
        ("snapshot_id", c.S(payload["snapshot_id"])),
        ("market", c.S(payload["market"])),
        ("style", c.S(payload["style"])),
        ("as_of", c.I(payload["as_of"])),
        ("source", c.S(payload["source"])),
        ("candle_count", c.I(payload["candle_count"])),
        ("first_ts", c.I(payload["first_ts"])),
        ("last_ts", c.I(payload["last_ts"])),
        ("candle_hash", c.S(payload["candle_hash"])),
        ("positioning", positioning_value(payload["positioning"])),
    ))


def make_candles(count, seed=7, start=1700000000000, step=3600000):
    rng = random.Random(seed)
    price = 42000.0
    out = []
    for i in range(count):
        open_ = round(price, 2)
        close = round(open_ * (1 + rng.uniform(-0.01, 0.01)), 2)
        high = round(max(open_, close) * (1 + rng.uniform(0, 0.004)), 2)
        low = round(min(open_, close) * (1 - rng.uniform(0, 0.004)), 2)
        volume = round(rng.uniform(1, 5000), 4)
        out.append([start + i * step, open_, high, low, close, volume])
        price = close
    return out


def build(candles=None, market="BTC-USD", style="swing", positioning="default", override=None, key=None,
          keep_id=False):
    """A signed document; `override` replaces payload members before signing
    (the snapshot id is recomputed unless it is overridden or keep_id)."""
    if candles is None:
        candles = make_candles(40)
    if positioning == "default":
        positioning = {"funding_rate": 0.0001, "oi_change_pct": -0.0325}
    payload = {
        "format": FORMAT,
        "snapshot_id": "",
        "market": market,
        "style": style,
        "as_of": candles[-1][0] if candles else 0,
        "source": "test-feed",
        "candle_count": len(candles),
        "first_ts": candles[0][0] if candles else 0,
        "last_ts": candles[-1][0] if candles else 0,
        "candle_hash": candle_hash(market, style, positioning, candles),
        "positioning": positioning,
    }
    payload["snapshot_id"] = snapshot_id(payload)
    for name, value in (override or {}).items():
        payload[name] = value
    if override and "snapshot_id" not in override and not keep_id:
        payload["snapshot_id"] = snapshot_id(payload)
    key = key or key_of(TEST_SEED)
    signature = key.sign(signed_bytes(payload)).hex()
    return {"payload": payload, "signer_public_key": public_hex(key), "signature": signature,
            "candles": candles}


def text(doc):
    return json.dumps(doc)


def next_up(x):
    import math
    return math.nextafter(x, math.inf)


def cases():
    out = {}
    base = build()

    def spoil(name, change):
        doc = copy.deepcopy(base)
        change(doc)
        out[name] = text(doc)

    # ---- documents that verify
    out["valid"] = text(base)
    out["valid_no_positioning"] = text(build(positioning=None))
    out["valid_single_candle"] = text(build(candles=make_candles(1)))
    out["valid_day_style"] = text(build(style="day", market="ETH-EUR \u00e9"))
    out["valid_integer_prices"] = text(build(candles=[[1, 100, 101, 99, 100, 0], [2, 0, -1, -5, 3, 7]]))
    # "-0" has neither fraction nor exponent: it is the integer 0, signed as a zero volume.
    zero_volume = text(build(candles=[[1, 100, 101, 99, 100, 0], [2, 100, 102, 98, 101, 0]]))
    assert zero_volume.count(", 0]") == 2
    out["valid_minus_zero_volume"] = zero_volume.replace(", 0]", ", -0]")
    spoil("valid_upper_signature", lambda d: d.__setitem__("signature", d["signature"].upper()))
    spoil("valid_extra_top_level_member", lambda d: d.__setitem__("note", {"any": [1, 2]}))
    # Another spelling of the same values: member order, white space, exponent forms.
    p = base["payload"]
    respelled = (
        '{ "candles" : %s ,\n "signature":"%s", "payload": {"positioning": {"oi_change_pct": -3.25e-2,'
        ' "funding_rate": 1e-4}, "last_ts": %d, "first_ts": %d, "candle_count": %d, "source": "%s",'
        ' "as_of": %d, "style": "%s", "market": "%s", "snapshot_id": "%s", "format": "%s",'
        ' "candle_hash": "%s"}, "signer_public_key": "%s" }'
        % (json.dumps(base["candles"]), base["signature"], p["last_ts"], p["first_ts"], p["candle_count"],
           p["source"], p["as_of"], p["style"], p["market"], p["snapshot_id"], p["format"], p["candle_hash"],
           base["signer_public_key"]))
    out["valid_respelled"] = respelled
    # A payload member given twice: the last occurrence counts.
    out["valid_repeated_member"] = text(base).replace('"payload": {', '"payload": {"market": "XRP-USD", ', 1)

    # ---- structure and member types
    out["not_an_object"] = "[1, 2]"
    spoil("missing_payload", lambda d: d.pop("payload"))
    spoil("payload_not_an_object", lambda d: d.__setitem__("payload", []))
    spoil("payload_twelfth_member", lambda d: d["payload"].__setitem__("extra", 1))
    spoil("payload_missing_source", lambda d: d["payload"].pop("source"))
    spoil("style_capitalised", lambda d: d["payload"].__setitem__("style", "Swing"))
    spoil("style_number", lambda d: d["payload"].__setitem__("style", 2))
    spoil("positioning_number", lambda d: d["payload"].__setitem__("positioning", 5))
    spoil("positioning_empty", lambda d: d["payload"].__setitem__("positioning", {}))
    spoil("positioning_three_members",
          lambda d: d["payload"]["positioning"].__setitem__("extra", 0.0))
    spoil("positioning_other_member",
          lambda d: d["payload"].__setitem__("positioning", {"funding_rate": 0.1, "other": 1}))
    spoil("positioning_rate_string",
          lambda d: d["payload"].__setitem__("positioning", {"funding_rate": "0.1", "oi_change_pct": 0}))
    spoil("format_number", lambda d: d["payload"].__setitem__("format", 1))
    spoil("as_of_fraction", lambda d: d["payload"].__setitem__("as_of", float(d["payload"]["as_of"])))
    out["as_of_exponent"] = text(base).replace('"as_of": %d' % p["as_of"], '"as_of": 1.7e12', 1)
    spoil("as_of_too_large", lambda d: d["payload"].__setitem__("as_of", 2 ** 63))
    spoil("as_of_beyond_64_bits", lambda d: d["payload"].__setitem__("as_of", 2 ** 64))
    spoil("candle_count_string", lambda d: d["payload"].__setitem__("candle_count", "40"))
    spoil("first_ts_null", lambda d: d["payload"].__setitem__("first_ts", None))
    spoil("candle_hash_number", lambda d: d["payload"].__setitem__("candle_hash", 7))
    spoil("missing_signer_key", lambda d: d.pop("signer_public_key"))
    spoil("signer_key_number", lambda d: d.__setitem__("signer_public_key", 12))
    spoil("missing_signature", lambda d: d.pop("signature"))
    spoil("signature_number", lambda d: d.__setitem__("signature", 0))

    # ---- signer and signature
    out["unpinned_key"] = text(build(key=key_of(OTHER_SEED)))
    spoil("pinned_key_upper_case", lambda d: d.__setitem__("signer_public_key", d["signer_public_key"].upper()))
    other = build(key=key_of(OTHER_SEED))
    other["signer_public_key"] = base["signer_public_key"]
    out["signed_by_another_key"] = text(other)

    def flip_bit(d):
        sig = bytearray(bytes.fromhex(d["signature"]))
        sig[5] ^= 0x01
        d["signature"] = sig.hex()

    spoil("signature_bit_flipped", flip_bit)
    spoil("signature_too_short", lambda d: d.__setitem__("signature", d["signature"][:-2]))
    spoil("signature_not_hex", lambda d: d.__setitem__("signature", "zz" + d["signature"][2:]))
    spoil("signature_odd_length", lambda d: d.__setitem__("signature", d["signature"] + "0"))
    spoil("source_changed_after_signing", lambda d: d["payload"].__setitem__("source", "elsewhere"))
    spoil("funding_changed_after_signing",
          lambda d: d["payload"]["positioning"].__setitem__("funding_rate", 0.0002))
    spoil("positioning_dropped_after_signing", lambda d: d["payload"].__setitem__("positioning", None))

    # ---- candles
    spoil("missing_candles", lambda d: d.pop("candles"))
    spoil("candles_not_an_array", lambda d: d.__setitem__("candles", {}))
    spoil("candle_five_elements", lambda d: d["candles"][1].pop())
    spoil("candle_seven_elements", lambda d: d["candles"][3].append(1.0))
    spoil("candle_not_an_array", lambda d: d["candles"].__setitem__(0, "candle"))
    spoil("candle_ts_fraction", lambda d: d["candles"][2].__setitem__(0, float(d["candles"][2][0])))
    spoil("candle_ts_too_large", lambda d: d["candles"][-1].__setitem__(0, 2 ** 63))
    spoil("candle_ts_below_int64", lambda d: d["candles"][0].__setitem__(0, -(2 ** 63) - 1))
    spoil("candle_price_string", lambda d: d["candles"][0].__setitem__(2, "1"))
    spoil("candle_volume_null", lambda d: d["candles"][4].__setitem__(5, None))
    spoil("candle_ts_repeated", lambda d: d["candles"][6].__setitem__(0, d["candles"][5][0]))
    spoil("candle_ts_decreasing", lambda d: d["candles"][6].__setitem__(0, d["candles"][5][0] - 1))

    # ---- recomputed content
    spoil("price_one_ulp_up", lambda d: d["candles"][17].__setitem__(4, next_up(d["candles"][17][4])))
    spoil("candle_removed", lambda d: d["candles"].pop())
    spoil("candle_appended", lambda d: d["candles"].append([d["candles"][-1][0] + 1, 1.0, 1.0, 1.0, 1.0, 1.0]))
    out["candle_hash_upper_case"] = text(build(override={"candle_hash": base["payload"]["candle_hash"].upper()}))
    out["no_candles_signed"] = text(build(candles=[]))
    out["count_one_more"] = text(build(override={"candle_count": 41}))
    out["count_negative"] = text(build(override={"candle_count": -1}))
    out["first_ts_off"] = text(build(override={"first_ts": base["payload"]["first_ts"] - 1}))
    out["last_ts_off"] = text(build(override={"last_ts": base["payload"]["last_ts"] + 1}))
    out["format_version_2"] = text(build(override={"format": "tolvek-snapshot-v2"}))
    out["snapshot_id_wrong"] = text(build(override={"snapshot_id": "0" * 32}))
    out["snapshot_id_upper_case"] = text(build(override={"snapshot_id": base["payload"]["snapshot_id"].upper()}))
    out["snapshot_id_full_hash"] = text(build(override={"snapshot_id": c.canonical_hash(c.O(
        ("format", c.S(FORMAT)), ("market", c.S("BTC-USD")), ("style", c.S("swing")),
        ("as_of", c.I(base["payload"]["as_of"])), ("h", c.S(base["payload"]["candle_hash"]))))}))
    out["as_of_changed_id_stale"] = text(build(override={"as_of": 5}, keep_id=True))
    return out


class Refused(Exception):
    pass


def _string(obj, name):
    if name not in obj:
        raise Refused("missing " + name)
    if not isinstance(obj[name], str):
        raise Refused(name + " must be a string")
    return obj[name]


def _integer(obj, name):
    value = obj[name]
    if isinstance(value, bool) or not isinstance(value, int):
        raise Refused(name + " must be an integer")
    if not -(1 << 63) <= value < (1 << 63):
        raise Refused(name + " out of range")
    return value


def _number(value, name):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise Refused(name + " must be a number")
    value = float(value)
    if value != value or value in (float("inf"), float("-inf")):
        raise Refused(name + " is not finite")
    return value


def verify(doc, pinned):
    """The snapshot checks in their order; gives (payload, candles) or raises."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

    if not isinstance(doc, dict) or "payload" not in doc:
        raise Refused("document")
    payload = doc["payload"]
    names = ["format", "snapshot_id", "market", "style", "as_of", "source", "candle_count", "first_ts",
             "last_ts", "candle_hash", "positioning"]
    if not isinstance(payload, dict) or len(payload) != 11 or any(n not in payload for n in names):
        raise Refused("payload must have exactly the tolvek-snapshot-v1 fields")
    if _string(payload, "style") not in ("scalp", "day", "swing", "position"):
        raise Refused("unknown style")
    positioning = payload["positioning"]
    if positioning is not None:
        if not isinstance(positioning, dict) or len(positioning) != 2:
            raise Refused("positioning")
        positioning = {"funding_rate": _number(positioning["funding_rate"], "funding_rate"),
                       "oi_change_pct": _number(positioning["oi_change_pct"], "oi_change_pct")}
    for name in ("format", "snapshot_id", "market", "source", "candle_hash"):
        _string(payload, name)
    for name in ("as_of", "candle_count", "first_ts", "last_ts"):
        _integer(payload, name)
    key = _string(doc, "signer_public_key")
    signature = _string(doc, "signature")
    if key not in pinned:
        raise Refused("snapshot signed by a key that is not pinned")
    checked = dict(payload, positioning=positioning)
    Ed25519PublicKey.from_public_bytes(bytes.fromhex(key)).verify(bytes.fromhex(signature), signed_bytes(checked))
    raw = doc["candles"]
    if not isinstance(raw, list):
        raise Refused("candles must be an array")
    candles = []
    for i, item in enumerate(raw):
        if not isinstance(item, list) or len(item) != 6:
            raise Refused("candle %d" % i)
        ts = item[0]
        if isinstance(ts, bool) or not isinstance(ts, int) or not -(1 << 63) <= ts < (1 << 63):
            raise Refused("ts")
        row = [ts] + [_number(v, n) for v, n in zip(item[1:], ("open", "high", "low", "close", "volume"))]
        if candles and row[0] <= candles[-1][0]:
            raise Refused("candle ts must be strictly increasing")
        candles.append(row)
    if candle_hash(payload["market"], payload["style"], positioning, candles) != payload["candle_hash"]:
        raise Refused("candle_hash does not match the candles")
    if (not candles or payload["candle_count"] != len(candles) or candles[0][0] != payload["first_ts"]
            or candles[-1][0] != payload["last_ts"]):
        raise Refused("candle count or time range does not match the signed payload")
    if payload["format"] != FORMAT:
        raise Refused("unknown format")
    if snapshot_id(payload) != payload["snapshot_id"]:
        raise Refused("snapshot_id does not match the content")
    return dict(payload, positioning=positioning), candles


def run_from_bytes(data, pinned, market, style, as_of):
    """One T-CORE@1 run over a snapshot document's bytes."""
    import tcore_ref

    payload, candles = verify(json.loads(data), pinned)
    if payload["market"] != market or payload["style"] != style or payload["as_of"] != as_of:
        raise Refused("not the snapshot the task asked for")
    case = {"market": market, "style": style, "positioning": payload["positioning"], "candles": candles}
    return tcore_ref.compute(case, snapshot_hash=payload["candle_hash"])


def main(argv):
    if len(argv) >= 2 and argv[0] == "cases":
        doc = {"public_key": public_hex(key_of(TEST_SEED)), "other_public_key": public_hex(key_of(OTHER_SEED)),
               "cases": cases()}
        with open(argv[1], "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=1)
        return 0
    if len(argv) >= 3 and argv[0] == "one":
        count = int(argv[3]) if len(argv) >= 4 else 40
        with open(argv[1], "w", encoding="utf-8") as f:
            f.write(text(build(candles=make_candles(count), key=key_of(bytes.fromhex(argv[2])))))
        return 0
    if len(argv) == 7 and argv[0] == "run-time":
        import time

        with open(argv[1], "rb") as f:
            data = f.read()
        repeat = int(argv[6])
        record = None
        start = time.perf_counter()
        for _ in range(repeat):
            record = run_from_bytes(data, [argv[2]], argv[3], argv[4], int(argv[5]))
        seconds = (time.perf_counter() - start) / repeat
        print(json.dumps({"seconds": seconds, "output_hash": record["output_hash"], "output": record["output"]}))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
