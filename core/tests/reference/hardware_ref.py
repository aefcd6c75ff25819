"""Independent reference of the node's hardware texts.

gpus OUT IN     reads the NVIDIA tool's CSV output (no header, no units) from
                IN and writes the JSON array of cards to OUT, compact:
                every line split at commas, fields trimmed; field 1 an
                unsigned 32-bit decimal index (optional "+"), field 2 the name
                (first 80 characters); a field that is empty, starts with "["
                or is "N/A" holds no value. Fields 3..8: vram_mb, vram_used_mb
                (unsigned 64-bit), driver (first 32 characters), temp_c,
                util_pct (unsigned 32-bit), power_w (a decimal rounded once to
                the nearest 32-bit float, written as its shortest round-trip
                decimal, ".0" after a whole number, null when not finite).
gb OUT N...     writes one line per byte count: N / 2**30 with one decimal
                (round half to even on the exact binary value) and " GB".
codes OUT       writes the node error codes, one line each: the 59 known
                codes built from their ranges, then a blank line, then the 61
                keys of the front end's table.
"""
import json
import struct
import sys
from fractions import Fraction

U32 = 2**32 - 1
U64 = 2**64 - 1


def unsigned(text, limit):
    body = text[1:] if text.startswith("+") else text
    if not body or not all("0" <= c <= "9" for c in body):
        return None
    value = int(body)
    return value if value <= limit else None


def f32_bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def f32_from_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def nearest_f32(exact):
    """The 32-bit float nearest to the exact rational (ties to even)."""
    if exact == 0:
        return 0.0
    sign = -1 if exact < 0 else 1
    magnitude = abs(exact)
    max_f32 = Fraction(f32_from_bits(0x7F7FFFFF))
    half_ulp_top = Fraction(2) ** 103  # half of the last step below 2**128
    if magnitude >= max_f32 + half_ulp_top:
        return sign * float("inf")
    # Search the bit patterns of positive floats (they are ordered).
    lo, hi = 0, 0x7F7FFFFF
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if Fraction(f32_from_bits(mid)) <= magnitude:
            lo = mid
        else:
            hi = mid - 1
    below = lo
    above = min(below + 1, 0x7F7FFFFF)
    d_below = magnitude - Fraction(f32_from_bits(below))
    d_above = Fraction(f32_from_bits(above)) - magnitude
    if d_above < d_below or (d_above == d_below and below % 2 == 1):
        below = above
    return sign * f32_from_bits(below)


def parse_power(text):
    low = text.lower().lstrip("+-")
    if low in ("inf", "infinity"):
        return float("-inf") if text.startswith("-") else float("inf")
    if low == "nan":
        return float("nan")
    try:
        exact = Fraction(text)
    except (ValueError, ZeroDivisionError):
        return None
    if text.strip() != text or "/" in text or "_" in text:
        return None
    return nearest_f32(exact)


def power_text(value):
    if value != value or value in (float("inf"), float("-inf")):
        return "null"
    for digits in range(1, 10):
        candidate = "%.*e" % (digits - 1, value)
        if struct.unpack("<f", struct.pack("<f", float(candidate)))[0] == value:
            break
    mantissa, exponent = candidate.split("e")
    exponent = int(exponent)
    digits_only = mantissa.replace(".", "").replace("-", "")
    negative = mantissa.startswith("-")
    # Positional form.
    point = exponent + 1
    if point <= 0:
        fixed = "0." + "0" * (-point) + digits_only
    elif point >= len(digits_only):
        fixed = digits_only + "0" * (point - len(digits_only))
    else:
        fixed = digits_only[:point] + "." + digits_only[point:]
    fixed = ("-" if negative else "") + fixed
    if "." not in fixed:
        fixed += ".0"
    return fixed


def no_value(field):
    return field == "" or field.startswith("[") or field == "N/A"


def parse_line(line):
    fields = [f.strip() for f in line.split(",")][:8]
    index = unsigned(fields[0], U32)
    if index is None or len(fields) < 2 or no_value(fields[1]):
        return None
    card = {"index": index, "name": fields[1][:80]}

    def field(n):
        if len(fields) < n or no_value(fields[n - 1]):
            return None
        return fields[n - 1]

    def read(n, reader):
        value = field(n)
        return None if value is None else reader(value)

    card["vram_mb"] = read(3, lambda v: unsigned(v, U64))
    card["vram_used_mb"] = read(4, lambda v: unsigned(v, U64))
    card["driver"] = read(5, lambda v: v[:32])
    card["temp_c"] = read(6, lambda v: unsigned(v, U32))
    card["util_pct"] = read(7, lambda v: unsigned(v, U32))
    card["power_w"] = read(8, parse_power)
    return card


def gpus_json(text):
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    parts = []
    for line in lines:
        if line.endswith("\r"):
            line = line[:-1]
        card = parse_line(line)
        if card is None:
            continue
        members = []
        for key in ("index", "name", "vram_mb", "vram_used_mb", "driver", "temp_c", "util_pct"):
            members.append(json.dumps(key) + ":" + json.dumps(card[key], ensure_ascii=False))
        power = card["power_w"]
        members.append('"power_w":' + ("null" if power is None else power_text(power)))
        parts.append("{" + ",".join(members) + "}")
    return "[" + ",".join(parts) + "]"


def gb(count):
    return "%.1f GB" % (float(count) / 2**30)


def codes():
    ranges = [(1001, 1010), (1101, 1106), (1201, 1203), (1301, 1304), (2001, 2007), (2301, 2302),
              (3001, 3006), (4001, 4011), (5001, 5010)]
    known = ["TN-%d" % n for a, b in ranges for n in range(a, b + 1)]
    table = []
    for code in known:
        table.append(code)
        if code == "TN-2007":
            table.append("TN-2201")
    table.append("E-FEATURE-LOCKED")
    assert len(known) == 59 and len(table) == 61
    return known, table


def main():
    command, out = sys.argv[1], sys.argv[2]
    if command == "gpus":
        with open(sys.argv[3] if len(sys.argv) > 3 else out, encoding="utf-8") as f:
            text = f.read()
        result = gpus_json(text)
    elif command == "gb":
        result = "\n".join(gb(int(n)) for n in sys.argv[3:]) + "\n"
    elif command == "codes":
        known, table = codes()
        result = "\n".join(known) + "\n\n" + "\n".join(table) + "\n"
    else:
        sys.exit(2)
    with open(out, "w", encoding="utf-8") as f:
        f.write(result)


if __name__ == "__main__":
    main()
