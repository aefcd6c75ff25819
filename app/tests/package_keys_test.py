"""Which keys scripts/package.sh pins, tried before anything is configured or
built (a stand-in cmake on the PATH fails the case if it runs): it refuses
the tree's test keys without --test-keys, a real key beside a test key (also
with --test-keys), a run that does not give both keys, and --test-keys over
real keys; it prints both keys' fingerprints, computed here on their own, on
standard error (standard output only names the package built).

    python3 package_keys_test.py <package.sh> <test signer key file> <test release .pub>
"""
import base64
import hashlib
import os
import subprocess
import sys
import tempfile

REAL_SIGNER = hashlib.sha256(b"a real snapshot signer key").hexdigest()
REAL_RELEASE = base64.b64encode(b"Ed" + bytes(range(1, 9)) + hashlib.sha256(b"a real release key").digest()).decode()


def fingerprints(signer, release):
    blob = base64.b64decode(release)
    return [
        "snapshot signer key %s, fingerprint SHA256:%s" % (signer, hashlib.sha256(bytes.fromhex(signer)).hexdigest()),
        "release key %s, minisign key id %s, fingerprint SHA256:%s"
        % (release, blob[2:10][::-1].hex().upper(), hashlib.sha256(blob[10:]).hexdigest()),
    ]


def main(argv):
    script, signer_file, release_file = argv[1:4]
    test_signer = open(signer_file).read().strip()
    test_release = open(release_file).read().splitlines()[1].strip()
    with open(release_file) as pub:
        # minisign's own comment names the key id the script must print.
        key_id = pub.readline().split()[-1]
    assert fingerprints(test_signer, test_release)[1].split("key id ")[1].startswith(key_id + ","), key_id

    T, R = (test_signer, test_release), (REAL_SIGNER, REAL_RELEASE)
    # (name, arguments, keys in the environment (signer, release) or a tree's
    #  cache, refused with this text or None (gets as far as cmake), the keys
    #  whose fingerprints it prints first)
    CASES = [
        ("test keys without --test-keys", [], T, "refused: these are the tree's test keys", T),
        ("test keys, tree", ["@tree"], T, "refused: these are the tree's test keys", T),
        ("test signer key beside a real release key", [], (test_signer, REAL_RELEASE),
         "refused: the tree's test snapshot signer key beside a real key", (test_signer, REAL_RELEASE)),
        ("real signer key beside the test release key", [], (REAL_SIGNER, test_release),
         "refused: the tree's test release key beside a real key", (REAL_SIGNER, test_release)),
        ("a mix in a tree, with --test-keys", ["--test-keys", "@tree"], (REAL_SIGNER, test_release),
         "refused: the tree's test release key beside a real key", (REAL_SIGNER, test_release)),
        ("--test-keys with real keys given", ["--test-keys"], R, "other keys are given", None),
        ("--test-keys over a tree with real keys", ["--test-keys", "@tree"], R, "pins real keys", R),
        ("no keys given", [], ("", ""), "give both on every run", None),
        ("only the signer key given", [], (REAL_SIGNER, ""), "give both on every run", None),
        ("a malformed signer key", [], (REAL_SIGNER.upper(), REAL_RELEASE), "64 lowercase hexadecimal", None),
        ("a malformed release key", [], (REAL_SIGNER, "RWQ" + "A" * 49), "minisign Ed25519 public key", None),
        ("a tree with real keys, other keys given", ["@tree", "@given"], R, "pins another", None),
        ("a tree with real keys, the same keys given", ["@tree", "@given-same"], R, None, R),
        ("real keys", [], R, None, R),
        ("real keys in a tree", ["@tree"], R, None, R),
        ("--test-keys", ["--test-keys"], ("", ""), None, T),
        ("--test-keys over a tree with the test keys", ["--test-keys", "@tree"], T, None, T),
    ]
    failures = 0
    for name, arguments, keys, refused, shown in CASES:
        with tempfile.TemporaryDirectory() as work:
            bin_dir = os.path.join(work, "bin")
            os.makedirs(bin_dir)
            marker = os.path.join(work, "cmake-ran")
            with open(os.path.join(bin_dir, "cmake"), "w") as stand_in:
                stand_in.write("#!/bin/sh\n: > '%s'\nexit 42\n" % marker)
            os.chmod(os.path.join(bin_dir, "cmake"), 0o755)
            env = {k: v for k, v in os.environ.items()
                   if k not in ("TOLVEK_SNAPSHOT_SIGNER_KEYS", "TOLVEK_RELEASE_PUBLIC_KEY")}
            env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin")
            args = []
            for argument in arguments:
                if argument == "@tree":
                    tree = os.path.join(work, "tree")
                    os.makedirs(tree)
                    with open(os.path.join(tree, "CMakeCache.txt"), "w") as cache:
                        cache.write("TOLVEK_RELEASE:BOOL=ON\nTOLVEK_HARDENING:BOOL=ON\n"
                                    "TOLVEK_SNAPSHOT_SIGNER_KEYS:STRING=%s\nTOLVEK_RELEASE_PUBLIC_KEY:STRING=%s\n" % keys)
                    args += ["--build-dir", tree]
                elif argument.startswith("@given"):
                    pass
                else:
                    args.append(argument)
            if "@given" in arguments:
                env["TOLVEK_SNAPSHOT_SIGNER_KEYS"] = hashlib.sha256(b"another key").hexdigest()
            if "@given-same" in arguments:
                env["TOLVEK_SNAPSHOT_SIGNER_KEYS"], env["TOLVEK_RELEASE_PUBLIC_KEY"] = keys
            if "@tree" not in arguments:
                if keys[0]:
                    env["TOLVEK_SNAPSHOT_SIGNER_KEYS"] = keys[0]
                if keys[1]:
                    env["TOLVEK_RELEASE_PUBLIC_KEY"] = keys[1]
            run = subprocess.run(["bash", script] + args, capture_output=True, text=True, env=env, timeout=60)
            output = " ".join((run.stdout + run.stderr).split())
            problems = []
            if refused:
                if run.returncode != 1 or refused not in output:
                    problems.append("not refused with %r (exit %d)" % (refused, run.returncode))
                if os.path.exists(marker):
                    problems.append("cmake ran")
            elif not os.path.exists(marker):
                problems.append("stopped before cmake (exit %d)" % run.returncode)
            if run.stdout:
                problems.append("standard output, which only names the package, holds %r" % run.stdout)
            if shown:
                for line in fingerprints(*shown):
                    if "package: " + line not in run.stderr:
                        problems.append("no %r on standard error" % line)
            else:
                if "fingerprint" in output:
                    problems.append("fingerprints printed for keys it refused to read")
            test_package = "a TEST package" in output
            if test_package != ("--test-keys" in arguments and not refused):
                problems.append("test package %s" % ("announced" if test_package else "not announced"))
        if problems:
            failures += 1
            print("FAILED %s: %s\noutput: %s" % (name, "; ".join(problems), output))
    print("%d of %d cases as expected" % (len(CASES) - failures, len(CASES)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
