#!/usr/bin/env python3
"""Independent reference of how the node reads the gateway's RFC 3339 times.

Written from the rule's description, standard library only. The text is
handled as bytes, as the node does:

1. empty: none;
2. zone: a last "Z" or "z" is offset 0; otherwise the last six characters are
   a sign, two digits of hours (0-23), ":", two digits of minutes (0-59),
   subtracted for "+" and added for "-"; the body is what comes before;
3. the body is cut at its first upper-case "T" into date and time;
4. the date's first three "-" pieces are year, month, day; the time, cut at
   its first ".", gives the clock (first three ":" pieces: hours, minutes,
   seconds) and the fraction; every number is one or more ASCII digits after
   an optional "+";
5. ranges: year 1970-9999, month 1-12, day 1-31 (running on into the next
   month), hours 0-23, minutes 0-59, seconds 0-60;
6. milliseconds: 0 for no or an empty fraction, else its first three
   characters after padding with "0", which must all be digits;
7. proleptic Gregorian days since 1970-01-01; a result below 0 is none.

Command line:
  rfc3339_ref.py gen OUT [--seed S] [--count N]
      writes N random texts, one a line: the text in hexadecimal, a blank,
      and the unix milliseconds or "none"
"""

import argparse
import datetime
import random

DIGITS = b"0123456789"


def number(piece):
    if piece.startswith(b"+"):
        piece = piece[1:]
    if not piece or any(c not in DIGITS for c in piece):
        return None
    return int(piece)


def parse(text):
    if not text:
        return None
    if text[-1:] in (b"Z", b"z"):
        offset = 0
        body = text[:-1]
    else:
        if len(text) < 6:
            return None
        zone = text[-6:]
        if zone[0:1] not in (b"+", b"-") or zone[3:4] != b":":
            return None
        hh, mm = zone[1:3], zone[4:6]
        if any(c not in DIGITS for c in hh + mm):
            return None
        hours, minutes = int(hh), int(mm)
        if hours > 23 or minutes > 59:
            return None
        offset = (hours * 60 + minutes) * 60000
        if zone[0:1] == b"+":
            offset = -offset
        body = text[:-6]
    cut = body.find(b"T")
    if cut < 0:
        return None
    date, time = body[:cut], body[cut + 1:]
    date_pieces = date.split(b"-")
    if len(date_pieces) < 3:
        return None
    year, month, day = (number(p) for p in date_pieces[:3])
    dot = time.find(b".")
    if dot >= 0:
        clock, fraction = time[:dot], time[dot + 1:]
    else:
        clock, fraction = time, b""
    clock_pieces = clock.split(b":")
    if len(clock_pieces) < 3:
        return None
    hour, minute, second = (number(p) for p in clock_pieces[:3])
    if None in (year, month, day, hour, minute, second):
        return None
    if not (1970 <= year <= 9999 and 1 <= month <= 12 and 1 <= day <= 31):
        return None
    if hour > 23 or minute > 59 or second > 60:
        return None
    millis = 0
    if fraction:
        first = (fraction + b"000")[:3]
        if any(c not in DIGITS for c in first):
            return None
        millis = int(first)
    days = datetime.date(year, month, 1).toordinal() - datetime.date(1970, 1, 1).toordinal() + day - 1
    total = (((days * 24 + hour) * 60 + minute) * 60 + second) * 1000 + millis + offset
    return None if total < 0 else total


def random_text(rng):
    def pick(valid, edges):
        return valid() if rng.random() < 0.85 else rng.choice(edges)

    fields = [
        pick(lambda: rng.randint(1970, 9999), [1969, 1970, 9999, 10000, 0]),
        pick(lambda: rng.randint(1, 12), [0, 12, 13, 99]),
        pick(lambda: rng.randint(1, 31), [0, 29, 30, 31, 32]),
        pick(lambda: rng.randint(0, 23), [0, 23, 24]),
        pick(lambda: rng.randint(0, 59), [59, 60, 61]),
        pick(lambda: rng.randint(0, 59), [59, 60, 61, 62]),
    ]
    width = [4, 2, 2, 2, 2, 2]
    parts = []
    for value, w in zip(fields, width):
        s = str(value).zfill(w)
        if rng.random() < 0.05:
            s = "+" + s
        if rng.random() < 0.03:
            s = "0" + s
        parts.append(s)
    text = "%s-%s-%sT%s:%s:%s" % tuple(parts)
    r = rng.random()
    if r < 0.3:
        text += "." + "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 7)))
    zone = rng.choice(["Z", "Z", "z", "+00:00", "-00:00", "+01:00", "-05:30", "+14:00", "-23:59",
                       "", "+24:00", "+01:60", "+0100", "+1:00"])
    text = text.encode() + zone.encode()
    # A few random edits: insert, delete or replace a byte.
    alphabet = b"0123456789+-:.TtZz \xc3\xa9"
    for _ in range(rng.choice([0, 0, 0, 0, 0, 1, 1, 2, 3])):
        kind = rng.randrange(3)
        pos = rng.randrange(len(text) + 1)
        byte = bytes([alphabet[rng.randrange(len(alphabet))]])
        if kind == 0:
            text = text[:pos] + byte + text[pos:]
        elif kind == 1 and text:
            pos = min(pos, len(text) - 1)
            text = text[:pos] + text[pos + 1:]
        elif text:
            pos = min(pos, len(text) - 1)
            text = text[:pos] + byte + text[pos + 1:]
    return text


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    gen = sub.add_parser("gen")
    gen.add_argument("out")
    gen.add_argument("--seed", type=int, default=1)
    gen.add_argument("--count", type=int, default=20000)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    with open(args.out, "w") as out:
        for _ in range(args.count):
            text = random_text(rng)
            result = parse(text)
            out.write("%s %s\n" % (text.hex(), "none" if result is None else result))


if __name__ == "__main__":
    main()
