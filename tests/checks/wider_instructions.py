#!/usr/bin/env python3
"""Finds instructions beyond the x86-64 baseline in the objects a build compiled from this tree.

Code for wider vector sets runs only where the processor was asked first: it lives in functions of a level's
namespace (`avx2::`, `avx512::`, see platform/KWVectorLevel.h) that a dispatcher picks at run time. Any such
instruction elsewhere would stop the program on an older processor (SIGILL), whatever processor built it.
Usage: wider_instructions.py <build folder> (GNU objdump, from binutils); prints each offending function
and exits 1 when one is found.
"""
import bisect
import concurrent.futures
import os
import re
import subprocess
import sys

LEGACY_PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}
# Instructions of SSE3, SSSE3, SSE4.1, SSE4.2, SSE4a, BMI, LZCNT, MOVBE, ADX, AES and the like, which carry no
# VEX prefix. (tzcnt is left out: compilers emit it as `rep bsf` for any processor, where it runs as bsf.)
NOT_BASELINE = set("""
addsubpd addsubps haddpd haddps hsubpd hsubps lddqu movddup movshdup movsldup fisttp fisttps fisttpl fisttpll
pabsb pabsw pabsd palignr phaddw phaddd phaddsw phsubw phsubd phsubsw pmaddubsw pmulhrsw pshufb psignb psignw
psignd blendpd blendps blendvpd blendvps dppd dpps extractps insertps movntdqa mpsadbw packusdw pblendvb pblendw
pcmpeqq pextrb pextrd pextrq phminposuw pinsrb pinsrd pinsrq pmaxsb pmaxsd pmaxud pmaxuw pminsb pminsd pminud
pminuw pmovsxbw pmovsxbd pmovsxbq pmovsxwd pmovsxwq pmovsxdq pmovzxbw pmovzxbd pmovzxbq pmovzxwd pmovzxwq
pmovzxdq pmuldq pmulld ptest roundpd roundps roundsd roundss pcmpestri pcmpestrm pcmpistri pcmpistrm pcmpgtq
crc32 crc32b crc32w crc32l crc32q popcnt popcntw popcntl popcntq extrq insertq movntsd movntss
lzcnt lzcntw lzcntl lzcntq andn bextr blsi blsmsk blsr bzhi mulx pdep pext rorx sarx shlx shrx
movbe movbew movbel movbeq adcx adox aesenc aesenclast aesdec aesdeclast aesimc aeskeygenassist pclmulqdq
sha1rnds4 sha1nexte sha1msg1 sha1msg2 sha256rnds2 sha256msg1 sha256msg2 rdrand rdseed
""".split())
AVX512_REGISTER = re.compile(r"%zmm\d+|%k[0-7]\b|%[xy]mm(?:1[6-9]|2\d|3[01])\b")
PREFIX_WORDS = {"lock", "rep", "repz", "repnz", "repe", "repne", "notrack", "bnd", "data16", "addr32",
                "cs", "ds", "ss", "es", "fs", "gs"}
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$", re.MULTILINE)
# Every instruction above the baseline shows one of these: VEX and EVEX forms are the mnemonics in v.
CANDIDATE_PATTERN = (r"\t(v[a-z]|(" + "|".join(sorted(NOT_BASELINE, key=len, reverse=True)) +
                     r")\b)|%[yz]mm|%k[0-7]\b|%xmm(1[6-9]|2[0-9]|3[01])\b")
CANDIDATE = re.compile(CANDIDATE_PATTERN)
CANDIDATE_LINE = CANDIDATE_PATTERN.replace("\\t", "\t") + "|>:$"
LEVELS = ("baseline", "avx2", "avx512")


def level_of(raw, text):
    """The least level an instruction needs, by its raw bytes and its disassembly."""
    data = [int(b, 16) for b in raw.split()]
    i = 0
    while i < len(data) and data[i] in LEGACY_PREFIXES:
        i += 1
    first = data[i] if i < len(data) else 0
    words = [w for w in text.split() if w not in PREFIX_WORDS]
    mnemonic = words[0] if words else ""
    # In 64-bit code 0x62 starts only EVEX (AVX-512), and 0xC4 and 0xC5 only VEX.
    if first == 0x62 or AVX512_REGISTER.search(text):
        return 2
    if first in (0xC4, 0xC5) or mnemonic.startswith("v") or "%ymm" in text or mnemonic in NOT_BASELINE:
        return 1
    return 0


def allowed_level(function):
    if "::avx512::" in function:
        return 2
    if "::avx2::" in function:
        return 1
    return 0


def check_object(path):
    """The functions of one object that hold instructions above their level, each with its widest one."""
    # Only the function names and the lines that may need more than the baseline are looked at closely
    # (grep picks them out of the disassembly far faster than Python would).
    dump = subprocess.Popen(["objdump", "-d", "-C", "-w", "--insn-width=16", path], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    picked = subprocess.run(["grep", "-E", CANDIDATE_LINE], stdin=dump.stdout, capture_output=True, text=True,
                            errors="replace")
    dump.stdout.close()
    failure = dump.stderr.read().decode(errors="replace").strip()
    if dump.wait() != 0 or picked.returncode > 1:
        return [(path, "", "objdump failed: " + (failure or picked.stderr.strip()))]
    text = picked.stdout
    starts, names = [], []
    for m in FUNCTION.finditer(text):
        starts.append(m.start())
        names.append(m.group(1))
    widest = {}  # function -> (level, instruction)
    for m in CANDIDATE.finditer(text):
        begin = text.rfind("\n", 0, m.start()) + 1
        end = text.find("\n", m.start())
        parts = text[begin:end if end >= 0 else len(text)].split("\t")
        if len(parts) < 3:
            continue
        at = bisect.bisect_right(starts, begin) - 1
        function = names[at] if at >= 0 else ""
        level = level_of(parts[1], parts[2])
        if level > allowed_level(function) and level > widest.get(function, (0, ""))[0]:
            widest[function] = (level, parts[2].strip())
    return [(path, f, LEVELS[level] + ": " + text) for f, (level, text) in widest.items()]


def objects(build):
    for root, dirs, files in os.walk(build):
        # CMake's own probes of the compiler are not the project's code.
        dirs[:] = [d for d in dirs if not re.fullmatch(r"\d+\.\d+\.\d+", d)]
        if os.sep + "CMakeFiles" not in root + os.sep:
            continue
        for f in files:
            if f.endswith(".o"):
                yield os.path.join(root, f)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: wider_instructions.py <build folder>")
    paths = sorted(objects(sys.argv[1]))
    if not paths:
        sys.exit("no objects under " + sys.argv[1])
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        results = [f for r in pool.map(check_object, paths) for f in r]
    for path, function, what in results:
        print(f"{os.path.relpath(path, sys.argv[1])}: {function}: {what}")
    print(f"{len(paths)} objects looked at, {len(results)} functions with instructions beyond their level")
    sys.exit(1 if results else 0)


if __name__ == "__main__":
    main()
