#!/usr/bin/env python3
"""Finds instructions beyond the x86-64 baseline in the objects a build compiled from this tree, but for the test
programs' own.

Code for wider vector sets runs only where the processor was asked first: it lives in functions of a level's
namespace (`avx2::`, `avx512::`, see platform/KWVectorLevel.h) that a dispatcher picks at run time, and holds
only what that level's target attribute lets the compiler use. Any other wider instruction would stop the
program on a processor without it (SIGILL), whatever processor built it. The project chooses levels by
namespace alone and uses no target_clones: a compiler's clone (gcc's `.arch_x86_64_v4` or `.avx2`, clang's
`.avx2.1`) is refused too, even behind a correct resolver.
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
LEVELS = ("baseline", "avx2", "avx512")
BEYOND = len(LEVELS)  # an instruction no level's target asks the processor for
# The target attribute of each level above the baseline (platform/KWVectorLevel.h); the tables below hold what
# each lets the compiler use, and the check's own test holds them to the header.
TARGETS = {
    "avx2": "avx2",
    "avx512": "avx2,bmi,bmi2,fma,avx512f,avx512bw,avx512cd,avx512dq,avx512vl",
}
# target("avx2") brings SSE3 to SSE4.2 with POPCNT and CRC32 besides AVX and AVX2 (both compilers): these
# carry no VEX prefix.
AVX2_WORDS = set("""
addsubpd addsubps haddpd haddps hsubpd hsubps lddqu movddup movshdup movsldup fisttp fisttps fisttpl fisttpll
pabsb pabsw pabsd palignr phaddw phaddd phaddsw phsubw phsubd phsubsw pmaddubsw pmulhrsw pshufb psignb psignw
psignd blendpd blendps blendvpd blendvps dppd dpps extractps insertps movntdqa mpsadbw packusdw pblendvb pblendw
pcmpeqq pextrb pextrd pextrq phminposuw pinsrb pinsrd pinsrq pmaxsb pmaxsd pmaxud pmaxuw pminsb pminsd pminud
pminuw pmovsxbw pmovsxbd pmovsxbq pmovsxwd pmovsxwq pmovsxdq pmovzxbw pmovzxbd pmovzxbq pmovzxwd pmovzxwq
pmovzxdq pmuldq pmulld ptest roundpd roundps roundsd roundss pcmpestri pcmpestrm pcmpistri pcmpistrm pcmpgtq
crc32 crc32b crc32w crc32l crc32q popcnt popcntw popcntl popcntq
""".split())
# The AVX-512 level's target adds BMI1 and BMI2 (VEX-encoded, on general registers), FMA and AVX-512 F, BW,
# CD, DQ, VL; clang's avx512f brings F16C with it. FMA3's names carry their operand order (132, 213, 231).
# (tzcnt is left out: compilers emit it as `rep bsf` for any processor, where it runs as bsf.)
AVX512_WORDS = set("andn bextr blsi blsmsk blsr bzhi mulx pdep pext rorx sarx shlx shrx vcvtph2ps vcvtps2ph"
                   .split())
FMA3 = re.compile(r"vfn?m(add|sub)(sub|add)?(132|213|231)[ps][sd]$")
# No level asks for these: SSE4a, LZCNT (on an older processor `lzcnt` runs as bsr), MOVBE, ADX, AES,
# PCLMULQDQ, SHA, GFNI, RDRAND, RDSEED, TBM and AMX.
BEYOND_WORDS = set("""
extrq insertq movntsd movntss lzcnt lzcntw lzcntl lzcntq movbe movbew movbel movbeq adcx adox
aesenc aesenclast aesdec aesdeclast aesimc aeskeygenassist pclmulqdq pclmullqlqdq pclmulhqlqdq pclmullqhqdq
pclmulhqhqdq sha1rnds4 sha1nexte sha1msg1 sha1msg2 sha256rnds2 sha256msg1 sha256msg2 gf2p8affineqb
gf2p8affineinvqb gf2p8mulb rdrand rdseed blcfill blci blcic blcmsk blcs blsfill blsic t1mskc tzmsk
ldtilecfg sttilecfg tileloadd tileloaddt1 tilestored tilerelease tilezero tdpbssd tdpbsud tdpbusd tdpbuud
tdpbf16ps tdpfp16ps
""".split())
# Nor these vector sets, VEX or EVEX: VAES, VPCLMULQDQ, GFNI, VNNI, IFMA, BF16, AVX-NE-CONVERT, VBMI, VBMI2,
# BITALG, VPOPCNTDQ, VP2INTERSECT, the Xeon Phi sets, FMA4 (its names carry no operand order) and FP16 (its
# names end in ph or sh, or convert from them; F16C's two conversions are the AVX-512 level's).
BEYOND_VECTOR = re.compile(r"""v(
    aes\w* | pclmul\w* | gf2p8\w* | pdp[bw]\w* | pmadd52\w* | cvtne\w* | bcstne\w* | dpbf16ps
  | permb | permi2b | permt2b | pmultishiftqb | pcompress[bw] | pexpand[bw] | psh[lr]d\w*
  | popcnt[bwdq] | pshufbitqmb | p2intersect\w*
  | exp2\w* | rcp28\w* | rsqrt28\w* | gatherpf\w* | scatterpf\w* | 4f\w* | p4dp\w*
  | fn?m(add|sub)(sub|add)?[ps][sd]
  | (?!cvtps2ph$)\w*[ps]hx? | (?!cvtph2ps$)cvtt?[ps]h2\w* | movw
)$""", re.VERBOSE)
AVX512_REGISTER = re.compile(r"%zmm\d+|%k[0-7]\b|%[xy]mm(?:1[6-9]|2\d|3[01])\b")
PREFIX_WORDS = {"lock", "rep", "repz", "repnz", "repe", "repne", "notrack", "bnd", "data16", "addr32",
                "cs", "ds", "ss", "es", "fs", "gs"}
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$", re.MULTILINE)
# Every instruction above the baseline shows one of these: VEX, EVEX and XOP forms are the mnemonics in v
# (objdump writes `{vex}` before a VEX form that has an EVEX one of the same name).
CANDIDATE_PATTERN = (r"\t(\{[a-z0-9]+\} )?(v[a-z]|(" +
                     "|".join(sorted(AVX2_WORDS | AVX512_WORDS | BEYOND_WORDS, key=len, reverse=True)) +
                     r")\b)|%[yz]mm|%k[0-7]\b|%xmm(1[6-9]|2[0-9]|3[01])\b")
CANDIDATE = re.compile(CANDIDATE_PATTERN)
CANDIDATE_LINE = CANDIDATE_PATTERN.replace("\\t", "\t") + "|>:$"
# A compiler's clone for a target, by the name gcc or clang gives it; the default clone and the resolver
# hold no wider instruction.
TARGET_CLONE = re.compile(r"(\[clone \.|\.)(arch_[\w-]+|(avx|sse|fma|bmi|f16c|popcnt|lzcnt|movbe)[\w-]*)"
                          r"(\.\d+)?(\]|$)")


def level_of(raw, text):
    """The least level an instruction needs, by its raw bytes and its disassembly; BEYOND when none has it."""
    data = [int(b, 16) for b in raw.split()]
    i = 0
    while i < len(data) and data[i] in LEGACY_PREFIXES:
        i += 1
    first = data[i] if i < len(data) else 0
    words = [w for w in text.split() if w not in PREFIX_WORDS and not (w.startswith("{") and w.endswith("}"))]
    mnemonic = words[0] if words else ""
    # In 64-bit code 0x62 starts only EVEX (AVX-512), 0xC4 and 0xC5 only VEX, and 0x8F, but for pop, XOP.
    if mnemonic in BEYOND_WORDS or BEYOND_VECTOR.match(mnemonic) or (first == 0x8F and
                                                                      not mnemonic.startswith("pop")):
        return BEYOND
    if first == 0x62 or AVX512_REGISTER.search(text) or mnemonic in AVX512_WORDS or FMA3.match(mnemonic):
        return 2
    if first in (0xC4, 0xC5) or mnemonic.startswith("v") or "%ymm" in text or mnemonic in AVX2_WORDS:
        return 1
    return 0


def level_name(level):
    return LEVELS[level] if level < BEYOND else "beyond every level"


def finding(function, level, instruction):
    """What is said of a function holding an instruction beyond its level."""
    said = level_name(level) + ": " + instruction
    if TARGET_CLONE.search(function):
        said += (" (a compiler's target clone: this project chooses levels by namespace, avx2:: and avx512::, "
                 "and uses no target_clones)")
    return said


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
    return [(path, f, finding(f, level, text)) for f, (level, text) in widest.items()]


# What a source file would write to ask for instructions beyond the baseline.
ASKS_WIDER = re.compile(r"KW_TARGET_|immintrin\.h|x86intrin\.h|target\(\"|pragma GCC target|pragma clang attribute")


def tests_asking_wider():
    """The test programs' own sources that ask for wider instructions: their objects are not looked at below."""
    tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
    for root, _, files in os.walk(tests):
        for f in files:
            if f.endswith((".cpp", ".h")):
                path = os.path.join(root, f)
                with open(path, encoding="utf-8", errors="replace") as source:
                    if ASKS_WIDER.search(source.read()):
                        yield os.path.normpath(path)


