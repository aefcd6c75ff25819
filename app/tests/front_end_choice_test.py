"""Which front end a build embeds (cmake/FrontEnd.cmake), tried on its own in
CMake's script mode over throw-away folders: a front end folder with or
without index.html, Node.js and npm on the PATH or not (stand-in programs),
and a build command that writes the front end, fails or is never to run.

    python3 front_end_choice_test.py <cmake> <FrontEnd.cmake>
"""
import os
import subprocess
import sys
import tempfile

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
    ("nothing built, Node.js: built while configuring, release", {"TOLVEK_RELEASE": "ON"}, False, True, "writes", True,
     "dist", "Building the front end", STAND_IN, True),
    ("nothing built, Node.js: built while configuring, development", {}, False, True, "writes", True, "dist", "",
     STAND_IN, True),
    ("the build fails, release", {"TOLVEK_RELEASE": "ON"}, False, True, "fails", False, None, "Building it failed",
     None, True),
    ("the build fails, development", {}, False, True, "fails", True, "fixture", STAND_IN, None, True),
    ("the build writes nothing, release", {"TOLVEK_RELEASE": "ON"}, False, True, "writes nothing", False, None,
     "wrote no", None, True),
    ("building turned off, development", {"TOLVEK_UI_BUILD": "OFF"}, False, True, "writes", True, "fixture", STAND_IN,
     None, False),
    ("building turned off, release", {"TOLVEK_UI_BUILD": "OFF", "TOLVEK_RELEASE": "ON"}, False, True, "writes", False,
     None, REFUSED, None, False),
    ("a named folder, release", {"TOLVEK_UI_DIST": "@custom", "TOLVEK_RELEASE": "ON"}, False, False, "fails", True,
     "custom", "", STAND_IN, False),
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


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)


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
    # The PATH holds only stand-ins for Node.js and npm, or nothing.
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    if node:
        for program in ("node", "npm"):
            write(os.path.join(bin_dir, program), "#!/bin/sh\nexit 0\n", 0o755)
    marker = os.path.join(work, "build-ran")
    body = {"writes": '/bin/mkdir -p "%s/dist" && echo real > "%s/dist/index.html"' % (ui, ui),
            "fails": "exit 3", "writes nothing": "exit 0"}[command]
    script = os.path.join(work, "build-ui.sh")
    write(script, ": > '%s'\n%s\n" % (marker, body))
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


def main(argv):
    cmake, module = argv[1], argv[2]
    failures = 0
    for case in CASES:
        with tempfile.TemporaryDirectory() as work:
            problems, output = run_case(cmake, module, work, case)
        if problems:
            failures += 1
            print("FAILED %s: %s; output:\n%s\n" % (case[0], "; ".join(problems), output))
    print("%d of %d cases as expected" % (len(CASES) - failures, len(CASES)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
