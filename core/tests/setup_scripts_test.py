"""The set-up scripts' own decisions, run for real on copies with stand-in
tools on PATH, so nothing is installed whatever happens.

    python3 setup_scripts_test.py <source root> ui-version | install-deps

ui-version: scripts/ui.sh's Node.js version check against the minimum that
ui/package.json's "engines" names: which versions pass on to npm ci, and that
a refusal names what was found and how to fix it.

install-deps: scripts/install-deps.sh asks apt-get for exactly the missing
packages, and for a "package | command" line only while the command is not
on PATH (a Node.js from another packager carries its own npm, which Debian's
npm package would remove).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile


def tool(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as out:
        out.write("#!/bin/bash\n" + body)
    os.chmod(path, 0o755)


def base_path(work):
    # Only what the scripts need besides the stand-ins: no real node, npm,
    # apt-get or dpkg-query can be reached.
    bin_dir = os.path.join(work, "sysbin")
    os.makedirs(bin_dir)
    for name in ("bash", "sed", "sha256sum", "cut", "cat", "dirname", "date", "id", "grep", "mkdir", "touch"):
        found = shutil.which(name)
        if found:
            os.symlink(found, os.path.join(bin_dir, name))
    return bin_dir


def ui_version(source, work):
    os.makedirs(os.path.join(work, "scripts"))
    os.makedirs(os.path.join(work, "ui"))
    shutil.copy(os.path.join(source, "scripts", "ui.sh"), os.path.join(work, "scripts"))
    shutil.copy(os.path.join(source, "ui", "package.json"), os.path.join(work, "ui"))
    with open(os.path.join(work, "ui", "package-lock.json"), "w") as out:
        out.write("{}\n")
    with open(os.path.join(source, "ui", "package.json")) as f:
        wanted = json.load(f)["engines"]["node"]
    if wanted != ">=18.19":
        return ["ui/package.json's engines.node is %r: this table is written for >=18.19" % wanted]
    stubs = os.path.join(work, "stubs")
    os.makedirs(stubs)
    sysbin = base_path(work)
    # npm leaves a mark when asked to install, so a pass is seen to go on.
    tool(stubs, "npm", 'echo "$*" >>"%s/npm-called"\nexit 0\n' % work)
    failures = []
    cases = [  # (node -v prints, passes)
        ("v18.20.4", True),  # Debian 12's own
        ("v18.19.0", True),
        ("v18.19.1", True),
        ("v20.19.0", True),
        ("v19.0.0", True),
        ("v22.12.0", True),
        ("v100.0.0", True),
        ("v18.18.2", False),
        ("v18.9.9", False),  # numbers, not text: 9 < 19
        ("v18.2.0", False),
        ("v16.20.2", False),
        ("v12.22.12", False),
        ("v1.19.0", False),
        ("", False),
        ("not a version", False),
        ("v18.19", True),
        ("v18", False),
    ]
    env_base = {"PATH": stubs + ":" + sysbin, "HOME": work}
    for shown, passes in cases:
        tool(stubs, "node", 'echo "%s"\n' % shown)
        mark = os.path.join(work, "npm-called")
        if os.path.exists(mark):
            os.remove(mark)
        shutil.rmtree(os.path.join(work, "ui", "node_modules"), ignore_errors=True)
        os.makedirs(os.path.join(work, "ui", "node_modules"))
        run = subprocess.run(["bash", os.path.join(work, "scripts", "ui.sh"), "install"], env=env_base,
                             capture_output=True, text=True, timeout=60)
        called = os.path.exists(mark)
        if passes:
            if run.returncode != 0 or not called:
                failures.append("node %r: expected to pass, exit %d, npm %s, %s" %
                                (shown, run.returncode, "called" if called else "not called", run.stderr.strip()))
        else:
            if run.returncode == 0 or called:
                failures.append("node %r: expected a refusal, exit %d" % (shown, run.returncode))
            for part in ("18.19 or newer", "found " + (shown or "no version"), "apt-get install nodejs npm"):
                if part not in run.stderr:
                    failures.append("node %r: the message lacks %r: %r" % (shown, part, run.stderr))
    # Without npm (a nodejs package alone, as Debian 12 installs it), or
    # without node: the same fix.
    for missing in ("npm", "node"):
        tool(stubs, "node", 'echo v18.20.4\n')
        os.remove(os.path.join(stubs, missing))
        run = subprocess.run(["bash", os.path.join(work, "scripts", "ui.sh"), "install"], env=env_base,
                             capture_output=True, text=True, timeout=60)
        if run.returncode == 0 or "node and npm are needed (Node.js 18.19 or newer)" not in run.stderr \
                or "apt-get install nodejs npm" not in run.stderr:
            failures.append("without %s: exit %d, %r" % (missing, run.returncode, run.stderr))
        tool(stubs, "npm", 'echo "$*" >>"%s/npm-called"\nexit 0\n' % work)
    return failures


def install_deps(source, work):
    scripts = os.path.join(work, "scripts")
    os.makedirs(scripts)
    shutil.copy(os.path.join(source, "scripts", "install-deps.sh"), scripts)
    stubs = os.path.join(work, "stubs")
    os.makedirs(stubs)
    sysbin = base_path(work)
    installed = os.path.join(work, "installed")
    # dpkg-query knows the packages named in the file "installed"; apt-get
    # records what it was asked to install.
    tool(stubs, "dpkg-query", 'pkg="${@: -1}"\n'
         'if grep -qx "$pkg" "%s"; then printf installed; else exit 1; fi\n' % installed)
    tool(stubs, "apt-get", 'echo "$*" >>"%s/apt-calls"\n' % work)
    tool(stubs, "id", 'echo 0\n')
    failures = []
    listing = ("# a comment\n\nlibfoo-dev\nbar\n"
               "nodejs | node\n"
               "npm | npm\n")
    cases = [  # (what, installed packages, commands on PATH, expected install, exit)
        ("a fresh system", [], [], ["libfoo-dev", "bar", "nodejs", "npm"], 0),
        ("Debian's nodejs without npm", ["libfoo-dev", "bar", "nodejs"], ["node"], ["npm"], 0),
        ("another packager's node and npm", ["libfoo-dev", "bar", "nodejs"], ["node", "npm"], None, 0),
        ("a node from elsewhere, no package", ["bar"], ["node", "npm"], ["libfoo-dev"], 0),
        ("everything there", ["libfoo-dev", "bar", "nodejs", "npm"], ["node", "npm"], None, 0),
    ]
    for what, have, commands, expected, status in cases:
        with open(os.path.join(scripts, "packages.txt"), "w") as out:
            out.write(listing)
        with open(installed, "w") as out:
            out.write("".join(p + "\n" for p in have))
        calls = os.path.join(work, "apt-calls")
        if os.path.exists(calls):
            os.remove(calls)
        for name in ("node", "npm"):
            path = os.path.join(stubs, name)
            if os.path.exists(path):
                os.remove(path)
            if name in commands:
                tool(stubs, name, "exit 0\n")
        run = subprocess.run(["bash", os.path.join(scripts, "install-deps.sh")],
                             env={"PATH": stubs + ":" + sysbin}, capture_output=True, text=True, timeout=60)
        asked = open(calls).read().splitlines() if os.path.exists(calls) else []
        asked_install = [line for line in asked if line.startswith("install")]
        got = asked_install[0].split()[1:] if asked_install else None
        if got is not None:
            got = [word for word in got if not word.startswith("-")]
        if run.returncode != status or got != expected:
            failures.append("%s: exit %d, installs %s, expected %s (%s)" % (what, run.returncode, got, expected,
                                                                            run.stderr.strip()))
    # A line it cannot read stops it before anything is installed.
    for bad in ("npm npm\n", "npm |\n", "npm | npm extra\n"):
        with open(os.path.join(scripts, "packages.txt"), "w") as out:
            out.write(bad)
        run = subprocess.run(["bash", os.path.join(scripts, "install-deps.sh")],
                             env={"PATH": stubs + ":" + sysbin}, capture_output=True, text=True, timeout=60)
        if run.returncode == 0 or "cannot read the line" not in run.stderr:
            failures.append("line %r: exit %d, %r" % (bad, run.returncode, run.stderr))
    return failures


def main():
    source, which = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp()
    try:
        failures = {"ui-version": ui_version, "install-deps": install_deps}[which](source, work)
    finally:
        shutil.rmtree(work)
    if failures:
        print("\n".join(failures))
        return 1
    print("%s: all cases hold" % which)
    return 0


if __name__ == "__main__":
    sys.exit(main())
