"""The package's copyright file names the third-party code and fonts the
program carries, each with its licence and the licence's full text:
every package of ui/package-lock.json that is not only for development (what
the page's script and styles can be built from), every font file of the
built page, the bundler's glue and the compiled-in JSON library.

    python3 copyright_check.py <copyright file> <ui/package-lock.json> <ui/dist>
"""
import json
import os
import sys

# Licence names of the npm registry (SPDX) as the copyright format spells them.
DEP5_NAME = {"MIT": "Expat"}


def paragraphs(text):
    """The file's paragraphs as {field: value}, continuation lines joined."""
    result = []
    for block in text.split("\n\n"):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and name:
                fields[name] += "\n" + line.strip()
            elif ":" in line:
                name, value = line.split(":", 1)
                fields[name] = value.strip()
        if fields:
            result.append(fields)
    return result


def main(argv):
    copyright_file, lock_file, dist = argv[1:4]
    problems = []
    parts = paragraphs(open(copyright_file).read())
    if "copyright-format/1.0" not in parts[0].get("Format", ""):
        problems.append("not in the machine-readable copyright format")
    files = [p for p in parts if "Files" in p]
    texts = {p["License"].split("\n")[0]: p["License"] for p in parts if "Files" not in p and "License" in p}
    for p in files:
        if not p.get("Copyright") or not p.get("License"):
            problems.append("Files %s without Copyright or License" % p["Files"].split()[0])

    def stanza_for(pattern):
        return next((p for p in files if pattern in p["Files"].split()), None)

    lock = json.load(open(lock_file))
    shipped = {path[len("node_modules/"):]: entry for path, entry in lock["packages"].items()
               if path.startswith("node_modules/") and not entry.get("dev")}
    for required in ("react", "react-dom", "scheduler"):
        if required not in shipped:
            problems.append("the lock file ships no %s: the check reads the wrong lock file" % required)
    for name, entry in sorted(shipped.items()):
        stanza = stanza_for("ui/node_modules/%s/*" % name)
        want = DEP5_NAME.get(entry.get("license"), entry.get("license"))
        if not stanza:
            problems.append("%s (%s) is not named" % (name, entry.get("license")))
        elif stanza["License"].split("\n")[0] != want:
            problems.append("%s is named with the licence %s, its package says %s"
                            % (name, stanza["License"].split("\n")[0], entry.get("license")))

    # Every font of the built page, by its family.
    fonts = sorted(f for _, _, names in os.walk(dist) for f in names if f.endswith((".woff", ".woff2", ".ttf")))
    if not fonts:
        problems.append("no font in %s" % dist)
    for font in fonts:
        family = "jetbrains-mono" if font.startswith("jetbrains-mono") else font.split("-")[0]
        if not any(family in p["Files"] and p["License"].startswith("OFL-1.1") for p in files):
            problems.append("the font %s (%s) is not named under the OFL" % (font, family))

    for pattern in ("ui/node_modules/vite/*", "/usr/include/nlohmann/*"):
        if not stanza_for(pattern):
            problems.append("%s is not named" % pattern)

    # Each licence named has its full text (the proprietary one inline).
    for p in files:
        name = p["License"].split("\n")[0]
        if "\n" in p["License"]:
            continue
        text = texts.get(name, "")
        if text.count("\n") < 10:
            problems.append("no full text of the licence %s" % name)
    ofl = texts.get("OFL-1.1", "")
    for phrase in ("SIL OPEN FONT LICENSE Version 1.1", "PERMISSION & CONDITIONS", "TERMINATION"):
        if phrase not in ofl:
            problems.append("the OFL text lacks %r" % phrase)
    if "Permission is hereby granted, free of charge" not in texts.get("Expat", ""):
        problems.append("the Expat text is incomplete")

    for problem in problems:
        print("copyright: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