def objects(build):
    for root, dirs, files in os.walk(build):
        # CMake's own probes of the compiler are not the project's code. The test programs' own objects are left
        # out, as long as no test file asks for a level's target (main checks): GNU objdump took minutes on each.
        dirs[:] = [d for d in dirs if not re.fullmatch(r"\d+\.\d+\.\d+|test_.*\.dir", d)]
        if os.sep + "CMakeFiles" not in root + os.sep:
            continue
        for f in files:
            if f.endswith(".o"):
                yield os.path.join(root, f)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: wider_instructions.py <build folder>")
    asking = sorted(tests_asking_wider())
    for path in asking:
        print(f"{path}: a test's own code asks for wider instructions, and this check leaves test objects out")
    if asking:
        sys.exit(1)
    paths = sorted(objects(sys.argv[1]))
    if not paths:
        sys.exit("no objects under " + sys.argv[1])
    # One objdump a processor this run may use, not one a processor of the machine.
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        results = [f for r in pool.map(check_object, paths) for f in r]
    for path, function, what in results:
        print(f"{os.path.relpath(path, sys.argv[1])}: {function}: {what}")
    print(f"{len(paths)} objects looked at, {len(results)} functions with instructions beyond their level")
    sys.exit(1 if results else 0)


if __name__ == "__main__":
    main()
