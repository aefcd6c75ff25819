"""The program's command line, run for real without a display: "--help" and
"--version" print to standard output and end with 0, any other argument is
refused on standard error with status 2, all before a window could open; the
manual page lists the options the help lists.

    python3 command_line_test.py <tolvek-node> <manual page source> <version>
"""
import os
import re
import subprocess
import sys

REFUSED = "Command not understood"
FIX = "Run the command with --help (TN-1001)"

# (arguments, exit status, text in standard output, text in standard error,
#  the argument named in the refusal)
CASES = [
    (["--help"], 0, "Usage: tolvek-node [--minimized]", None, None),
    (["--version"], 0, "tolvek-node {version}\n", None, None),
    (["--minimized", "--help"], 0, "Usage: tolvek-node", None, None),
    (["--version", "--help"], 0, "Usage: tolvek-node", None, None),
    (["--bogus"], 2, None, REFUSED, "--bogus"),
    (["--help", "--bogus"], 2, None, REFUSED, "--bogus"),
    (["-h"], 2, None, REFUSED, "-h"),
    (["--HELP"], 2, None, REFUSED, "--HELP"),
    (["--minimized=yes"], 2, None, REFUSED, "--minimized=yes"),
    (["--display=:9"], 2, None, REFUSED, "--display=:9"),
    (["file.txt"], 2, None, REFUSED, "file.txt"),
    ([""], 2, None, REFUSED, ""),
    (["bad\x1b[31m"], 2, None, REFUSED, "bad?[31m"),
]


def options_of(text):
    return sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text)))


def main(argv):
    program, manual, version = argv[1], argv[2], argv[3]
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    failures = []
    help_text = ""
    for arguments, status, out, err, named in CASES:
        run = subprocess.run([program] + arguments, capture_output=True, env=env, timeout=60)
        stdout, stderr = run.stdout.decode(errors="replace"), run.stderr.decode(errors="replace")
        problems = []
        if run.returncode != status:
            problems.append("exit %d, expected %d" % (run.returncode, status))
        if out is not None:
            if out.format(version=version) not in stdout:
                problems.append("no %r in standard output" % out)
            if stderr:
                problems.append("standard error is not empty")
        if err is not None:
            if stdout:
                problems.append("standard output is not empty")
            want = 'tolvek-node: %s · unknown argument "%s" · %s\n' % (err, named, FIX)
            if stderr != want:
                problems.append("standard error %r, expected %r" % (stderr, want))
        if arguments == ["--help"]:
            help_text = stdout
        if problems:
            failures.append("%r: %s\nstdout: %s\nstderr: %s" % (arguments, "; ".join(problems), stdout, stderr))

    # The options the help lists are the manual page's, which the manual
    # writes with escaped hyphens.
    with open(manual) as page:
        manual_options = options_of(page.read().replace("\\-", "-"))
    help_options = options_of(help_text)
    if help_options != ["--help", "--minimized", "--version"] or manual_options != help_options:
        failures.append("options: help %s, manual page %s" % (help_options, manual_options))

    for failure in failures:
        print("FAILED " + failure)
    print("%d of %d cases as expected" % (len(CASES) + 1 - len(failures), len(CASES) + 1))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
