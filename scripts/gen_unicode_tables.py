#!/usr/bin/env python3
"""Generate tarnwick-core/src/util/unicode_tables.cc: the code point range tables behind
`is_printable` and `is_grapheme_extend` (tarnwick-core/src/util/unicode.h).

Usage (from anywhere):
    python3 scripts/gen_unicode_tables.py           # rewrite the generated file
    python3 scripts/gen_unicode_tables.py --check   # exit 1 if the file is out of date

The Unicode data comes from this Python's `unicodedata` module; the generated file records the
Unicode version it was built from. Regenerate with a newer Python to move to a newer Unicode.

Printable: a code point is NOT printable when its general category is Cc, Cf, Cs, Co, Cn, Zl, Zp,
or Zs other than U+0020 SPACE. This is the rule of Python's str.isprintable, and the script checks
its own result against str.isprintable for every code point.

Grapheme_Extend: `unicodedata` does not expose binary properties, so the property is derived the
way the Unicode standard defines it (DerivedCoreProperties.txt):
    Grapheme_Extend = General_Category in {Me, Mn} + Other_Grapheme_Extend
Other_Grapheme_Extend is a short contributory list maintained in the standard's PropList.txt; it is
copied below for the Unicode version of `OTHER_GRAPHEME_EXTEND_VERSION`. When `unicodedata` reports
a different Unicode version the script refuses to run until the list has been compared with that
version's PropList.txt and updated.
"""

import argparse
import pathlib
import sys
import unicodedata

# Other_Grapheme_Extend, from PropList.txt of the Unicode version below (inclusive ranges).
OTHER_GRAPHEME_EXTEND_VERSION = "14.0.0"
OTHER_GRAPHEME_EXTEND = [
    (0x09BE, 0x09BE),    # BENGALI VOWEL SIGN AA
    (0x09D7, 0x09D7),    # BENGALI AU LENGTH MARK
    (0x0B3E, 0x0B3E),    # ORIYA VOWEL SIGN AA
    (0x0B57, 0x0B57),    # ORIYA AU LENGTH MARK
    (0x0BBE, 0x0BBE),    # TAMIL VOWEL SIGN AA
    (0x0BD7, 0x0BD7),    # TAMIL AU LENGTH MARK
    (0x0CC2, 0x0CC2),    # KANNADA VOWEL SIGN UU
    (0x0CD5, 0x0CD6),    # KANNADA LENGTH MARK..KANNADA AI LENGTH MARK
    (0x0D3E, 0x0D3E),    # MALAYALAM VOWEL SIGN AA
    (0x0D57, 0x0D57),    # MALAYALAM AU LENGTH MARK
    (0x0DCF, 0x0DCF),    # SINHALA VOWEL SIGN AELA-PILLA
    (0x0DDF, 0x0DDF),    # SINHALA VOWEL SIGN GAYANUKITTA
    (0x1B35, 0x1B35),    # BALINESE VOWEL SIGN TEDUNG
    (0x200C, 0x200C),    # ZERO WIDTH NON-JOINER
    (0x302E, 0x302F),    # HANGUL SINGLE DOT TONE MARK..HANGUL DOUBLE DOT TONE MARK
    (0xFF9E, 0xFF9F),    # HALFWIDTH KATAKANA VOICED SOUND MARK..SEMI-VOICED SOUND MARK
    (0x1133E, 0x1133E),  # GRANTHA VOWEL SIGN AA
    (0x11357, 0x11357),  # GRANTHA AU LENGTH MARK
    (0x114B0, 0x114B0),  # TIRHUTA VOWEL SIGN AA
    (0x114BD, 0x114BD),  # TIRHUTA VOWEL SIGN SHORT O
    (0x115AF, 0x115AF),  # SIDDHAM VOWEL SIGN AA
    (0x11930, 0x11930),  # DIVES AKURU VOWEL SIGN AA
    (0x1D165, 0x1D165),  # MUSICAL SYMBOL COMBINING STEM
    (0x1D16E, 0x1D172),  # MUSICAL SYMBOL COMBINING FLAG-1..FLAG-5
    (0xE0020, 0xE007F),  # TAG SPACE..CANCEL TAG
]

