#!/usr/bin/env python3
"""Independent reference of the node's two canonical forms.

Written from the format's description, standard library only:

* the canonical encoding of a typed value (null, bool, int, float, str,
  array, object) and its SHA-256 ("canonical hash");
* canonical JSON of a JSON value (sorted keys, no white space, integers and
  doubles told apart);
* the built-in T-CORE@1 package manifest.

Typed values are tuples: ("null",), ("bool", b), ("int", n), ("float", x),
("str", bytes), ("array", [values]), ("object", [(key bytes, value), ...]).

Command line:
  canonical_ref.py gen OUT [--seed S] [--doubles N] [--values M]
      writes random differential cases, one JSON object per line
  canonical_ref.py manifest OUT
      writes the T-CORE@1 manifest bytes
  canonical_ref.py read-doubles IN OUT
      IN holds one decimal number text a line; OUT gets, a line each, the 16
      hexadecimal digits of the bits of the nearest double
"""

import argparse
import decimal
import hashlib
import json
import math
import random
import struct
import sys

# ---- canonical encoding -------------------------------------------------------


def double_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def bits_double(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def hex_float(x):
    bits = double_bits(x)
    negative = bits >> 63
    biased = (bits >> 52) & 0x7FF
    fraction = bits & ((1 << 52) - 1)
    if biased == 0x7FF:
        if fraction:
            return "nan"
        return "-inf" if negative else "inf"
    sign = "-" if negative else ""
    if biased == 0 and fraction == 0:
        return sign + "0x0.0p+0"
    if biased == 0:
        return sign + "0x0." + format(fraction, "013x") + "p-1022"
    return sign + "0x1." + format(fraction, "013x") + "p" + str(biased - 1023)


def char_count(data):
    # Unicode scalar values: every byte that is not a continuation byte.
    return sum(1 for b in data if not (0x80 <= b <= 0xBF))


def encode_str(data):
    return b"s:" + str(char_count(data)).encode() + b":" + data


def encode(value):
    tag = value[0]
    if tag == "null":
        return b"null"
    if tag == "bool":
        return b"true" if value[1] else b"false"
    if tag == "int":
        return b"i:" + str(value[1]).encode()
    if tag == "float":
        return b"f:" + hex_float(value[1]).encode()
    if tag == "str":
        return encode_str(value[1])
    if tag == "array":
        return b"[" + b",".join(encode(v) for v in value[1]) + b"]"
    if tag == "object":
        pairs = sorted(value[1], key=lambda kv: kv[0])  # stable, by unsigned bytes
        return b"{" + b",".join(encode_str(k) + b":" + encode(v) for k, v in pairs) + b"}"
    raise ValueError(tag)


def canonical_hash(value):
    return hashlib.sha256(encode(value)).hexdigest()


# Shorthands for building typed values.
def S(text):
    return ("str", text.encode("utf-8") if isinstance(text, str) else text)


def I(n):
    return ("int", n)


def F(x):
    return ("float", float(x))


def A(*items):
    return ("array", list(items))


def O(*pairs):
    return ("object", [(k.encode("utf-8") if isinstance(k, str) else k, v) for k, v in pairs])


NULL = ("null",)

# ---- canonical JSON ---------------------------------------------------------------


def json_double(x):
    if math.isnan(x) or math.isinf(x):
        return "null"
    if x == 0.0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    # repr gives the shortest digits that read back to x (nearest on ties).
    sign, digits, exponent = decimal.Decimal(repr(x)).as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exponent += 1
    while len(digits) > 1 and digits[0] == 0:
        digits.pop(0)
    text = "".join(str(d) for d in digits)
    e = exponent + len(digits) - 1  # value = d.ddd x 10^e
    out = "-" if sign else ""
    if -5 <= e <= 15:
        if e >= 0:
            whole = text[: e + 1].ljust(e + 1, "0")
            frac = text[e + 1 :] or "0"
            out += whole + "." + frac
        else:
            out += "0." + "0" * (-e - 1) + text
    else:
        out += text[0]
        if len(text) > 1:
            out += "." + text[1:]
        out += "e" + ("-" if e < 0 else "+") + str(abs(e))
    return out


_SHORT_ESCAPES = {0x22: '\\"', 0x5C: "\\\\", 0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0C: "\\f", 0x0D: "\\r"}


def json_str(text):
    out = ['"']
    for ch in text:
        c = ord(ch)
        if c in _SHORT_ESCAPES:
            out.append(_SHORT_ESCAPES[c])
        elif c < 0x20:
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canonical_json(value):
    """value: None, bool, int, float, str, list or dict (str keys)."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return json_double(value)
    if isinstance(value, str):
        return json_str(value)
    if isinstance(value, list):
        return "[" + ",".join(canonical_json(v) for v in value) + "]"
    if isinstance(value, dict):
        keys = sorted(value.keys(), key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(json_str(k) + ":" + canonical_json(value[k]) for k in keys) + "}"
    raise TypeError(type(value))


# ---- T-CORE@1 manifest ---------------------------------------------------------------

TCORE_MANIFEST_DATA = {
    "check": "exact_hash",
    "features": {
        "atr_period": 14,
        "donchian_period": 20,
        "ema_fast": 20,
        "ema_slow": 50,
        "rsi_period": 14,
        "trend_atr_ratio": 1.0,
    },
    "format": "tolvek-task-package-v1",
    "input_domain": {
        "max_abs_price": 1000000000000.0,
        "ohlc_order": "low <= min(open, close) <= max(open, close) <= high",
        "on_violation": "invalid_input",
        "price_gt": 0.0,
        "reasons": ["out_of_range", "non_positive", "ohlc_order"],
    },
    "name": "tcore",
    "params_version": "1.0.0",
    "positioning_filter": {"funding_abs_max": 0.001, "oi_change_abs_max": 0.15},
    "result_format": "tolvek-tcore-result-v1",
    "rules": [
        {"regime": "trend", "rr": 2.0, "rsi_high": 70.0, "rsi_low": 30.0, "rule_id": "trend_breakout",
         "sl_atr": 2.0, "styles": ["swing", "position"]},
        {"regime": "trend", "rr": 2.0, "rsi_high": 70.0, "rsi_low": 30.0, "rule_id": "trend_pullback",
         "sl_atr": 1.5, "styles": ["day", "swing"]},
        {"regime": "range", "rr": 1.5, "rsi_high": 70.0, "rsi_low": 30.0, "rule_id": "range_mean_reversion",
         "sl_atr": 1.0, "styles": ["scalp", "day"]},
    ],
    "runtime": "builtin",
    "snapshot_format": "tolvek-snapshot-v1",
    "task": "T-CORE@1",
    "version": "1.0.1",
}


def tcore_manifest_bytes():
    # Two-space indentation, members in bytewise order, line feeds only and one
    # line feed after the closing brace.
    text = json.dumps(TCORE_MANIFEST_DATA, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
    return text.encode("utf-8")


# ---- random differential cases ---------------------------------------------------------

BOUNDARIES = [1e-5, 1e-6, 1e15, 1e16, 1.0, 0.1, 0.5, 9.999999999999999e15, 9.999999999999998e-6,
              1.7976931348623157e308, 2.2250738585072014e-308, 5e-324, 123456789012345.6, 0.3]


def random_double(rng):
    r = rng.random()
    if r < 0.35:
        return bits_double(rng.getrandbits(64))
    if r < 0.55:
        mantissa = rng.randint(1, 10 ** rng.randint(1, 17))
        return float("%de%d" % (mantissa if rng.random() < 0.8 else -mantissa, rng.randint(-25, 25)))
    if r < 0.65:
        base = rng.choice(BOUNDARIES) * rng.choice([1, -1])
        for _ in range(rng.randint(0, 3)):
            base = math.nextafter(base, rng.choice([math.inf, -math.inf]))
        return base
    if r < 0.80:
        return round(rng.uniform(0, 100000), rng.randint(0, 8))
    if r < 0.88:
        return bits_double(rng.getrandbits(52) | (rng.getrandbits(1) << 63))  # subnormal or zero
    if r < 0.95:
        return float(rng.randint(-(2 ** 62), 2 ** 62))
    return rng.choice([0.0, -0.0, math.inf, -math.inf, math.nan, float(2 ** rng.randint(-1074, 1023))])


ALPHABET = ["a", "b", "z", "A", "Z", "0", ":", ",", "{", "}", "[", "]", '"', "\\", "/", " ", "\n", "\t", "\x00",
            "\x1f", "\x7f", "\x08", "\x0c", "\r", "é", "ß", "€", "中", "😀", "\u2028", "\ufeff"]


def random_text(rng, max_len=12):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, max_len)))


def random_bytes_text(rng):
    if rng.random() < 0.05:  # not UTF-8 at all: the count rule still applies byte by byte
        return bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 8)))
    return random_text(rng).encode("utf-8")


INT_EDGES = [0, 1, -1, 2 ** 63 - 1, -(2 ** 63), 2 ** 63, 2 ** 64 - 1, -(2 ** 64), 2 ** 127 - 1, -(2 ** 127),
             10 ** 19, -(10 ** 19), 10 ** 38]


def random_int128(rng):
    r = rng.random()
    if r < 0.3:
        return rng.choice(INT_EDGES)
    if r < 0.6:
        return rng.randint(-1000, 1000)
    if r < 0.8:
        return rng.randint(-(2 ** 63), 2 ** 63 - 1)
    return rng.randint(-(2 ** 127), 2 ** 127 - 1)


def random_canon(rng, depth):
    r = rng.random()
    if depth <= 0 or r < 0.5:
        leaf = rng.randint(0, 4)
        if leaf == 0:
            return NULL
        if leaf == 1:
            return ("bool", rng.random() < 0.5)
        if leaf == 2:
            return ("int", random_int128(rng))
        if leaf == 3:
            return ("float", random_double(rng))
        return ("str", random_bytes_text(rng))
    if r < 0.75:
        return ("array", [random_canon(rng, depth - 1) for _ in range(rng.randint(0, 6))])
    keys = [random_bytes_text(rng) for _ in range(rng.randint(0, 4))]
    pairs = []
    for _ in range(rng.randint(0, 7)):
        if keys and rng.random() < 0.5:
            key = rng.choice(keys)  # repeated keys are kept
        else:
            key = random_bytes_text(rng)
            if keys and rng.random() < 0.3:
                key = rng.choice(keys) + key  # prefixes
        pairs.append((key, random_canon(rng, depth - 1)))
    return ("object", pairs)


def random_json(rng, depth):
    r = rng.random()
    if depth <= 0 or r < 0.5:
        leaf = rng.randint(0, 5)
        if leaf == 0:
            return None
        if leaf == 1:
            return rng.random() < 0.5
        if leaf == 2:
            return rng.choice([rng.randint(-(2 ** 63), -1), rng.randint(-1000, 1000), -(2 ** 63)])
        if leaf == 3:
            return rng.choice([rng.randint(0, 2 ** 64 - 1), 2 ** 64 - 1, rng.randint(0, 100)])
        if leaf == 4:
            x = random_double(rng)
            return x if math.isfinite(x) else 0.25
        return random_text(rng)
    if r < 0.75:
        return [random_json(rng, depth - 1) for _ in range(rng.randint(0, 6))]
    return {random_text(rng, 6): random_json(rng, depth - 1) for _ in range(rng.randint(0, 7))}


def tag_canon(value):
    tag = value[0]
    if tag == "null":
        return ["n"]
    if tag == "bool":
        return ["b", value[1]]
    if tag == "int":
        return ["i", str(value[1])]
    if tag == "float":
        return ["f", "%016x" % double_bits(value[1])]
    if tag == "str":
        return ["s", value[1].hex()]
    if tag == "array":
        return ["a", [tag_canon(v) for v in value[1]]]
    return ["o", [[k.hex(), tag_canon(v)] for k, v in value[1]]]


def tag_json(value):
    if value is None:
        return ["n"]
    if isinstance(value, bool):
        return ["b", value]
    if isinstance(value, int):
        # The reader holds a negative integer as signed, any other as unsigned.
        return ["i" if value < 0 else "u", str(value)]
    if isinstance(value, float):
        return ["f", "%016x" % double_bits(value)]
    if isinstance(value, str):
        return ["s", value.encode("utf-8").hex()]
    if isinstance(value, list):
        return ["a", [tag_json(v) for v in value]]
    return ["o", [[k.encode("utf-8").hex(), tag_json(v)] for k, v in value.items()]]


def generate(out, seed, doubles, values):
    """One case a line: "D <bits> <hex_float> <canonical JSON>" for a double;
    "V <json>" for a typed value with its encoding and hash; "J <json>" for a
    JSON value with its canonical JSON text and hash."""
    rng = random.Random(seed)
    with open(out, "w", encoding="ascii") as f:
        for _ in range(doubles):
            x = random_double(rng)
            f.write("D %016x %s %s\n" % (double_bits(x), hex_float(x), json_double(x)))
        for _ in range(values):
            v = random_canon(rng, 4)
            data = encode(v)
            f.write("V " + json.dumps({"value": tag_canon(v), "bytes": data.hex(),
                                       "hash": hashlib.sha256(data).hexdigest()}) + "\n")
        for _ in range(values):
            v = random_json(rng, 4)
            text = canonical_json(v).encode("utf-8")
            f.write("J " + json.dumps({"value": tag_json(v), "text": text.hex(),
                                       "hash": hashlib.sha256(text).hexdigest()}) + "\n")


def main(argv):
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    g = sub.add_parser("gen")
    g.add_argument("out")
    g.add_argument("--seed", type=int, default=1)
    g.add_argument("--doubles", type=int, default=100000)
    g.add_argument("--values", type=int, default=3000)
    m = sub.add_parser("manifest")
    m.add_argument("out")
    r = sub.add_parser("read-doubles")
    r.add_argument("input")
    r.add_argument("out")
    args = parser.parse_args(argv)
    if args.command == "gen":
        generate(args.out, args.seed, args.doubles, args.values)
    elif args.command == "read-doubles":
        # float() of a decimal text is the correctly rounded nearest double.
        with open(args.input, "r", encoding="ascii") as f, open(args.out, "w", encoding="ascii") as out:
            for line in f:
                out.write(format(double_bits(float(line.strip())), "016x") + "\n")
    else:
        with open(args.out, "wb") as f:
            f.write(tcore_manifest_bytes())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
