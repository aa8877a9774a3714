"""A seeded generator of application directories that look, to a packer and an extractor,
like a packaged interpreter application: many small source files, a few large DLLs, a tree
of package directories, and some data that does not compress.

The same profile and seed give the same files, byte for byte, on every machine. Every file
draws from a random generator of its own (seeded by the payload seed and the file's index), so
the files can be written in parallel.

By bytes, a payload holds about 28 % source-like text (about 5x smaller under zstd), 58 %
DLL-like binaries (about 2.4x) and 14 % incompressible data. The program DLL is not made here:
the caller copies it in and packs it first.
"""

import math
import os
import random
import zlib
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass

KIB = 1024
MIB = 1024 * 1024

TEXT, DLL, DATA = "text", "dll", "data"
SHARES = {TEXT: 0.28, DLL: 0.58, DATA: 0.14}


@dataclass(frozen=True)
class Profile:
    files: int
    directories: int
    total_bytes: int
    small_files: int  # under 4 KiB
    big_files: int  # over 1 MiB
    max_depth: int


PROFILES = {
    "small": Profile(files=300, directories=15, total_bytes=15 * 1000 * 1000, small_files=120,
                     big_files=2, max_depth=4),
    "large": Profile(files=3000, directories=150, total_bytes=150 * 1000 * 1000,
                     small_files=1200, big_files=16, max_depth=6),
}


@dataclass
class FileSpec:
    index: int
    path: str  # relative, '/' separated
    size: int
    kind: str


# ---- sizes and kinds ---------------------------------------------------------------------


def log_uniform(rng, low, high):
    return int(math.exp(rng.uniform(math.log(low), math.log(high))))


def draw_sizes(profile, rng):
    """Sizes in three classes (under 4 KiB, 4 KiB to 1 MiB, over 1 MiB); the middle class's
    median is searched so that the total comes out at the profile's."""
    small = [log_uniform(rng, 60, 4 * KIB - 1) for _ in range(profile.small_files)]
    big = [log_uniform(rng, int(1.1 * MIB), 9 * MIB) for _ in range(profile.big_files)]
    middle_count = profile.files - len(small) - len(big)
    normals = [rng.gauss(0.0, 1.3) for _ in range(middle_count)]
    want = profile.total_bytes - sum(small) - sum(big)

    def middle(median):
        return [min(max(int(median * math.exp(z)), 4 * KIB), MIB - 1) for z in normals]

    low, high = 4.0 * KIB, 1.0 * MIB
    for _ in range(60):
        median = math.sqrt(low * high)
        if sum(middle(median)) < want:
            low = median
        else:
            high = median
    return small, middle(math.sqrt(low * high)), big


def assign_kinds(small, middle, big, rng):
    """Kinds by size class as such applications have them (small files are mostly source,
    the big ones DLLs), then the middle class filled largest first towards the byte shares.
    Source files stay below 256 KiB, DLLs above 8 KiB."""
    total = sum(small) + sum(middle) + sum(big)
    want = {kind: share * total for kind, share in SHARES.items()}
    have = {TEXT: 0, DLL: 0, DATA: 0}
    kinds = []
    for size in small:
        kind = TEXT if rng.random() < 0.88 else DATA
        kinds.append((size, kind))
        have[kind] += size
    for i, size in enumerate(big):
        kind = DATA if i == 1 else DLL  # one large archive of data, the rest DLLs
        kinds.append((size, kind))
        have[kind] += size
    for size in sorted(middle, reverse=True):
        allowed = [DATA]
        if size < 256 * KIB:
            allowed.append(TEXT)
        if size > 8 * KIB:
            allowed.append(DLL)
        kind = max(allowed, key=lambda k: (want[k] - have[k]) / want[k])
        kinds.append((size, kind))
        have[kind] += size
    rng.shuffle(kinds)
    return kinds


# ---- the directory tree --------------------------------------------------------------------

SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "pe", "da", "gi", "ho", "ju",
             "be", "zo", "ar", "en", "is", "or", "um", "tal", "ser", "com", "pro", "lex",
             "dat", "net", "core", "util", "io", "log", "base", "win", "lib", "ext"]


def word(rng, parts=None):
    return "".join(rng.choice(SYLLABLES) for _ in range(parts or rng.randint(2, 3)))


def make_directories(profile, rng):
    """Directory paths ('' is the root), a chain to the full depth first, then the rest below
    directories picked at random, shallow ones more often."""
    directories = [""]
    parent = ""
    for _ in range(profile.max_depth):
        parent = f"{parent}/{word(rng)}".lstrip("/")
        directories.append(parent)
    while len(directories) < profile.directories + 1:
        parent = rng.choice(directories)
        depth = parent.count("/") + 1 if parent else 0
        if depth >= profile.max_depth or rng.random() < depth * 0.15:
            continue
        child = f"{parent}/{word(rng)}".lstrip("/")
        if child not in directories:
            directories.append(child)
    return directories


