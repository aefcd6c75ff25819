#!/usr/bin/env python3
"""Independent reference of the T-CORE@1 computation and its result forms.

Written from the package's description alone, standard library only. It
computes, for a market, a trade style, an optional positioning and a list of
candles:

* the candle hash (the snapshot hash the result names),
* the input-domain check, the indicator rows, the rule table's candidate and
  the positioning filter,
* the features hash, the hashed result and its canonical hash (the output
  hash), and the output document as compact JSON bytes.

Arithmetic is Python's float (IEEE 754 double, round to nearest even), one
operation per written step, in the written order. Division goes through
`fdiv`, which gives IEEE results for a zero divisor instead of raising.

Command line:
  tcore_ref.py run CASES OUT
      CASES is a JSON array of cases {"id", "market", "style", "positioning"
      (null or {"funding_rate", "oi_change_pct"}), "candles" ([[ts, open,
      high, low, close, volume], ...])}; OUT receives one JSON object per
      line: {"id", "snapshot_hash", "features_hash" (or null), "output_hash",
      "output" (the output document's bytes as a string), "rule_id",
      "direction", "blocked_reason", "status"}.
  tcore_ref.py hashes CASES OUT
      CASES is a JSON array of {"id", "market", "style", "positioning" (null
      or [funding_rate, oi_change_pct]), "candles" ([[ts, open, high, low,
      close, volume], ...]), "rows" ([[ts, ema_fast, ema_slow, atr,
      donchian_high, donchian_low, rsi, regime, trend_dir], ...])}, every
      double given as the 16 hexadecimal digits of its bits (so NaN,
      infinities, negative zero and subnormals pass unchanged) and an absent
      indicator as null; OUT receives one JSON object per line: {"id",
      "candle_hash", "features_hash"}.
  tcore_ref.py time CASES REPEAT
      times the computation and both result forms (reading excluded) over
      each case and prints {"id": seconds per run, ...} as JSON.
"""

import hashlib
import json
import math
import struct
import sys
import time

# The canonical forms come from the reference of the canonical forms (Python
# looks next to the running script first, so from any working directory).
from canonical_ref import canonical_json, encode_str, hex_float

# ---- canonical encoding ---------------------------------------------------------
#
# Typed values: None is Null, bool Bool, int Int, float Float, str Str, list
# Array, dict Object (keys are texts).


def _encode_str(text, out):
    out.append(encode_str(text.encode("utf-8")))


def encode(value, out):
    if value is None:
        out.append(b"null")
    elif value is True:
        out.append(b"true")
    elif value is False:
        out.append(b"false")
    elif isinstance(value, int):
        out.append(b"i:" + str(value).encode())
    elif isinstance(value, float):
        out.append(b"f:" + hex_float(value).encode())
    elif isinstance(value, str):
        _encode_str(value, out)
    elif isinstance(value, list):
        out.append(b"[")
        for i, item in enumerate(value):
            if i:
                out.append(b",")
            encode(item, out)
        out.append(b"]")
    elif isinstance(value, dict):
        out.append(b"{")
        keys = sorted(value.keys(), key=lambda k: k.encode("utf-8"))
        for i, key in enumerate(keys):
            if i:
                out.append(b",")
            _encode_str(key, out)
            out.append(b":")
            encode(value[key], out)
        out.append(b"}")
    else:
        raise TypeError(type(value))


def canonical_hash(value):
    out = []
    encode(value, out)
    return hashlib.sha256(b"".join(out)).hexdigest()


# ---- IEEE helpers --------------------------------------------------------------------


def fdiv(a, b):
    if b != 0.0:
        return a / b
    if a == 0.0 or math.isnan(a):
        return math.nan
    negative = (math.copysign(1.0, a) < 0) != (math.copysign(1.0, b) < 0)
    return -math.inf if negative else math.inf


# ---- the computation ------------------------------------------------------------------

STYLES = ["scalp", "day", "swing", "position"]
PACKAGE = "tcore@1.0.1"
PARAMS_VERSION = "1.0.0"
RESULT_FORMAT = "tolvek-tcore-result-v1"
MAX_ABS_PRICE = 1000000000000.0