MAX_CODE_POINT = 0x10FFFF
NOT_PRINTABLE_CATEGORIES = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}

REPO = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = REPO / "tarnwick-core" / "src" / "util" / "unicode_tables.cc"


def printable(cp):
    if cp == 0x20:
        return True
    return unicodedata.category(chr(cp)) not in NOT_PRINTABLE_CATEGORIES


def grapheme_extend_set():
    members = {cp for cp in range(MAX_CODE_POINT + 1)
               if unicodedata.category(chr(cp)) in ("Me", "Mn")}
    for first, last in OTHER_GRAPHEME_EXTEND:
        for cp in range(first, last + 1):
            # Every listed code point is assigned and is not already a mark of category Me/Mn;
            # a failure here means the copied list does not belong to this Unicode version.
            cat = unicodedata.category(chr(cp))
            if cat == "Cn" or cat in ("Me", "Mn"):
                sys.exit(f"Other_Grapheme_Extend U+{cp:04X} has category {cat}: list is stale")
            members.add(cp)
    return members


def ranges_of(pred):
    out = []
    start = None
    for cp in range(MAX_CODE_POINT + 2):
        inside = cp <= MAX_CODE_POINT and pred(cp)
        if inside and start is None:
            start = cp
        elif not inside and start is not None:
            out.append((start, cp - 1))
            start = None
    return out


def emit_table(name, ranges):
    lines = [f"constexpr CodePointRange {name}[] = {{"]
    row = []
    for first, last in ranges:
        row.append(f"{{0x{first:X}, 0x{last:X}}},")
        if len(row) == 4:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    return "\n".join(lines)


def generate():
    version = unicodedata.unidata_version
    if version != OTHER_GRAPHEME_EXTEND_VERSION:
        sys.exit(f"unicodedata is Unicode {version}, but the Other_Grapheme_Extend list is from "
                 f"{OTHER_GRAPHEME_EXTEND_VERSION}: update the list from that version's PropList.txt")

    for cp in range(MAX_CODE_POINT + 1):
        if printable(cp) != chr(cp).isprintable():
            sys.exit(f"printable rule disagrees with str.isprintable at U+{cp:04X}")

    extend = grapheme_extend_set()
    printable_ranges = ranges_of(printable)
    extend_ranges = ranges_of(lambda cp: cp in extend)

    return f"""\
// GENERATED FILE, do not edit. Unicode {version}.
// Regenerate with: python3 scripts/gen_unicode_tables.py
// (the script documents where each property comes from and how it is derived).
#include "util/unicode_tables.h"

// clang-format off: the generator lays the tables out, four ranges a line.

namespace tarnwick::unicode_tables {{
namespace {{

// Code points that are printable (every general category except Cc, Cf, Cs, Co, Cn, Zl, Zp and
// Zs, with U+0020 SPACE printable): {len(printable_ranges)} ranges.
{emit_table("kPrintable", printable_ranges)}

// Grapheme_Extend (general category Me or Mn, plus Other_Grapheme_Extend):
// {len(extend_ranges)} ranges.
{emit_table("kGraphemeExtend", extend_ranges)}

}}  // namespace

std::span<const CodePointRange> printable() {{ return kPrintable; }}
std::span<const CodePointRange> grapheme_extend() {{ return kGraphemeExtend; }}

}}  // namespace tarnwick::unicode_tables
// clang-format on
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="report whether the generated file is up to date instead of writing")
    args = parser.parse_args()
    text = generate()
    if args.check:
        current = OUTPUT.read_text() if OUTPUT.exists() else ""
        if current != text:
            print(f"{OUTPUT} is out of date; run scripts/gen_unicode_tables.py", file=sys.stderr)
            return 1
        return 0
    OUTPUT.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
