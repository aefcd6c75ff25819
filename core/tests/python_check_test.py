"""The configure step's choice of the Python that runs the test references
(cmake/TestPython.cmake), tried in a throw-away CMake project: a python3 that
cannot import the cryptography module stops configuring with a clear
message, and one earlier on PATH is not taken over Debian's.

    python3 python_check_test.py <cmake> <TestPython.cmake> <python with cryptography>
"""
import os
import shutil
import subprocess
import sys
import tempfile

MESSAGE = "cannot import the cryptography module that the test references need"


def configure(cmake, module, work, settings, path=None):
    source = os.path.join(work, "src")
    build = tempfile.mkdtemp(dir=work)
    os.makedirs(source, exist_ok=True)
    with open(os.path.join(source, "CMakeLists.txt"), "w") as out:
        out.write("cmake_minimum_required(VERSION 3.25)\nproject(python_check NONE)\n"
                  "include(\"%s\")\nmessage(STATUS \"chosen: ${Python3_EXECUTABLE}\")\n" % module)
    env = dict(os.environ)
    if path is not None:
        env["PATH"] = path
    args = [cmake, "-S", source, "-B", build] + ["-D%s=%s" % item for item in settings.items()]
    run = subprocess.run(args, capture_output=True, text=True, env=env)
    return run.returncode, " ".join((run.stdout + run.stderr).split())


def main(argv):
    cmake, module, good = argv[1], argv[2], argv[3]
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        # A python3 that starts without its site packages: it runs, but the
        # cryptography module is not there.
        shim_dir = os.path.join(work, "bin")
        os.makedirs(shim_dir)
        shim = os.path.join(shim_dir, "python3")
        with open(shim, "w") as out:
            out.write("#!/bin/sh\nexec '%s' -S \"$@\"\n" % good)
        os.chmod(shim, 0o755)

        cases = [
            # (name, settings, PATH, configures, text in the output)
            ("named python without the module", {"Python3_EXECUTABLE": shim}, None, False, MESSAGE),
            ("named python with the module", {"Python3_EXECUTABLE": good}, None, True, "chosen: " + good),
        ]
        if os.path.exists("/usr/bin/python3") and subprocess.run(
                ["/usr/bin/python3", "-c", "import cryptography"], capture_output=True).returncode == 0:
            cases.append(("Debian's python over the first on PATH", {},
                          shim_dir + os.pathsep + os.environ.get("PATH", ""), True, "chosen: /usr/bin/python3"))
        else:
            print("skipped the PATH case: /usr/bin/python3 with the cryptography module is not here")
        for name, settings, path, configures, text in cases:
            status, output = configure(cmake, module, work, settings, path)
            if (status == 0) != configures or text not in output:
                failures += 1
                print("FAILED %s: exit %d, expected %s, output:\n%s" %
                      (name, status, "success" if configures else "failure", output))
        print("%d of %d cases as expected" % (len(cases) - failures, len(cases)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