RULES = [
    # rule_id, styles, sl_atr, rr, rsi_low, rsi_high, regime
    ("trend_breakout", ("swing", "position"), 2.0, 2.0, 30.0, 70.0, "trend"),
    ("trend_pullback", ("day", "swing"), 1.5, 2.0, 30.0, 70.0, "trend"),
    ("range_mean_reversion", ("scalp", "day"), 1.0, 1.5, 30.0, 70.0, "range"),
]


def positioning_value(positioning):
    if positioning is None:
        return None
    return {
        "funding_rate": float(positioning["funding_rate"]),
        "oi_change_pct": float(positioning["oi_change_pct"]),
    }


def candle_hash(market, style, positioning, candles):
    return canonical_hash(
        {
            "market": market,
            "style": style,
            "positioning": positioning_value(positioning),
            "candles": [[int(c[0])] + [float(v) for v in c[1:6]] for c in candles],
        }
    )


def domain_violation(candles):
    for index, c in enumerate(candles):
        o, h, l, cl = c[1], c[2], c[3], c[4]
        prices = (o, h, l, cl)
        if any((not math.isfinite(p)) or abs(p) > MAX_ABS_PRICE for p in prices):
            return index, "out_of_range"
        if any(p <= 0 for p in prices):
            return index, "non_positive"
        if l > min(o, cl) or max(o, cl) > h:
            return index, "ohlc_order"
    return None


def ema(values, period):
    if not values:
        return []
    alpha = 2.0 / (float(period) + 1.0)
    out = [values[0]]
    for i in range(1, len(values)):
        prev = out[i - 1]
        diff = values[i] - prev
        step = diff * alpha
        out.append(prev + step)
    return out


def sma(values, window):
    total = 0.0
    c_add = 0.0
    c_sub = 0.0
    w = float(window)
    out = []
    for i, v in enumerate(values):
        if i >= window:
            y = (0.0 - values[i - window]) - c_sub
            t = total + y
            c_sub = (t - total) - y
            total = t
        y = v - c_add
        t = y + total
        c_add = (t - total) - y
        total = t
        out.append(total / w if i + 1 >= window else None)
    return out


def indicators(candles):
    n = len(candles)
    highs = [c[2] for c in candles]
    lows = [c[3] for c in candles]
    closes = [c[4] for c in candles]
    tr = [highs[0] - lows[0]]
    gain = [0.0]
    loss = [0.0]
    for i in range(1, n):
        pc = closes[i - 1]
        a = abs(lows[i] - pc)
        b = abs(highs[i] - pc)
        r = highs[i] - lows[i]
        tr.append(max(a, max(b, r)))
        d = closes[i] - closes[i - 1]
        gain.append(d if d > 0 else 0.0)
        loss.append(-d if d < 0 else 0.0)
    fast = ema(closes, 20)
    slow = ema(closes, 50)
    atr = sma(tr, 14)
    avg_gain = sma(gain, 14)
    avg_loss = sma(loss, 14)
    rows = []
    for i in range(n):
        rsi = None
        if avg_gain[i] is not None and avg_loss[i] is not None:
            if avg_loss[i] == 0:
                rsi = 100.0
            else:
                q = fdiv(avg_gain[i], avg_loss[i])
                s = q + 1.0
                t = fdiv(100.0, s)
                rsi = 100.0 - t
        if atr[i] is not None:
            ratio = fdiv(abs(fast[i] - slow[i]), atr[i])
            regime = "range" if ratio < 1.0 else "trend"
        else:
            regime = "range"
        if regime == "range":
            trend_dir = 0
        elif fast[i] > slow[i]:
            trend_dir = 1
        elif fast[i] < slow[i]:
            trend_dir = -1
        else:
            trend_dir = 0
        if i >= 20:
            dh = highs[i - 20]
            dl = lows[i - 20]
            for j in range(i - 19, i):
                if highs[j] > dh:
                    dh = highs[j]
                if lows[j] < dl:
                    dl = lows[j]
        else:
            dh = dl = None
        rows.append(
            {
                "ts": candles[i][0],
                "high": highs[i],
                "low": lows[i],
                "close": closes[i],
                "ema_fast": fast[i],
                "ema_slow": slow[i],
                "atr": atr[i],
                "donchian_high": dh,
                "donchian_low": dl,
                "rsi": rsi,
                "trend_dir": trend_dir,
                "regime": regime,
            }
        )
    return rows


