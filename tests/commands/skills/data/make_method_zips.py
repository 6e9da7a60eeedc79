#!/usr/bin/env python3
"""Writes the zip fixtures of the compression-method tests into this folder.

Every archive holds the same two files: SKILL.md and docs/long.txt (see long_text below, which
the tests rebuild). Needs python3, the zstd command and 7-Zip (7zz) for PPMd, Deflate64 and the
encrypted archive. The outputs are committed; run this only to remake them.
"""
import lzma
import os
import struct
import subprocess
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SKILL = b"# Method skill\n\nUnpacked from a compressed entry.\n"


def long_text():
    return "".join(f"line {i} of the long skill document\n" for i in range(3000)).encode()


FILES = [("SKILL.md", SKILL), ("docs/long.txt", long_text())]


def handmade_zip(path, method, compress):
    """A zip whose entries use `method`, compressed by `compress` (bytes -> bytes)."""
    out = b""
    central = b""
    for name, data in FILES:
        raw_name = name.encode()
        comp = compress(data)
        crc = zlib.crc32(data)
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0x800, method, 0, 0x21, crc,
                           len(comp), len(data), len(raw_name), 0) + raw_name + comp
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 63, 63, 0x800,
                               method, 0, 0x21, crc, len(comp), len(data), len(raw_name), 0, 0,
                               0, 0, 0o100644 << 16, offset) + raw_name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(FILES), len(FILES), len(central),
                      len(out), 0)
    with open(path, "wb") as f:
        f.write(out + central + end)


def python_zip(path, method):
    with zipfile.ZipFile(path, "w", compression=method) as z:
        for name, data in FILES:
            z.writestr(name, data)


def seven_zip(path, *options):
    with tempfile.TemporaryDirectory() as src:
        for name, data in FILES:
            os.makedirs(os.path.join(src, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        if os.path.exists(path):
            os.remove(path)
        subprocess.run(["7zz", "a", "-tzip", *options, path, "SKILL.md", "docs/long.txt"],
                       cwd=src, check=True, stdout=subprocess.DEVNULL)


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True,
                          check=True).stdout


python_zip(os.path.join(HERE, "method-bzip2.zip"), zipfile.ZIP_BZIP2)
python_zip(os.path.join(HERE, "method-lzma.zip"), zipfile.ZIP_LZMA)
handmade_zip(os.path.join(HERE, "method-xz.zip"), 95,
             lambda d: lzma.compress(d, format=lzma.FORMAT_XZ))
handmade_zip(os.path.join(HERE, "method-zstd.zip"), 93, zstd)
seven_zip(os.path.join(HERE, "method-ppmd.zip"), "-mm=PPMd")
seven_zip(os.path.join(HERE, "method-deflate64.zip"), "-mm=Deflate64")
seven_zip(os.path.join(HERE, "encrypted.zip"), "-pskill-secret", "-mm=Deflate")
