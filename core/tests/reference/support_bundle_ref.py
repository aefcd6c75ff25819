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
  support_bundle_ref.py strip IN OUT    IN: a JSON array of texts; OUT: the
                                        texts with their URLs' secrets out
"""

import datetime
import ipaddress
import json
import sys
import urllib.parse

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
#
# A URL loses its user name and password, then its query and fragment. Where
# the URL is one the WHATWG URL Standard's parser takes, the user part is
# what that parser reads as one: the authority up to its last "@". Where the
# parser refuses it, everything from the start of the authority to the last
# "@" before the first "?" or "#" goes.

URL_END = set(" \t\n\r\f\v\"'`<>")
TRAILING = set(".,:;!?)")
SCHEME_CHARS = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.")
SPECIAL = {"http", "https", "ws", "wss", "ftp", "file"}
NO_SLASHES_NEEDED = {"http", "https", "ws", "wss", "ftp"}
FORBIDDEN_HOST = set("\x00\t\n\r #/:<>?@[\\]^|")
FORBIDDEN_DOMAIN = FORBIDDEN_HOST | set(chr(c) for c in range(0x20)) | {"%", "\x7f"}


def is_letter(ch):
    return ("a" <= ch <= "z") or ("A" <= ch <= "Z")


def ipv4_number(part):
    if part == "":
        return None
    base = 10
    if len(part) >= 2 and part[:2].lower() == "0x":
        base, part = 16, part[2:]
    elif len(part) >= 2 and part[0] == "0":
        base, part = 8, part[1:]
    if part == "":
        return 0
    try:
        return int(part, base) if all(c in "0123456789abcdefABCDEF" for c in part) else None
    except ValueError:
        return None


def ends_in_a_number(host):
    parts = host.split(".")
    if parts[-1] == "":
        if len(parts) == 1:
            return False
        parts.pop()
    last = parts[-1]
    if last != "" and all(c in "0123456789" for c in last):
        return True
    return len(last) >= 2 and last[:2].lower() == "0x" and all(c in "0123456789abcdefABCDEF" for c in last[2:])


def ipv4_ok(host):
    parts = host.split(".")
    if parts[-1] == "" and len(parts) > 1:
        parts.pop()
    if len(parts) > 4:
        return False
    numbers = [ipv4_number(p) for p in parts]
    if any(n is None for n in numbers) or any(n > 255 for n in numbers[:-1]):
        return False
    return numbers[-1] < 256 ** (5 - len(numbers))


def host_ok(host, special):
    if host.startswith("["):
        if not host.endswith("]") or "%" in host:
            return False
        try:
            ipaddress.IPv6Address(host[1:-1])
            return True
        except ValueError:
            return False
    if not special:
        return not any(c in FORBIDDEN_HOST for c in host)
    raw = urllib.parse.unquote_to_bytes(host)
    if raw == b"" or any(b >= 0x80 for b in raw):
        return False
    domain = raw.decode("ascii").lower()
    if any(c in FORBIDDEN_DOMAIN for c in domain):
        return False
    return ipv4_ok(domain) if ends_in_a_number(domain) else True


def authority_ok(authority, special):
    host_port = authority.rsplit("@", 1)[1] if "@" in authority else authority
    if "@" in authority and host_port == "":
        return False
    depth, colon = 0, -1
    for i, c in enumerate(host_port):
        if c == "[":
            depth = 1
        elif c == "]":
            depth = 0
        elif c == ":" and depth == 0:
            colon = i
            break
    host = host_port if colon < 0 else host_port[:colon]
    port = "" if colon < 0 else host_port[colon + 1:]
    if (colon >= 0 or special) and host == "":
        return False
    if not host_ok(host, special):
        return False
    return port == "" or (all(c in "0123456789" for c in port) and int(port) <= 65535)


def first_of(text, chars, start=0):
    hits = [i for i in (text.find(c, start) for c in chars) if i != -1]
    return min(hits) if hits else len(text)


def parses(url):
    """Whether the WHATWG URL parser takes the URL (ASCII domain names only)."""
    url = "".join(c for c in url if c not in "\t\n\r").strip("".join(chr(c) for c in range(0x21)))
    colon = url.find(":")
    if colon < 1 or not is_letter(url[0]) or any(c not in SCHEME_CHARS for c in url[:colon]):
        return False
    scheme, rest = url[:colon].lower(), url[colon + 1:]
    if scheme == "file":
        if rest[:2] in ("//", "\\\\", "/\\", "\\/"):
            host = rest[2:first_of(rest, "/\\?#", 2)]
            drive = len(host) == 2 and is_letter(host[0]) and host[1] in ":|"
            return host == "" or drive or host_ok(host, True)
        return True
    if scheme in SPECIAL:
        rest = rest.lstrip("/\\")
        return authority_ok(rest[:first_of(rest, "/\\?#")], True)
    if rest.startswith("//"):
        return authority_ok(rest[2:first_of(rest, "/?#", 2)], False)
    return True


def strip_url(url, scheme_len):
    """One URL whose scheme and ":" are its first scheme_len characters."""
    scheme = url[:scheme_len - 1].lower()
    start = scheme_len
    has_authority = True
    if scheme in SPECIAL:
        while start < len(url) and url[start] in "/\\":
            start += 1
        has_authority = scheme != "file"
    elif url[start:start + 2] == "//":
        start += 2
    else:
        has_authority = False
    before_query = first_of(url, "?#", start)
    cut = -1
    if has_authority:
        stops = "/\\?#" if scheme in SPECIAL else "/?#"
        cut = url.rfind("@", start, first_of(url, stops, start))
    if not parses(url):
        cut = max(cut, url.rfind("@", start, before_query))
    if cut >= 0:
        url = url[:start] + url[cut + 1:]
    return url[:first_of(url, "?#", scheme_len)]


def url_at(text, i):
    """(start, length of scheme and ":") of a URL whose scheme begins in the
    run of scheme characters at i, and the run's end."""
    j = i
    while j < len(text) and text[j] in SCHEME_CHARS:
        j += 1
    start = i
    while start < j and not is_letter(text[start]):
        start += 1
    if start == j or text[j:j + 1] != ":":
        return None, j
    after = text[j + 1:j + 3]
    if len(after) == 2 and all(c in "/\\" for c in after):
        return (start, j + 1 - start), j
    if text[start:j].lower() in NO_SLASHES_NEEDED and after[:1] not in ("",) and after[0] not in URL_END:
        return (start, j + 1 - start), j
    return None, j


def strip_urls(text):
    out = []
    i = 0
    n = len(text)
    while i < n:
        if text[i] not in SCHEME_CHARS:
            out.append(text[i])
            i += 1
            continue
        found, run_end = url_at(text, i)
        if found is None:
            out.append(text[i:run_end])
            i = run_end
            continue
        start, scheme_len = found
        out.append(text[i:start])
        j = start + scheme_len
        while j < n and text[j] not in URL_END:
            j += 1
        while j > start + scheme_len and text[j - 1] in TRAILING:
            j -= 1
        out.append(strip_url(text[start:j], scheme_len))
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
    elif command == "strip":
        with open(argv[2], encoding="utf-8") as f:
            texts = json.load(f)
        write(argv[3], json.dumps([strip_urls(t) for t in texts]))
    elif command == "names":
        write(argv[2], "".join(file_name(int(ms)) + "\n" for ms in argv[3:]))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
