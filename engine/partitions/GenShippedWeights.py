#!/usr/bin/env python3
"""Turns the listed weight sets into the 276-byte weight streams compiled into the engine."""
import struct
import sys

HIDDEN, INPUTS, VERSION = 2, 14, 2
COUNT = HIDDEN * (INPUTS + 1) + HIDDEN + 1


def main(source, target):
    sets, name = {}, None
    for line in open(source, encoding="ascii"):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if line.isalpha():
            name = line
            sets[name] = []
            continue
        for text in line.split():
            value = float(text)
            # Each listed value must be the shortest text of its double, so a typing slip cannot pass.
            if repr(value) != text:
                sys.exit(f"{source}: {text} is not the shortest text of its double ({repr(value)})")
            sets[name].append(value)
    out = ["// Made at build time from KWShippedWeights.txt; do not edit.", '#include "engine/partitions/KWNeuralNet.h"',
           "", "namespace kw {", ""]
    for name in ("LOGICAL", "PHYSICAL"):
        values = sets.get(name)
        if values is None or len(values) != COUNT:
            sys.exit(f"{source}: {name} needs {COUNT} values")
        data = struct.pack("<iii", VERSION, HIDDEN, INPUTS) + struct.pack(f"<{COUNT}d", *values)
        rows = [", ".join(f"0x{b:02X}" for b in data[i:i + 16]) for i in range(0, len(data), 16)]
        out.append(f"const std::array<Byte, NEURAL_NET_STREAM_SIZE> {name}_NNF = {{")
        out += [f"    {r}," for r in rows]
        out += ["};", ""]
    out.append("}  // namespace kw")
    open(target, "w", encoding="ascii").write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
