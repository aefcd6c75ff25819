#!/usr/bin/env python3
"""Build step for the fixture front end: wraps a TrueType font into WOFF 1.0.

Each table is stored zlib-compressed when that is smaller, in ascending tag
order, 4-byte aligned, as the WOFF 1.0 format lays out.

    ttf_to_woff.py <font.ttf> <font.woff>
"""
import struct
import sys
import zlib


def main(src, dst):
    data = open(src, "rb").read()
    flavor, num_tables = struct.unpack(">IH", data[:6])
    tables = []
    for i in range(num_tables):
        tag, checksum, offset, length = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
        tables.append((tag, checksum, data[offset:offset + length]))
    tables.sort(key=lambda t: t[0])
    header_size, entry_size = 44, 20
    offset = header_size + entry_size * len(tables)
    directory, blobs = b"", b""
    total_sfnt = 12 + 16 * len(tables)
    for tag, checksum, body in tables:
        packed = zlib.compress(body, 9)
        stored = packed if len(packed) < len(body) else body
        directory += struct.pack(">4sIIII", tag, offset, len(stored), len(body), checksum)
        padding = (4 - len(stored) % 4) % 4
        blobs += stored + b"\0" * padding
        offset += len(stored) + padding
        total_sfnt += (len(body) + 3) & ~3
    header = struct.pack(">4sIIHHIHHIIIII", b"wOFF", flavor, header_size + len(directory) + len(blobs),
                         len(tables), 0, total_sfnt, 1, 0, 0, 0, 0, 0, 0)
    with open(dst, "wb") as out:
        out.write(header + directory + blobs)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