EXTENSIONS = {
    TEXT: [".py"] * 7 + [".txt", ".json", ".cfg"],
    DLL: [".pyd"] * 3 + [".dll"],
    DATA: [".dat", ".zip", ".png", ".bin"],
}


def plan(profile_name, seed):
    """Every file of the payload: path, size and kind, in a fixed order."""
    profile = PROFILES[profile_name]
    rng = random.Random(f"{profile_name}:{seed}:plan")
    small, middle, big = draw_sizes(profile, rng)
    kinds = assign_kinds(small, middle, big, rng)
    directories = make_directories(profile, rng)
    used = set()
    files = []
    for index, (size, kind) in enumerate(kinds):
        # Large DLLs sit at the top, as an interpreter's own DLLs do; the rest anywhere.
        directory = "" if kind == DLL and size > MIB else rng.choice(directories)
        while True:
            name = word(rng) + rng.choice(EXTENSIONS[kind])
            path = f"{directory}/{name}".lstrip("/")
            if path not in used and path not in directories:
                break
        used.add(path)
        files.append(FileSpec(index, path, size, kind))
    return files


# ---- contents --------------------------------------------------------------------------------

IDENTIFIER_COUNT = 4000
KEYWORDS = ["self", "None", "True", "False", "return", "if", "for", "in", "not", "and", "is"]


def identifiers(rng):
    names = set()
    while len(names) < IDENTIFIER_COUNT:
        parts = [word(rng, rng.randint(1, 2)) for _ in range(rng.randint(1, 3))]
        names.add("_".join(parts))
    names = sorted(names)
    rng.shuffle(names)
    return names


def source_text(rng, size, names):
    """Python-like source: imports, classes, functions, calls, comments and docstrings, with
    identifiers drawn from a Zipf-like distribution as real code uses them."""
    weights = [1.0 / (i + 3) ** 1.35 for i in range(len(names))]

    def pick(k):
        return rng.choices(names, weights, k=k)

    out = []
    length = 0
    indent = ""
    while length < size:
        r = rng.random()
        a, b, c, d = pick(4)
        if r < 0.04:
            line = f"import {a}" if rng.random() < 0.5 else f"from {a}.{b} import {c}, {d}"
            indent = ""
        elif r < 0.08:
            line = f"\nclass {a.title().replace('_', '')}({b.title().replace('_', '')}):"
            indent = "    "
        elif r < 0.18:
            line = f"\n{indent}def {a}(self, {b}, {c}={rng.randint(0, 99)}):"
            body = indent + "    "
            words = " ".join(pick(rng.randint(3, 9)))
            line += f'\n{body}"""{words.capitalize()}."""'
            out.append(line)
            length += len(line) + 1
            indent = body
            continue
        elif r < 0.30:
            line = f"{indent}if {a} is not None and {b}.{c} > {rng.randint(0, 999)}:"
            out.append(line)
            length += len(line) + 1
            line = f"{indent}    {d} = {a}.{b}({c})"
        elif r < 0.40:
            line = f"{indent}for {a} in {b}.{c}():"
            out.append(line)
            length += len(line) + 1
            line = f"{indent}    {d}.append({a})"
        elif r < 0.52:
            line = f"{indent}# " + " ".join(pick(rng.randint(4, 11)))
        elif r < 0.62:
            line = f"{indent}return {a}({b}, {c}=self.{d})"
            if len(indent) > 4:
                indent = indent[:-4]
        elif r < 0.70:
            line = f'{indent}{a} = "{b} {c} %s" % ({d},)'
        else:
            line = f"{indent}self.{a} = {b}.{c}({d}, {rng.randint(0, 4095)})"
        out.append(line)
        length += len(line) + 1
    return ("\n".join(out) + "\n").encode()[:size]


# Byte frequencies of compiled x86 code, roughly: the opcode and ModRM bytes that compilers
# emit most (mov, push, call, lea, cmp, jcc, 0x00 and 0xFF in displacements) dominate.
CODE_BYTES = bytes([0x00] * 18 + [0xFF] * 8 + [0x8B] * 8 + [0x89] * 5 + [0x45] * 5
                   + [0x24] * 4 + [0xE8] * 4 + [0x83] * 4 + [0x85] * 2 + [0xC0] * 3 + [0x74] * 2
                   + [0x75] * 2 + [0x5D] * 2 + [0xC3] * 2 + [0x50] * 2 + [0x55] * 2 + [0xEC] * 2
                   + [0x01] * 3 + [0x04] * 3 + [0x08] * 3 + [0x10] * 2 + [0x0F] * 3
                   + [0x4D] * 2 + [0x6A] * 2 + [0x8D] * 3 + [0x44] * 2 + [0xCC] * 2
                   + list(range(256)) * 1)
