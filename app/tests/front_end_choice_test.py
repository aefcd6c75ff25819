"""Which front end a build embeds (cmake/FrontEnd.cmake), tried on its own in
CMake's script mode over throw-away folders: a front end folder with or
without index.html, Node.js and npm on the PATH or not (stand-in programs).
Then the build's packing step, which builds ui/dist again first when a
source, the lock file or a source folder is newer than the built page
(files changed, added or removed), with a build command that writes the
front end, fails or writes nothing, and never packs an out-of-date page in
a release build.

    python3 front_end_choice_test.py <cmake> <FrontEnd.cmake>
"""
import os
import subprocess
import sys
import tempfile
import time

STAND_IN = "THIS BUILD SHOWS THE STAND-IN PAGE"
REFUSED = "A release or package build embeds the real front end"

# (name, settings, ui/dist exists before, node on PATH, build command:
#  "writes" | "fails" | "writes nothing", configures, chosen: "dist" | "fixture" | "custom" | None,
#  text in the output, text never in the output, build command ran)
CASES = [
    ("built front end, development", {}, True, False, "fails", True, "dist", "", STAND_IN, False),
    ("built front end, release", {"TOLVEK_RELEASE": "ON"}, True, False, "fails", True, "dist", "", STAND_IN, False),
    ("nothing built, no Node.js, development", {}, False, False, "writes", True, "fixture",
     "NOT THE TOLVEK NODE FRONT END", None, False),
    ("nothing built, no Node.js, release option", {"TOLVEK_RELEASE": "ON"}, False, False, "writes", False, None,
     REFUSED, None, False),
    ("nothing built, no Node.js, Release build type", {"CMAKE_BUILD_TYPE": "Release"}, False, False, "writes", False,
     None, "Node.js and npm are not on the PATH", None, False),
    # With Node.js the build builds it (the refresh step below), not the
    # configure step.
    ("nothing built, Node.js: the build builds it, release", {"TOLVEK_RELEASE": "ON"}, False, True, "fails", True,
     "dist", "The build builds the front end", STAND_IN, False),
    ("nothing built, Node.js: the build builds it, development", {}, False, True, "fails", True, "dist",
     "Refreshed at every build", STAND_IN, False),
    ("building turned off, development", {"TOLVEK_UI_BUILD": "OFF"}, False, True, "writes", True, "fixture", STAND_IN,
     None, False),
    ("building turned off, release", {"TOLVEK_UI_BUILD": "OFF", "TOLVEK_RELEASE": "ON"}, False, True, "writes", False,
     None, REFUSED, None, False),
    ("a named folder, release", {"TOLVEK_UI_DIST": "@custom", "TOLVEK_RELEASE": "ON"}, False, False, "fails", True,
     "custom", "", "Refreshed at every build", False),
    ("a named folder without index.html", {"TOLVEK_UI_DIST": "@empty"}, True, True, "writes", False, None,
     "holds no index.html", None, False),
    ("the stand-in named, release", {"TOLVEK_UI_DIST": "@fixture", "TOLVEK_RELEASE": "ON"}, True, True, "writes",
     False, None, "names the stand-in page of the tests", None, False),
    ("the stand-in's source named through a link, release",
     {"TOLVEK_UI_DIST": "@link-to-source", "CMAKE_BUILD_TYPE": "Release"}, True, True, "writes", False, None,
     "names the stand-in page of the tests", None, False),
    ("the stand-in named, development", {"TOLVEK_UI_DIST": "@fixture"}, True, True, "writes", True, "fixture",
     STAND_IN, None, False),
]

