#!/usr/bin/env python3
"""The check of wider instructions on instructions as objdump shows them: the level each needs, whether the
check's first pass picks it out at all, its levels' targets against the header's, and what it says of a
compiler's target clone."""
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import wider_instructions as check  # noqa: E402

# Raw bytes and text as `objdump -d -w` prints them (assembled by gas), and the least level that may hold each.
# The AVX2 level's target asks for AVX2 alone: BMI1, BMI2, FMA and F16C are the AVX-512 level's, and what no
# level's target asks for (LZCNT, MOVBE, AES, VNNI, VBMI, FP16, FMA4, XOP, TBM, AMX ...) is beyond them all.
ROWS = [
    ("66 0f fe d1", "paddd  %xmm1,%xmm2", "baseline"),
    ("f3 0f 6f 07", "movdqu (%rdi),%xmm0", "baseline"),
    ("f3 0f bc c7", "tzcnt  %edi,%eax", "baseline"),
    ("8f 07", "pop    (%rdi)", "baseline"),
    ("c5 ed fe d9", "vpaddd %ymm1,%ymm2,%ymm3", "avx2"),
    ("c5 e9 fe d9", "vpaddd %xmm1,%xmm2,%xmm3", "avx2"),
    ("c5 f5 fe 17", "vpaddd (%rdi),%ymm1,%ymm2", "avx2"),
    ("c4 e2 6d 02 d9", "vphaddd %ymm1,%ymm2,%ymm3", "avx2"),
    ("c5 f8 77", "vzeroupper", "avx2"),
    ("66 0f 38 00 d1", "pshufb %xmm1,%xmm2", "avx2"),
    ("66 0f 38 17 d1", "ptest  %xmm1,%xmm2", "avx2"),
    ("f3 0f b8 c7", "popcnt %edi,%eax", "avx2"),
    ("f2 48 0f 38 f1 07", "crc32q (%rdi),%rax", "avx2"),
    ("c4 e2 49 f7 c7", "shlx   %esi,%edi,%eax", "avx512"),
    ("c4 e2 7a f7 cb", "sarx   %eax,%ebx,%ecx", "avx512"),
    ("c4 e3 7b f0 d8 03", "rorx   $0x3,%eax,%ebx", "avx512"),
    ("c4 e2 c8 f5 c7", "bzhi   %rsi,%rdi,%rax", "avx512"),
    ("c4 e2 c3 f5 c6", "pdep   %rsi,%rdi,%rax", "avx512"),
    ("c4 e2 e3 f6 c8", "mulx   %rax,%rbx,%rcx", "avx512"),
    ("c4 e2 40 f2 c6", "andn   %esi,%edi,%eax", "avx512"),
    ("c4 e2 78 f7 cb", "bextr  %eax,%ebx,%ecx", "avx512"),
    ("c4 e2 6d b8 d9", "vfmadd231ps %ymm1,%ymm2,%ymm3", "avx512"),
    ("c4 e2 79 99 04 86", "vfmadd132ss (%rsi,%rax,4),%xmm0,%xmm0", "avx512"),
    ("c4 e2 7d 13 d1", "vcvtph2ps %xmm1,%ymm2", "avx512"),
    ("c4 e3 7d 1d ca 00", "vcvtps2ph $0x0,%ymm1,%xmm2", "avx512"),
    ("62 f1 6d 48 fe d9", "vpaddd %zmm1,%zmm2,%zmm3", "avx512"),
    ("62 b1 6d 08 fe d9", "vpaddd %xmm17,%xmm2,%xmm3", "avx512"),
    ("62 f1 6d 28 75 c9", "vpcmpeqw %ymm1,%ymm2,%k1", "avx512"),
    ("c5 fb 93 c1", "kmovd  %k1,%eax", "avx512"),
    ("62 f2 6d 48 b8 d9", "vfmadd231ps %zmm1,%zmm2,%zmm3", "avx512"),
    ("62 f1 6d 48 72 c9 03", "vprold $0x3,%zmm1,%zmm2", "avx512"),
    ("62 f2 7d 49 8b ca", "vpcompressd %zmm1,%zmm2{%k1}", "avx512"),
    ("f3 0f bd c7", "lzcnt  %edi,%eax", "beyond every level"),
    ("0f 38 f0 07", "movbe  (%rdi),%eax", "beyond every level"),
    ("66 0f 79 d1", "extrq  %xmm1,%xmm2", "beyond every level"),
    ("66 0f 38 dc d1", "aesenc %xmm1,%xmm2", "beyond every level"),
    ("c4 e2 69 dc d9", "vaesenc %xmm1,%xmm2,%xmm3", "beyond every level"),
    ("c4 e3 6d 44 d9 00", "vpclmullqlqdq %ymm1,%ymm2,%ymm3", "beyond every level"),
    ("c4 e3 ed ce d9 00", "vgf2p8affineqb $0x0,%ymm1,%ymm2,%ymm3", "beyond every level"),
    ("62 f2 6d 48 50 d9", "vpdpbusd %zmm1,%zmm2,%zmm3", "beyond every level"),
    ("c4 e2 6d 50 d9", "{vex} vpdpbusd %ymm1,%ymm2,%ymm3", "beyond every level"),
    ("62 f2 6d 48 8d d9", "vpermb %zmm1,%zmm2,%zmm3", "beyond every level"),
    ("62 f2 7d 48 55 d1", "vpopcntd %zmm1,%zmm2", "beyond every level"),
    ("62 f2 ed 48 b4 d9", "vpmadd52luq %zmm1,%zmm2,%zmm3", "beyond every level"),
    ("62 f5 6c 48 58 d9", "vaddph %zmm1,%zmm2,%zmm3", "beyond every level"),
    ("c4 e3 e1 68 e1 20", "vfmaddps %xmm1,%xmm2,%xmm3,%xmm4", "beyond every level"),
    ("8f e8 60 a2 e2 10", "vpcmov %xmm1,%xmm2,%xmm3,%xmm4", "beyond every level"),
    ("8f e9 78 c1 d1", "vphaddbw %xmm1,%xmm2", "beyond every level"),
    ("8f e9 60 01 c8", "blcfill %eax,%ebx", "beyond every level"),
    ("c4 e2 7b 4b 0c 3e", "tileloadd (%rsi,%rdi,1),%tmm1", "beyond every level"),
]


