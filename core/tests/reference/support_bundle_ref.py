#!/usr/bin/env python3
"""Independent reference of the support bundle's text, standard library only.

Written from the bundle's description: members in a fixed order, every
member written (absent values null, the settings' pause end alone left out
when unset), the 50 newest task rows, pretty JSON with two spaces a level and
no final line feed, the home path replaced by "~" (first its JSON-escaped
form with doubled backslashes, then the plain form; a home of one character
is never replaced), and the secrets of every URL taken out of the gateway
address, the self-test texts, the event lines and the task reasons.

Command line:
  support_bundle_ref.py bundle IN OUT   IN: {"home": ..., "bundle": {...}};
                                        OUT: the bundle's text. A card's
                                        power_w is given as decimal text.
  support_bundle_ref.py golden IN DIR   IN: {"cases": [{"name": ..., ...}]};
                                        writes DIR/{name}.json for each case
  support_bundle_ref.py names OUT MS... one file name per line
"""

import datetime
import json
import sys

from hardware_ref import parse_power, power_text

EXCLUDES = ["node key", "Tolvek ID tokens", "hardware fingerprint and machine ID",
            "anything outside the Tolvek folder"]
MAX_TASKS = 50


class Raw:
    """A JSON value written as given (the power figure)."""

    def __init__(self, text):
        self.text = text


def dump(value, depth):
    pad = "  " * (depth + 1)
    end_pad = "  " * depth
    if isinstance(value, Raw):
        return value.text
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        if not value:
            return "[]"
        return "[\n" + ",\n".join(pad + dump(v, depth + 1) for v in value) + "\n" + end_pad + "]"
    if isinstance(value, dict):
        if not value:
            return "{}"
        return "{\n" + ",\n".join(pad + json.dumps(k, ensure_ascii=False) + ": " + dump(v, depth + 1)
                                  for k, v in value.items()) + "\n" + end_pad + "}"
    raise TypeError(type(value))


# ---- URL secrets ------------------------------------------------------------

URL_END = set(" \t\n\r\f\v\"'`<>")
TRAILING = set(".,:;!?)")


SCHEME_CHARS = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.")


def is_letter(ch):
    return ("a" <= ch <= "z") or ("A" <= ch <= "Z")


def scheme_at(text, i):
    """Length of "{scheme}://" starting at i, or 0."""
    if not is_letter(text[i]) or (i > 0 and text[i - 1] in SCHEME_CHARS):
        return 0
    j = i + 1
    while j < len(text) and text[j] in SCHEME_CHARS:
        j += 1
    return j + 3 - i if text[j:j + 3] == "://" else 0


def strip_url(url, scheme_len):
    scheme, rest = url[:scheme_len], url[scheme_len:]
    cut = len(rest)
    for ch in "/?#":
        i = rest.find(ch)
        if i != -1:
            cut = min(cut, i)
    authority, tail = rest[:cut], rest[cut:]
    if "@" in authority:
        authority = authority.rsplit("@", 1)[1]
    for ch in "?#":
        i = tail.find(ch)
        if i != -1:
            tail = tail[:i]
    return scheme + authority + tail


def strip_urls(text):
    out = []
    i = 0
    n = len(text)
    while i < n:
        scheme_len = scheme_at(text, i)
        if scheme_len == 0:
            out.append(text[i])
            i += 1
            continue
        j = i + scheme_len
        while j < n and text[j] not in URL_END:
            j += 1
        while j > i + scheme_len and text[j - 1] in TRAILING:
            j -= 1
        out.append(strip_url(text[i:j], scheme_len))
        i = j
    return "".join(out)


def strip_opt(text):
    return None if text is None else strip_urls(text)


# ---- the document ---------------------------------------------------------------


def settings_obj(s):
    out = {"start_on_open": s["start_on_open"], "paused": s["paused"]}
    if s.get("pause_until_ms") is not None:
        out["pause_until_ms"] = s["pause_until_ms"]
    return out