OUT_OF_DATE_RELEASE = "embeds a front end as new as its sources"
# The refresh step. The sources were written 1000 s ago, the page 500 s ago;
# then the change. (name, settings, change, node on PATH, build command,
# succeeds, text in the output, build command ran)
REFRESH_CASES = [
    ("up to date", {"TOLVEK_RELEASE": "ON"}, None, True, "fails", True, "", False),
    ("up to date, no Node.js, release", {"TOLVEK_RELEASE": "ON"}, None, False, "fails", True, "", False),
    ("a source changed", {"TOLVEK_RELEASE": "ON"}, "edit src/screens/a.tsx", True, "writes", True,
     "src/screens/a.tsx is newer than the built page", True),
    ("the lock file changed", {}, "edit package-lock.json", True, "writes", True, "package-lock.json is newer", True),
    ("the page's index changed", {}, "edit index.html", True, "writes", True, "index.html is newer", True),
    ("a file added to ui/public", {}, "add public/new.svg", True, "writes", True, "public", True),
    ("a file removed from ui/src", {}, "remove src/screens/a.tsx", True, "writes", True, "src/screens", True),
    ("a source as old as the page", {}, "same time src/main.tsx", True, "writes", True, "src/main.tsx", True),
    ("no page built yet", {}, "remove dist/index.html", True, "writes", True, "index.html is missing", True),
    ("the build fails", {"TOLVEK_RELEASE": "ON"}, "edit src/main.tsx", True, "fails", False,
     "Building the front end failed", True),
    ("the build writes nothing", {}, "edit src/main.tsx", True, "writes nothing", False, "left", True),
    ("out of date, no Node.js, release", {"TOLVEK_RELEASE": "ON"}, "edit src/main.tsx", False, "writes", False,
     OUT_OF_DATE_RELEASE, False),
    ("out of date, no Node.js, Release build type", {"CMAKE_BUILD_TYPE": "Release"}, "edit src/main.tsx", False,
     "writes", False, OUT_OF_DATE_RELEASE, False),
    ("out of date, building turned off, release", {"TOLVEK_UI_BUILD": "OFF", "TOLVEK_RELEASE": "ON"},
     "edit src/main.tsx", True, "writes", False, OUT_OF_DATE_RELEASE, False),
    ("out of date, no Node.js, development", {}, "edit src/main.tsx", False, "writes", True,
     "THIS BUILD EMBEDS AN OUT-OF-DATE FRONT END", False),
]


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)


def stand_ins(work, ui, node, command, page):
    """The PATH (stand-ins for Node.js and npm, or nothing), the front end's
    build command (writes <page> into ui/dist/index.html, fails or writes
    nothing) and the file that shows it ran."""
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    if node:
        for program in ("node", "npm"):
            write(os.path.join(bin_dir, program), "#!/bin/sh\nexit 0\n", 0o755)
    marker = os.path.join(work, "build-ran")
    body = {"writes": '/bin/mkdir -p "%s/dist" && echo %s > "%s/dist/index.html"' % (ui, page, ui),
            "fails": "exit 3", "writes nothing": "exit 0"}[command]
    script = os.path.join(work, "build-ui.sh")
    write(script, ": > '%s'\n%s\n" % (marker, body))
    return bin_dir, script, marker


def run_case(cmake, module, work, case):
    name, settings, built, node, command, configures, chosen, text, absent, ran = case
    ui = os.path.join(work, "ui")
    fixture = os.path.join(work, "fixture")
    custom = os.path.join(work, "custom")
    write(os.path.join(fixture, "index.html"), "stand-in")
    write(os.path.join(custom, "index.html"), "custom")
    fixture_source = os.path.join(work, "fixture-source")
    write(os.path.join(fixture_source, "index.html"), "stand-in")
    os.symlink(fixture_source, os.path.join(work, "link-to-source"))
    os.makedirs(os.path.join(work, "empty"))
    if built:
        write(os.path.join(ui, "dist", "index.html"), "real")
    os.makedirs(ui, exist_ok=True)
    bin_dir, script, marker = stand_ins(work, ui, node, command, "real")
    defines = {"TOLVEK_UI_SOURCE_DIR": ui, "TOLVEK_FIXTURE_DIST": fixture, "TOLVEK_FIXTURE_SOURCE": fixture_source,
               "TOLVEK_UI_BUILD_COMMAND": "/bin/sh;" + script}
    for key, value in settings.items():
        defines[key] = os.path.join(work, value[1:]) if value.startswith("@") else value
    args = [cmake] + ["-D%s=%s" % item for item in defines.items()] + ["-P", module]
    run = subprocess.run(args, capture_output=True, text=True, env={"PATH": bin_dir, "HOME": work})
    output = " ".join((run.stdout + run.stderr).split())
    problems = []
    if (run.returncode == 0) != configures:
        problems.append("exit %d, expected %s" % (run.returncode, "success" if configures else "failure"))
    if chosen:
        want = {"dist": os.path.join(ui, "dist"), "fixture": fixture, "custom": custom}[chosen]
        if "Embedded front end: %s " % want not in output + " ":
            problems.append("expected the front end %s" % want)
    if text and text not in output:
        problems.append("no %r in the output" % text)
    if absent and absent in output:
        problems.append("%r in the output" % absent)
    if os.path.exists(marker) != ran:
        problems.append("the build command %s" % ("did not run" if ran else "ran"))
    return problems, output