REPEAT_SHARE = 0.62
CODE_TABLE = bytes(CODE_BYTES[(i * len(CODE_BYTES)) // 256] for i in range(256))


def code_section(rng, size):
    """Skewed literals with repeats of earlier pieces of the same section, the way compiled
    functions repeat their prologues, epilogues and call sequences."""
    code = bytearray(rng.randbytes(64).translate(CODE_TABLE))
    while len(code) < size:
        if rng.random() < REPEAT_SHARE:
            start = rng.randrange(max(0, len(code) - 32 * KIB), len(code) - 48)
            code += code[start:start + rng.randint(4, 48)]
        else:
            code += rng.randbytes(rng.randint(3, 40)).translate(CODE_TABLE)
    return bytes(code[:size])


def read_only_section(rng, size, names):
    """Import names, messages and tables of addresses, as .rdata holds them."""
    parts = []
    length = 0
    base = rng.randrange(0x10000000, 0x70000000, 0x10000)
    while length < size:
        if rng.random() < 0.5:
            piece = b"\0".join(n.encode() for n in rng.choices(names, k=8)) + b"\0\0"
        else:
            address = base + rng.randrange(0, 0x100000)
            count = rng.randint(4, 32)
            piece = b"".join((address + 4 * i * rng.randint(1, 9)).to_bytes(4, "little")
                             for i in range(count))
        parts.append(piece)
        length += len(piece)
    return b"".join(parts)[:size]


PE_HEADER = (b"MZ\x90\0\x03\0\0\0\x04\0\0\0\xff\xff\0\0\xb8" + b"\0" * 43 + b"\x80\0\0\0"
             + b"\x0e\x1f\xba\x0e\0\xb4\x09\xcd\x21\xb8\x01\x4c\xcd\x21"
             + b"This program cannot be run in DOS mode.\r\r\n$" + b"\0" * 18
             + b"PE\0\0\x4c\x01\x04\0" + b"\0" * 12 + b"\xe0\0\x02\x21\x0b\x01")


def dll_binary(rng, size, names):
    """A header, code, read-only data, zero-filled data and padding, in the proportions of
    the DLLs an interpreter application carries."""
    header = PE_HEADER + b"\0" * (1024 - len(PE_HEADER))
    body = size - len(header)
    code = code_section(rng, int(body * 0.62))
    rdata = read_only_section(rng, int(body * 0.24), names)
    zeros = bytes(int(body * 0.09))
    rest = size - len(header) - len(code) - len(rdata) - len(zeros)
    tail = rng.randbytes(max(rest, 0))  # resources: icons and compressed bits
    return (header + code + rdata + zeros + tail)[:size]


def file_content(seed, spec, names):
    rng = random.Random(f"{seed}:{spec.index}")
    if spec.kind == TEXT:
        return source_text(rng, spec.size, names)
    if spec.kind == DLL:
        return dll_binary(rng, spec.size, names)
    return rng.randbytes(spec.size)


def _write_one(job):
    root, seed, spec, names = job
    path = os.path.join(root, spec.path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    content = file_content(seed, spec, names)
    assert len(content) == spec.size
    with open(path, "wb") as out:
        out.write(content)
    return zlib.crc32(content)


def generate(profile_name, seed, root, jobs=None):
    """Writes the payload's files below root (which must not exist yet) and returns the plan.
    """
    files = plan(profile_name, seed)
    names = identifiers(random.Random(f"{profile_name}:{seed}:names"))
    os.makedirs(root)
    work = [(root, seed, spec, names) for spec in files]
    with ProcessPoolExecutor(max_workers=jobs) as pool:
        list(pool.map(_write_one, work, chunksize=8))
    return files


def describe(files):
    """The figures by which the payload resembles its model."""
    total = sum(f.size for f in files)
    directories = {os.path.dirname(f.path) for f in files}
    every_directory = set()
    for d in directories:
        while d:
            every_directory.add(d)
            d = os.path.dirname(d)
    shares = {k: sum(f.size for f in files if f.kind == k) / total for k in SHARES}
    return {
        "files": len(files),
        "directories": len(every_directory),
        "bytes": total,
        "under_4k": sum(1 for f in files if f.size < 4 * KIB),
        "over_1m": sum(1 for f in files if f.size > MIB),
        "max_depth": max((d.count("/") + 1 for d in every_directory), default=0),
        "shares": shares,
    }


def deviations(profile_name, description):
    """Where a generated payload strays from its profile: a changed generator that no longer
    makes what the benchmark's figures claim to measure."""
    p = PROFILES[profile_name]
    d = description
    problems = []
    for what, have, want in (("files", d["files"], p.files),
                             ("files under 4 KiB", d["under_4k"], p.small_files),
                             ("files over 1 MiB", d["over_1m"], p.big_files),
                             ("deepest directory", d["max_depth"], p.max_depth)):
        if have != want:
            problems.append(f"{what}: {have}, not {want}")
    if abs(d["directories"] - p.directories) > p.directories // 10:
        problems.append(f"directories: {d['directories']}, not about {p.directories}")
    if abs(d["bytes"] - p.total_bytes) > p.total_bytes // 100:
        problems.append(f"bytes: {d['bytes']}, not about {p.total_bytes}")
    for kind, share in SHARES.items():
        if abs(d["shares"][kind] - share) > 0.02:
            problems.append(f"{kind} share: {d['shares'][kind]:.3f}, not about {share}")
    return problems