def check_obj(c):
    return {"name": c["name"], "status": c["status"], "detail": strip_urls(c["detail"]),
            "fix": strip_opt(c.get("fix")), "code": c.get("code")}


def gpu_obj(g):
    power = g.get("power_w")
    return {"index": g["index"], "name": g["name"], "vram_mb": g.get("vram_mb"),
            "vram_used_mb": g.get("vram_used_mb"), "driver": g.get("driver"), "temp_c": g.get("temp_c"),
            "util_pct": g.get("util_pct"),
            "power_w": None if power is None else Raw(power_text(parse_power(power)))}


def hardware_obj(h):
    return {"os": h["os"], "cpu": h.get("cpu"), "cores": h["cores"], "ram_bytes": h.get("ram_bytes"),
            "disk_free_bytes": h.get("disk_free_bytes"), "gpus": [gpu_obj(g) for g in h["gpus"]]}


def bench_obj(b):
    if b is None:
        return None
    r = b["report"]
    report = {"version": r["version"], "app_version": r["app_version"], "at_ms": r["at_ms"], "cpu": r.get("cpu"),
              "cores": r["cores"], "ram_gb": r.get("ram_gb"), "gpu_model": r.get("gpu_model"),
              "vram_gb": r.get("vram_gb"),
              "items": [{"id": i["id"], "measured_ms": i["measured_ms"], "output_hash": i["output_hash"]}
                        for i in r["items"]]}
    s = b["server"]
    server = {"state": s["state"]}
    if s["state"] == "pending":
        server["reason"] = s["reason"]
    else:
        server["tier"] = s.get("tier")
    return {"report": report, "server": server}


def task_obj(t):
    return {"seq": t["seq"], "at_ms": t["at_ms"], "role": t["role"], "outcome": t["outcome"], "id": t["id"],
            "task": t["task"], "package": t.get("package"), "runtime_ms": t.get("runtime_ms"),
            "check": t.get("check"), "code": t.get("code"), "reason": strip_opt(t.get("reason"))}


def bundle_text(bundle, home):
    m = bundle["machine"]
    tasks = bundle["tasks"][-MAX_TASKS:] if len(bundle["tasks"]) > MAX_TASKS else bundle["tasks"]
    doc = {
        "version": "support-bundle-1",
        "app_version": "2.1.0",
        "created_at_ms": bundle["created_at_ms"],
        "machine": {"node_id": m.get("node_id"), "gateway": strip_urls(m["gateway"]), "provider": m["provider"],
                    "checker": m.get("checker")},
        "settings": settings_obj(bundle["settings"]),
        "self_tests": [check_obj(c) for c in bundle["self_tests"]],
        "hardware": hardware_obj(bundle["hardware"]),
        "benchmark": bench_obj(bundle.get("benchmark")),
        "log": [{"seq": e["seq"], "at_ms": e["at_ms"], "text": strip_urls(e["text"])} for e in bundle["log"]],
        "tasks": [task_obj(t) for t in tasks],
        "excludes": EXCLUDES,
    }
    text = dump(doc, 0)
    if home is not None and len(home.encode("utf-8")) > 1:
        text = text.replace(home.replace("\\", "\\\\"), "~")
        text = text.replace(home, "~")
    return text


def file_name(ms):
    moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=ms // 1000)
    return "tolvek-support-%04d%02d%02d-%02d%02d%02d.json" % (
        moment.year, moment.month, moment.day, moment.hour, moment.minute, moment.second)


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def main(argv):
    command = argv[1]
    if command == "bundle":
        with open(argv[2], encoding="utf-8") as f:
            case = json.load(f)
        write(argv[3], bundle_text(case["bundle"], case.get("home")))
    elif command == "golden":
        with open(argv[2], encoding="utf-8") as f:
            cases = json.load(f)["cases"]
        for case in cases:
            write("%s/%s.json" % (argv[3], case["name"]), bundle_text(case["bundle"], case.get("home")))
    elif command == "names":
        write(argv[2], "".join(file_name(int(ms)) + "\n" for ms in argv[3:]))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
