#!/usr/bin/env python3
"""Independent reference of the CPU benchmark, standard library only.

Written from the benchmark's description: the three workloads
("cpu.indicators", "cpu.signal_hash", "cpu.canonical_json"), the sampled
numbers in fixed notation with six digits after the point, and score B.

Python floats are IEEE 754 doubles and every operation below rounds once,
in the written order, so the results match a conforming implementation bit
for bit. '%.6f' is correctly rounded (ties to even) and ignores the locale.

Command line:
  bench_ref.py hashes OUT             the three workload hashes as JSON
  bench_ref.py indicators-text OUT    the sampled text of "cpu.indicators"
  bench_ref.py canonical-json N OUT   the canonical JSON of objects 0..N-1, one a line
  bench_ref.py fixed6 IN OUT          IN: one double a line as 16 hex digits of
                                      its bits; OUT: each in fixed notation
  bench_ref.py score-b IN OUT         IN: one report a line, its measured_ms
                                      separated by spaces; OUT: score B of each
  bench_ref.py time ID                runs one workload once and prints the
                                      seconds it took (no interpreter start-up)
"""

import hashlib
import json
import struct
import sys
import time

# The canonical JSON text comes from the reference of the canonical forms
# (Python looks next to the running script first, so from any working
# directory).
from canonical_ref import canonical_json

MASK64 = (1 << 64) - 1


def fixed6(x):
    return "%.6f" % x


# ---- "cpu.indicators" ----------------------------------------------------------


def prices():
    s = 0x9E3779B97F4A7C15
    p = 100.0
    out = []
    scale = 2.0 ** -31
    for _ in range(400000):
        s = (s * 0x5851F42D4C957F2D + 0x14057B7EF767814F) & MASK64
        r = s >> 33
        x = float(r)
        x = x * scale
        x = x + (-0.5)
        x = x * 0.02
        x = x + 1.0
        p = p * x
        out.append(p)
    return out


def ema(values, a, b):
    e = values[0]
    out = []
    for v in values:
        e = (e * a) + (v * b)
        out.append(e)
    return out


def indicators_text():
    price = prices()
    # The nearest doubles of 11/13, 2/13, 25/27 and 2/27.
    a12, b12 = 0.8461538461538461, 0.15384615384615385
    a26, b26 = 0.9259259259259259, 0.07407407407407407
    assert a12 == 11 / 13 and b12 == 2 / 13 and a26 == 25 / 27 and b26 == 2 / 27
    ema12 = ema(price, a12, b12)
    ema26 = ema(price, a26, b26)
    g = 0.0
    l = 0.0
    parts = []
    for i in range(len(price) - 1):
        d = price[i + 1] - price[i]
        up = d if d > 0.0 else 0.0
        nd = -d
        down = nd if nd > 0.0 else 0.0
        g = ((g * 13.0) + up) / 14.0
        l = ((l * 13.0) + down) / 14.0
        rsi = 100.0 if l == 0 else 100.0 - 100.0 / ((g / l) + 1.0)
        if (i + 1) % 97 == 0:
            parts.append(fixed6(ema12[i + 1]) + "," + fixed6(ema26[i + 1]) + "," + fixed6(rsi) + ";")
    assert len(parts) == 4123
    return "".join(parts)


def indicators():
    return hashlib.sha256(indicators_text().encode("ascii")).hexdigest()


# ---- "cpu.signal_hash" ---------------------------------------------------------


def signal_hash():
    block = b"\xa5" * 1048576
    d = bytes(32)
    for r in range(64):
        d = hashlib.sha256(d + r.to_bytes(4, "big") + block).digest()
    return d.hex()


# ---- "cpu.canonical_json" ------------------------------------------------------


def bench_object(i):
    return {
        "market": "BTC-PERP",
        "style": "swing",
        "i": i,
        "levels": {"tp": [1.5, 2.5], "sl": 1.0, "be": 0.6},
        "flags": ["a", "b", i % 7],
    }


def canonical_json_hash():
    h = hashlib.sha256()
    for i in range(20000):
        h.update(canonical_json(bench_object(i)).encode("utf-8"))
    return h.hexdigest()


# ---- score B --------------------------------------------------------------------


def score_b(measured):
    b = -0.0
    for m in measured:
        d = float(m) if m != 0 else 1.0
        b = b + 1000.0 / d
    return fixed6(b)


WORKLOADS = {
    "cpu.indicators": indicators,
    "cpu.signal_hash": signal_hash,
    "cpu.canonical_json": canonical_json_hash,
}


def main(argv):
    cmd = argv[1]
    if cmd == "hashes":
        with open(argv[2], "w") as f:
            json.dump({name: fn() for name, fn in WORKLOADS.items()}, f)
    elif cmd == "indicators-text":
        with open(argv[2], "w") as f:
            f.write(indicators_text())
    elif cmd == "canonical-json":
        with open(argv[3], "w", encoding="utf-8") as f:
            for i in range(int(argv[2])):
                f.write(canonical_json(bench_object(i)) + "\n")
    elif cmd == "fixed6":
        with open(argv[2]) as f, open(argv[3], "w") as out:
            for line in f:
                line = line.strip()
                if line:
                    x = struct.unpack(">d", bytes.fromhex(line))[0]
                    out.write(fixed6(x) + "\n")
    elif cmd == "score-b":
        with open(argv[2]) as f, open(argv[3], "w") as out:
            for line in f:
                out.write(score_b([int(w) for w in line.split()]) + "\n")
    elif cmd == "time":
        fn = WORKLOADS[argv[2]]
        start = time.perf_counter()
        fn()
        print("%.9f" % (time.perf_counter() - start))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
