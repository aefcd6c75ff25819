"""scripts/run.sh without a graphical session: it says so and stops before
installing or building anything. With one, it builds the program alone. Run on a copy whose install, front-end and
build steps only leave a mark, so nothing is installed whatever happens.

    python3 run_script_test.py <source root>
"""
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    source = sys.argv[1]
    work = tempfile.mkdtemp()
    try:
        scripts = os.path.join(work, "scripts")
        os.makedirs(scripts)
        shutil.copy(os.path.join(source, "scripts", "run.sh"), scripts)
        for step in ("install-deps.sh", "ui.sh", "build.sh"):
            with open(os.path.join(scripts, step), "w") as out:
                out.write("#!/usr/bin/env bash\necho %s >> \"$(dirname \"$0\")/../steps\"\nexit 3\n" % step)
        failures = []
        cases = [("neither set", {}, False),
                 ("an empty DISPLAY", {"DISPLAY": ""}, False),
                 ("DISPLAY", {"DISPLAY": ":5"}, True),
                 ("WAYLAND_DISPLAY", {"WAYLAND_DISPLAY": "wayland-0"}, True)]
        for what, extra, has_session in cases:
            steps = os.path.join(work, "steps")
            if os.path.exists(steps):
                os.remove(steps)
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env.update(extra)
            run = subprocess.run(["bash", os.path.join(scripts, "run.sh")], env=env, capture_output=True,
                                 text=True, timeout=60)
            ran = open(steps).read().split() if os.path.exists(steps) else []
            if has_session:
                # With a session the first step runs (and fails here on purpose).
                if ran != ["install-deps.sh"]:
                    failures.append("%s: steps %s" % (what, ran))
            else:
                if run.returncode != 1 or ran:
                    failures.append("%s: exit %d, steps %s" % (what, run.returncode, ran))
                if "needs a graphical session" not in run.stderr or "Nothing was installed" not in run.stderr:
                    failures.append("%s: message %r" % (what, run.stderr))
        # With a session and the first steps done, the build is asked for the
        # program alone: no tests or benchmarks are configured or built.
        for step in ("install-deps.sh", "ui.sh"):
            with open(os.path.join(scripts, step), "w") as out:
                out.write("#!/usr/bin/env bash\nexit 0\n")
        with open(os.path.join(scripts, "build.sh"), "w") as out:
            out.write("#!/usr/bin/env bash\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/../build-args\"\nexit 3\n")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["DISPLAY"] = ":5"
        run = subprocess.run(["bash", os.path.join(scripts, "run.sh")], env=env, capture_output=True, text=True,
                             timeout=60)
        args = open(os.path.join(work, "build-args")).read().split("\n")
        if run.returncode != 3 or args[:3] != ["--target", "tolvek-node", os.path.join(work, "build", "run")] \
                or "-DTOLVEK_TESTS=OFF" not in args or "-DTOLVEK_BENCH=OFF" not in args:
            failures.append("the run build: exit %d, arguments %s" % (run.returncode, args))
        if failures:
            print("\n".join(failures))
            return 1
        print("run.sh stops early without a graphical session and builds only the program")
        return 0
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
