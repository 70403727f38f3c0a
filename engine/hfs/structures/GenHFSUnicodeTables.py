#!/usr/bin/env python3
"""Turns the two HFS+ name tables (case folding and canonical decomposition) into C++ arrays."""
import sys

DECOMPOSITION_KEYS, DECOMPOSITION_UNITS, LOWERCASE_VALUES = 942, 2154, 2816


def fail(message):
    sys.exit(f"GenHFSUnicodeTables: {message}")


def read_lowercase(path):
    values = [int(line, 16) for line in open(path, encoding="ascii") if line.strip()]
    if len(values) != LOWERCASE_VALUES:
        fail(f"{path}: {len(values)} values, {LOWERCASE_VALUES} expected")
    for high in range(256):
        offset = values[high]
        if offset and (offset % 256 or offset + 256 > len(values)):
            fail(f"{path}: first-level entry {high:02X} points at {offset:04X}, outside the table")
    if values[0x100] != 0xFFFF:
        fail(f"{path}: U+0000 must fold to FFFF")
    return values


def read_decomposition(path):
    keys, pool = [], []
    for line in open(path, encoding="ascii"):
        if not line.strip():
            continue
        key, units = line.split(":")
        keys.append((int(key, 16), len(pool)))
        sequence = [int(u, 16) for u in units.split()]
        if not sequence:
            fail(f"{path}: key {key} has no sequence")
        pool.extend(sequence)
    if len(keys) != DECOMPOSITION_KEYS or len(pool) != DECOMPOSITION_UNITS:
        fail(f"{path}: {len(keys)} keys and {len(pool)} units, {DECOMPOSITION_KEYS} and {DECOMPOSITION_UNITS} expected")
    codes = [k for k, _ in keys]
    if any(a >= b for a, b in zip(codes, codes[1:])):
        fail(f"{path}: keys are not in strictly ascending order")
    if codes[0] != 0x00C0 or codes[-1] != 0xFB4E:
        fail(f"{path}: keys run from {codes[0]:04X} to {codes[-1]:04X}, 00C0 to FB4E expected")
    return keys, pool


def rows(values, fmt, per_line):
    items = [fmt % v for v in values]
    return ",\n".join("    " + ", ".join(items[i:i + per_line]) for i in range(0, len(items), per_line))


def main(lowercase_path, decomposition_path, target):
    lower = read_lowercase(lowercase_path)
    keys, pool = read_decomposition(decomposition_path)
    entries = keys + [(0xFFFF, len(pool))]
    out = [
        "// Made at build time from tests/data/hfsplus-unicode by GenHFSUnicodeTables.py; do not edit.",
        '#include "engine/hfs/structures/KWHFSUnicode.h"',
        "",
        "namespace kw {",
        "",
        f"const Word HFSLowerCaseTable[{len(lower)}] = {{",
        rows(lower, "0x%04X", 12),
        "};",
        "",
        f"const THFSDecompositionEntry HFSDecompositionChars[{len(entries)}] = {{",
        rows(entries, "{0x%04X, %d}", 6),
        "};",
        "",
        f"const char16_t HFSDecompositionPool[{len(pool)}] = {{",
        rows(pool, "0x%04X", 12),
        "};",
        "",
        "}  // namespace kw",
        "",
    ]
    with open(target, "w", encoding="ascii") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        fail("usage: GenHFSUnicodeTables.py lowercase.txt decomposition.txt out.cpp")
    main(*sys.argv[1:])