def run_refresh_case(cmake, module, work, case):
    name, settings, change, node, command, succeeds, text, ran = case
    ui = os.path.join(work, "ui")
    sources = ["index.html", "package.json", "package-lock.json", "vite.config.ts", "src/main.tsx",
               "src/screens/a.tsx", "public/brand/mark.svg"]
    for source in sources:
        write(os.path.join(ui, source), "source")
    write(os.path.join(ui, "dist", "index.html"), "real")
    now = time.time()
    for folder, _, files in os.walk(ui, topdown=False):
        for entry in files + [""]:
            os.utime(os.path.join(folder, entry), (now - 1000, now - 1000))
    os.utime(os.path.join(ui, "dist", "index.html"), (now - 500, now - 500))
    if change:
        verb, path = change.split(" ", 1) if not change.startswith("same time") else ("same", change[10:])
        target = os.path.join(ui, path)
        if verb == "edit":
            write(target, "changed")
            os.utime(target, (now - 100, now - 100))
        elif verb == "add":
            write(target, "new")
            os.utime(target, (now - 1000, now - 1000))
        elif verb == "remove":
            os.remove(target)
        elif verb == "same":
            os.utime(target, (now - 500, now - 500))
    bin_dir, script, marker = stand_ins(work, ui, node, command, "rebuilt")
    # The packer stand-in copies the page it is given.
    packer = os.path.join(work, "pack.sh")
    write(packer, '/bin/cat "$1/index.html" > "$2"\n')
    packed = os.path.join(work, "tree", "embedded_assets.cpp")
    os.makedirs(os.path.dirname(packed))
    defines = {"TOLVEK_FRONT_END_STEP": "pack", "TOLVEK_ASSET_PACK": "/bin/sh;" + packer,
               "TOLVEK_ASSET_OUTPUT": packed, "TOLVEK_UI_SOURCE_DIR": ui, "TOLVEK_UI_BUILD_COMMAND": "/bin/sh;" + script}
    defines.update(settings)
    args = [cmake] + ["-D%s=%s" % item for item in defines.items()] + ["-P", module]
    run = subprocess.run(args, capture_output=True, text=True, env={"PATH": bin_dir, "HOME": work})
    output = " ".join((run.stdout + run.stderr).split())
    problems = []
    if (run.returncode == 0) != succeeds:
        problems.append("exit %d, expected %s" % (run.returncode, "success" if succeeds else "failure"))
    if os.path.exists(packed) != succeeds:
        problems.append("the page was %s" % ("not packed" if succeeds else "packed"))
    elif succeeds and open(packed).read().strip() != ("rebuilt" if ran else "real"):
        problems.append("packed the page %r" % open(packed).read().strip())
    if text and text not in output:
        problems.append("no %r in the output" % text)
    if os.path.exists(marker) != ran:
        problems.append("the build command %s" % ("did not run" if ran else "ran"))
    return problems, output


def main(argv):
    cmake, module = argv[1], argv[2]
    failures = 0
    for runner, cases in ((run_case, CASES), (run_refresh_case, REFRESH_CASES)):
        for case in cases:
            with tempfile.TemporaryDirectory() as work:
                problems, output = runner(cmake, module, work, case)
            if problems:
                failures += 1
                print("FAILED %s: %s; output:\n%s\n" % (case[0], "; ".join(problems), output))
    total = len(CASES) + len(REFRESH_CASES)
    print("%d of %d cases as expected" % (total - failures, total))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