def signal(market, style, row, snapshot_hash):
    direction = None
    chosen = None
    for rule in RULES:
        rule_id, styles, _sl_atr, _rr, rsi_low, rsi_high, regime = rule
        if style not in styles or regime != row["regime"]:
            continue
        if rule_id == "trend_breakout":
            if row["donchian_high"] is not None:
                if row["trend_dir"] == 1 and row["close"] > row["donchian_high"]:
                    direction = "long"
                elif row["trend_dir"] == -1 and row["close"] < row["donchian_low"]:
                    direction = "short"
        elif rule_id == "trend_pullback":
            if row["trend_dir"] == 1 and row["low"] <= row["ema_fast"] and row["ema_fast"] < row["close"]:
                direction = "long"
            elif row["trend_dir"] == -1 and row["high"] >= row["ema_fast"] and row["ema_fast"] > row["close"]:
                direction = "short"
        else:
            if row["rsi"] is not None:
                if row["rsi"] <= rsi_low:
                    direction = "long"
                elif row["rsi"] >= rsi_high:
                    direction = "short"
        if direction is not None:
            chosen = rule
            break
    if direction is None or row["atr"] is None:
        return None
    rule_id, _styles, sl_atr, rr, _lo, _hi, _regime = chosen
    close = row["close"]
    r = row["atr"] * sl_atr
    if direction == "long":
        sl = close - r
        tp = (r * rr) + close
    else:
        sl = close + r
        tp = close - (r * rr)
    return {
        "market": market,
        "snapshot_hash": snapshot_hash,
        "rule_id": rule_id,
        "direction": direction,
        "ts": row["ts"],
        "entry": close,
        "sl": sl,
        "tp": tp,
        "rr": rr,
        "regime": row["regime"],
        "style": style,
    }


def blocked_reason(candidate, positioning):
    if candidate is None or positioning is None:
        return None
    oi = float(positioning["oi_change_pct"])
    funding = float(positioning["funding_rate"])
    if abs(oi) > 0.15:
        return "oi_spike"
    if candidate["direction"] == "long" and funding > 0.001:
        return "funding_crowded_long"
    if candidate["direction"] == "short" and funding < -0.001:
        return "funding_crowded_short"
    return None


def feature_values(row):
    return [
        row["ema_fast"],
        row["ema_slow"],
        row["atr"],
        row["donchian_high"],
        row["donchian_low"],
        row["rsi"],
        row["regime"],
        row["trend_dir"],
    ]


FEATURE_NAMES = ["ema_fast", "ema_slow", "atr", "donchian_high", "donchian_low", "rsi", "regime", "trend_dir"]


def features_hash(rows):
    return canonical_hash([[row["ts"]] + feature_values(row) for row in rows])


def signal_object(candidate):
    return {
        "market": candidate["market"],
        "style": candidate["style"],
        "candle_close_ts": candidate["ts"],
        "rule_id": candidate["rule_id"],
        "direction": candidate["direction"],
        "entry": candidate["entry"],
        "sl": candidate["sl"],
        "tp": candidate["tp"],
        "rr": candidate["rr"],
        "regime": candidate["regime"],
        "params_version": PARAMS_VERSION,
        "snapshot_hash": candidate["snapshot_hash"],
    }


