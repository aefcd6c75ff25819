"""The configure-time build guards (cmake/BuildGuards.cmake), tried on their
own in CMake's script mode: each case gives the cache settings, whether
configuring may go on, and a text its message must hold.

    python3 build_guards_test.py <cmake> <BuildGuards.cmake>
"""
import base64
import subprocess
import sys

KEY = "0123456789abcdef" * 4
OTHER = "fedcba9876543210" * 4
# A minisign public key: "Ed", an 8-byte key id, a 32-byte Ed25519 key.
MINISIGN_KEY = base64.b64encode(b"Ed" + bytes(range(1, 9)) + bytes(range(100, 132))).decode()
# The same length and alphabet, another algorithm ("ED").
NOT_ED_KEY = base64.b64encode(b"ED" + bytes(range(1, 9)) + bytes(range(100, 132))).decode()
assert len(MINISIGN_KEY) == 56 and len(NOT_ED_KEY) == 56

CASES = [
    # (settings, configures, text in the output)
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY}, True, ""),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": " " + KEY + " "}, True, ""),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY, "TOLVEK_RELEASE_PUBLIC_KEY": MINISIGN_KEY, "TOLVEK_RELEASE": "ON"}, True, ""),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": ""}, True, "development build that refuses every market snapshot"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": "", "CMAKE_BUILD_TYPE": "RelWithDebInfo"}, True, "refuses every market snapshot"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": "", "TOLVEK_RELEASE": "ON"}, False, "A release build needs the market-snapshot signer key"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": "", "CMAKE_BUILD_TYPE": "Release"}, False, "A release build needs"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY + "," + OTHER}, False, "holds more than one key"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY + ","}, False, "holds more than one key"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY.upper()}, False, "64 lowercase hexadecimal characters"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY[:63]}, False, "64 lowercase hexadecimal characters, got 63"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY, "CMAKE_CXX_FLAGS": "-O2 -ffast-math"}, False, "CMAKE_CXX_FLAGS holds -ffast-math"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY, "CMAKE_CXX_FLAGS_RELEASE": "-Ofast"}, False, "CMAKE_CXX_FLAGS_RELEASE holds -Ofast"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY, "CMAKE_C_FLAGS": "-funsafe-math-optimizations"}, False,
     "CMAKE_C_FLAGS holds -funsafe-math-optimizations"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY, "CMAKE_CXX_FLAGS_RELWITHDEBINFO": "-O2\t-march=native"}, False,
     "holds -march=native"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY, "CMAKE_BUILD_TYPE": "Profile", "CMAKE_CXX_FLAGS_PROFILE": "-ffast-math -pg"},
     False, "CMAKE_CXX_FLAGS_PROFILE holds -ffast-math"),
    # The release-signing key: a minisign Ed25519 public key (42 bytes
    # beginning with "Ed"), required for a release build.
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY, "TOLVEK_RELEASE_PUBLIC_KEY": MINISIGN_KEY}, True, ""),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY, "TOLVEK_RELEASE_PUBLIC_KEY": " " + MINISIGN_KEY + " ",
      "TOLVEK_RELEASE": "ON"}, True, ""),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY, "TOLVEK_RELEASE": "ON"}, False, "A release build needs the release-signing key"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY, "TOLVEK_RELEASE_PUBLIC_KEY": NOT_ED_KEY}, False,
     "is not a minisign Ed25519 public key"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY, "TOLVEK_RELEASE_PUBLIC_KEY": "A" * 56}, False,
     "is not a minisign Ed25519 public key"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY, "TOLVEK_RELEASE_PUBLIC_KEY": MINISIGN_KEY[:55]}, False,
     "must be 56 Base64 characters, got 55"),
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY, "TOLVEK_RELEASE_PUBLIC_KEY": MINISIGN_KEY[:54] + "=="}, False,
     "must be 56 Base64 characters"),
    # Flags that only look alike stay allowed.
    ({"TOLVEK_SNAPSHOT_SIGNER_KEYS": KEY, "CMAKE_CXX_FLAGS": "-fno-fast-math -march=x86-64-v2 -O3"}, True, ""),
]


def main(argv):
    cmake, guards = argv[1], argv[2]
    failures = 0
    for settings, configures, text in CASES:
        args = [cmake] + ["-D%s=%s" % item for item in settings.items()] + ["-P", guards]
        run = subprocess.run(args, capture_output=True, text=True)
        output = run.stdout + run.stderr
        ok = (run.returncode == 0) == configures and text in " ".join(output.split())
        if not ok:
            failures += 1
            print("FAILED %s: exit %d, expected %s, output:\n%s" %
                  (settings, run.returncode, "success" if configures else "failure", output))
    print("%d of %d cases as expected" % (len(CASES) - failures, len(CASES)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