class Levels(unittest.TestCase):
    def test_each_instruction_needs_the_level_its_set_is_asked_for_by(self):
        for raw, text, level in ROWS:
            with self.subTest(text):
                self.assertEqual(check.level_name(check.level_of(raw, text)), level)

    def test_the_first_pass_picks_out_every_instruction_above_the_baseline(self):
        lines = [f"  {i:x}:\t{raw}\t{text}" for i, (raw, text, _) in enumerate(ROWS)]
        picked = subprocess.run(["grep", "-E", check.CANDIDATE_LINE], input="\n".join(lines) + "\n",
                                capture_output=True, text=True, check=True).stdout.splitlines()
        for line, (_, text, level) in zip(lines, ROWS):
            if level != "baseline":
                with self.subTest(text):
                    self.assertIn(line, picked)
                    self.assertTrue(check.CANDIDATE.search(line))

    def test_the_levels_targets_are_the_headers(self):
        with open(os.path.join(HERE, "..", "..", "platform", "KWVectorLevel.h")) as header:
            defined = dict(re.findall(r'#define KW_TARGET_(\w+) __attribute__\(\(target\("([^"]*)"\)\)\)',
                                      header.read()))
        self.assertEqual({name.lower(): target for name, target in defined.items()}, check.TARGETS)

    def test_a_test_file_that_asks_for_wider_instructions_is_told(self):
        for line, asks in [
            ("#include <immintrin.h>", True),
            ('__attribute__((target("avx2"))) void f();', True),
            ("KW_TARGET_avx512 void Mark();", True),
            ("#pragma GCC target(\"avx2\")", True),
            ("#include <cstring>", False),
            ("EXPECT_EQ(Level(), TVectorLevel::Avx2);", False),
        ]:
            with self.subTest(line):
                self.assertEqual(bool(check.ASKS_WIDER.search(line)), asks)
        self.assertEqual(list(check.tests_asking_wider()), [])


class Clones(unittest.TestCase):
    def test_a_compilers_target_clone_is_told_that_levels_are_chosen_by_namespace(self):
        for function, clone in [
            ("add(int*, int const*, unsigned long) [clone .arch_x86_64_v4]", True),  # gcc
            ("add(int*, int const*, unsigned long) [clone .avx2]", True),
            ("add(int*, int const*, unsigned long) [clone .avx2.1]", True),  # clang
            ("_Z3addPiPKim.arch_x86-64-v4.0", True),
            ("kw::Sum(unsigned char const*) [clone .constprop.0]", False),
            ("kw::(anonymous namespace)::avx2::Sum(unsigned char const*)", False),
            ("kw::Sum(unsigned char const*)", False),
        ]:
            with self.subTest(function):
                said = check.finding(function, 2, "vpaddd %zmm1,%zmm2,%zmm3")
                self.assertTrue(said.startswith("avx512: vpaddd"), said)
                self.assertEqual("chooses levels by namespace" in said and "no target_clones" in said, clone)


if __name__ == "__main__":
    unittest.main()