def compute(case, snapshot_hash=None):
    """Returns the reference's record for one case. `snapshot_hash`, when
    given, is the candle hash a verification already took of these candles."""
    market = case["market"]
    style = case["style"]
    positioning = case["positioning"]
    candles = [[int(c[0])] + [float(v) for v in c[1:6]] for c in case["candles"]]
    if not candles:
        raise ValueError("snapshot has no candles")
    if snapshot_hash is None:
        snapshot_hash = candle_hash(market, style, positioning, candles)
    record = {
        "id": case.get("id"),
        "snapshot_hash": snapshot_hash,
        "features_hash": None,
        "rule_id": None,
        "direction": None,
        "blocked_reason": None,
        "status": "computed",
    }
    bad = domain_violation(candles)
    if bad is not None:
        index, reason = bad
        hashed = {
            "format": RESULT_FORMAT,
            "package": PACKAGE,
            "params_version": PARAMS_VERSION,
            "market": market,
            "style": style,
            "snapshot_hash": snapshot_hash,
            "candle_count": len(candles),
            "status": "invalid_input",
            "reason": reason,
            "candle_index": index,
        }
        document = {
            "candle_index": index,
            "format": RESULT_FORMAT,
            "package": PACKAGE,
            "reason": reason,
            "status": "invalid_input",
        }
        record["status"] = "invalid_input:" + reason + ":" + str(index)
        record["output_hash"] = canonical_hash(hashed)
        record["output"] = canonical_json(document)
        return record

    rows = indicators(candles)
    last = rows[-1]
    candidate = signal(market, style, last, snapshot_hash) if len(candles) >= 52 else None
    blocked = blocked_reason(candidate, positioning)
    fh = features_hash(rows)
    sig = signal_object(candidate) if candidate is not None else None
    sig_hash = canonical_hash(sig) if sig is not None else None
    hashed = {
        "format": RESULT_FORMAT,
        "package": PACKAGE,
        "params_version": PARAMS_VERSION,
        "market": market,
        "style": style,
        "snapshot_hash": snapshot_hash,
        "candle_count": len(candles),
        "last_ts": last["ts"],
        "features_hash": fh,
        "last": dict(zip(FEATURE_NAMES, feature_values(last))),
        "candidate": sig,
        "candidate_hash": sig_hash,
        "blocked_reason": blocked,
    }
    document = {
        "blocked_reason": blocked,
        "candidate": None
        if candidate is None
        else {
            "direction": candidate["direction"],
            "entry": candidate["entry"],
            "rr": candidate["rr"],
            "rule_id": candidate["rule_id"],
            "sl": candidate["sl"],
            "tp": candidate["tp"],
        },
        "candidate_hash": sig_hash,
        "features_hash": fh,
        "format": RESULT_FORMAT,
        "last_ts": last["ts"],
        "package": PACKAGE,
        "regime": last["regime"],
    }
    record["features_hash"] = fh
    record["output_hash"] = canonical_hash(hashed)
    record["output"] = canonical_json(document)
    if candidate is not None:
        record["rule_id"] = candidate["rule_id"]
        record["direction"] = candidate["direction"]
    record["blocked_reason"] = blocked
    return record


def from_bits(text):
    return struct.unpack("<d", struct.pack("<Q", int(text, 16)))[0]


def hashes(case):
    """The candle hash and the features hash of values given by their bits."""
    positioning = case["positioning"]
    if positioning is not None:
        positioning = {"funding_rate": from_bits(positioning[0]), "oi_change_pct": from_bits(positioning[1])}
    candles = [[int(c[0])] + [from_bits(v) for v in c[1:6]] for c in case["candles"]]
    rows = []
    for r in case["rows"]:
        values = [None if v is None else from_bits(v) for v in r[1:7]]
        rows.append(dict(zip(["ts"] + FEATURE_NAMES, [int(r[0])] + values + [r[7], int(r[8])])))
    return {
        "id": case["id"],
        "candle_hash": candle_hash(case["market"], case["style"], positioning, candles),
        "features_hash": features_hash(rows),
    }


def main(argv):
    if len(argv) == 4 and argv[1] == "run":
        with open(argv[2], "r", encoding="utf-8") as f:
            cases = json.load(f)
        with open(argv[3], "w", encoding="utf-8") as out:
            for case in cases:
                out.write(json.dumps(compute(case), ensure_ascii=False, separators=(",", ":")) + "\n")
        return 0
    if len(argv) == 4 and argv[1] == "hashes":
        with open(argv[2], "r", encoding="utf-8") as f:
            cases = json.load(f)
        with open(argv[3], "w", encoding="utf-8") as out:
            for case in cases:
                out.write(json.dumps(hashes(case)) + "\n")
        return 0
    if len(argv) == 4 and argv[1] == "time":
        with open(argv[2], "r", encoding="utf-8") as f:
            cases = json.load(f)
        repeat = int(argv[3])
        timings = {}
        for case in cases:
            start = time.perf_counter()
            for _ in range(repeat):
                compute(case)
            timings[case["id"]] = (time.perf_counter() - start) / repeat
        print(json.dumps(timings))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
