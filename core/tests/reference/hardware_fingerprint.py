"""Independent reference of the node's hardware fingerprint digest.

The fingerprint is the lowercase hexadecimal SHA-256 of the UTF-8 text
"tolvek-hw-v1", a line feed, the machine ID, a line feed, the host name, a
line feed and the architecture name, with no line feed after the last part.

Usage: hardware_fingerprint.py MACHINE_ID HOST ARCH  (each argument given in
hexadecimal UTF-8 bytes, so that empty and non-ASCII values pass unharmed)
"""
import hashlib
import sys


def fingerprint(machine_id: str, host: str, arch: str) -> str:
    text = "tolvek-hw-v1" + "\n" + machine_id + "\n" + host + "\n" + arch
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def main() -> None:
    parts = [bytes.fromhex(arg).decode("utf-8") for arg in sys.argv[1:4]]
    print(fingerprint(*parts))


if __name__ == "__main__":
    main()
