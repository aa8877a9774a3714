"""The figures of one benchmark run as one table: a column per payload, each timing as median
(min-max) of its runs, and below them the ratios against their targets."""

import statistics


class Samples:
    def __init__(self):
        self.values = {}  # measure -> list of numbers

    def add(self, measure, value):
        self.values.setdefault(measure, []).append(value)

    def median(self, measure):
        values = self.values.get(measure)
        return statistics.median(values) if values else None

    def get(self, measure):
        return self.values.get(measure, [])


def seconds(value):
    if value >= 10:
        return f"{value:.1f} s"
    if value >= 1:
        return f"{value:.2f} s"
    return f"{value * 1000:.0f} ms" if value >= 0.01 else f"{value * 1000:.1f} ms"


def mebibytes(value):
    return f"{value / (1 << 20):.1f} MiB"


def megabytes(value):
    return f"{value / 1e6:.2f} MB" if value < 10e6 else f"{value / 1e6:.1f} MB"


def spread(values, unit):
    if not values:
        return "–"
    middle = statistics.median(values)
    if len(values) == 1 or unit is not seconds:
        return unit(middle)
    return f"{unit(middle)} ({unit(min(values))}–{unit(max(values))})"


# (measure key, label, unit). Keys missing from a payload show as a dash.
ROWS = [
    ("launcher_full", "launcher: full run", seconds),
    ("launcher_until_run_code", "launcher: start until run_code is entered", seconds),
    ("launcher_after_return", "launcher: run_code's return until the end", seconds),
    ("launcher_cleanup_per_file", "launcher: that per file", seconds),
    ("nsis_lzma_full", "NSIS solid LZMA: full run", seconds),
    ("nsis_lzma_until_program", "NSIS solid LZMA: start until its program runs", seconds),
    ("nsis_zlib_full", "NSIS solid zlib: full run", seconds),
    ("trivial", "floor: trivial executable", seconds),
    ("zstd_d", "floor: native zstd -d of the archive stream", seconds),
    ("windows_decode", "the launcher's zstd build decoding it under Wine", seconds),
    ("native_extract", "floor: native extraction (tar -x)", seconds),
    ("windows_write", "floor: Windows-side write of the files", seconds),
    ("shell_delete", "SHFileOperationW delete (the cleanup before)", seconds),
    ("shell_delete_per_file", "that per file", seconds),
    ("plain_delete", "floor: plain recursive delete", seconds),
    ("plain_delete_per_file", "that per file", seconds),
    ("walk_delete", "the launcher's cleanup walk", seconds),
    ("walk_delete_per_file", "that per file", seconds),
    ("reentry", "re-entry start from run_code", seconds),
    ("reentry_trivial", "trivial executable start from run_code", seconds),
    ("program_run", "the program's own run (run_host.exe from an unpacked copy)", seconds),
] + [row for who in ("child", "parent") for row in (
    # Memory while run_code runs, of a stamped packing (bench/win32/stamp.c says what Wine
    # gives for each counter).
    (f"{who}_peak_working_set", f"{who}: peak working set", mebibytes),
    (f"{who}_private_committed", f"{who}: private bytes committed while run_code runs",
     mebibytes),
    (f"{who}_commit", f"{who}: PagefileUsage while run_code runs (Wine: private resident)",
     mebibytes),
)] + [
    ("pack_time", "packing: onefile-pack (default level)", seconds),
    ("makensis_lzma_time", "packing: makensis solid LZMA", seconds),
    ("makensis_zlib_time", "packing: makensis solid zlib", seconds),
    ("zstd19_time", "packing: zstd -19 --long=27 -T0 of a tar", seconds),
    ("pack_size", "size: onefile-pack output", megabytes),
    ("makensis_lzma_size", "size: makensis solid LZMA output", megabytes),
    ("makensis_zlib_size", "size: makensis solid zlib output", megabytes),
    ("zstd19_size", "size: zstd -19 --long=27 of a tar", megabytes),
]


def sum_of(samples, keys):
    """keys: measure keys, or (key, factor) pairs for a term that counts more than once (or
    is taken off); or a function of the samples that gives them."""
    if callable(keys):
        keys = keys(samples)
    terms = [k if isinstance(k, tuple) else (k, 1) for k in keys]
    parts = [samples.median(k) for k, _ in terms]
    if any(p is None for p in parts):
        return None
    return sum(p * factor for p, (_, factor) in zip(parts, terms))


def ratio(samples, key, floor_keys):
    value, floor = samples.median(key), sum_of(samples, floor_keys)
    return None if value is None or not floor else value / floor


START_FLOOR = ["trivial", "zstd_d", "windows_write"]
# What a whole run cannot do without: the parent's and the child's process starts, the
# decoder's own time on the archive stream under Wine, the Windows-side write of the files
# and the plain recursive delete of the tree.
FULL_FLOOR_TERMS = [("trivial", 2), "windows_decode", "windows_write", "plain_delete"]
# Where the application does work of its own (the Lua example runs its script), the floor
# holds that work too: the program's own run without a launcher, less the one process start
# that run holds, which the two starts above already count.
PROGRAM_TERMS = [("program_run", 1), ("trivial", -1)]


def full_floor(samples):
    return FULL_FLOOR_TERMS + (PROGRAM_TERMS if samples.get("program_run") else [])



# The floor of the round before, with the shell delete in it; for comparison only.
SHELL_FLOOR = START_FLOOR + ["shell_delete"]
ALL = ("small", "large", "lua")

# Rows of summed floors, shown with the timings.
FLOOR_ROWS = [
    ("floor: whole run (2 × trivial + decoding under Wine + write + plain delete"
     " + the program's own run beyond one trivial start)", full_floor),
    ("floor: start until run_code (trivial + zstd -d + write)", START_FLOOR),
]


def at_most(value):
    return ("≤", value)


def below(value):
    return ("<", value)


def target(key, floor_keys, bounds):
    """A ratio row: bounds maps a payload to its bound, or to None for a ratio that is only
    reported."""
    return (lambda s: ratio(s, key, floor_keys)), bounds


# (label, (ratio of a payload's samples, bound per payload)).
TARGETS = [
    ("full run ÷ NSIS LZMA full run",
     target("launcher_full", ["nsis_lzma_full"],
            {"small": at_most(0.45), "large": at_most(0.35), "lua": at_most(0.5)})),
    # The Lua application runs its script, in its floor too (the program's own run).
    ("full run ÷ (2 × trivial + decoding under Wine + write + plain delete + program)",
     target("launcher_full", full_floor,
            {"small": at_most(1.2), "large": at_most(1.2), "lua": at_most(1.4)})),
    ("until run_code ÷ (trivial + zstd -d + write)",
     target("launcher_until_run_code", START_FLOOR, {"small": None, "large": at_most(1.2)})),
    ("until run_code ÷ NSIS LZMA full run",
     target("launcher_until_run_code", ["nsis_lzma_full"], {"small": None, "large": at_most(0.25)})),
    ("full run ÷ (trivial + zstd -d + write + SHFileOperationW), the floor before",
     target("launcher_full", SHELL_FLOOR, dict.fromkeys(ALL))),
    ("cleanup walk ÷ plain recursive delete",
     target("walk_delete", ["plain_delete"], dict.fromkeys(ALL))),
    ("cleanup walk ÷ SHFileOperationW delete",
     target("walk_delete", ["shell_delete"], dict.fromkeys(ALL))),
    ("full run ÷ NSIS zlib full run",
     target("launcher_full", ["nsis_zlib_full"], dict.fromkeys(ALL))),
    ("re-entry ÷ trivial start from run_code",
     target("reentry", ["reentry_trivial"], {"small": at_most(1.3), "large": at_most(1.3)})),
    ("packing time ÷ makensis LZMA",
     target("pack_time", ["makensis_lzma_time"], {"small": None, "large": at_most(1.0), "lua": None})),
    ("output size ÷ makensis LZMA",
     target("pack_size", ["makensis_lzma_size"], {"small": None, "large": at_most(1.03), "lua": None})),
    ("output size ÷ zstd -19 of a tar", target("pack_size", ["zstd19_size"], dict.fromkeys(ALL))),
]


def verdict(value, bound):
    if value is None:
        return "–"
    text = f"{value:.2f}×"
    if bound is None:
        return text
    relation, limit = bound
    met = value < limit if relation == "<" else value <= limit
    if f"{value:.2f}" == f"{limit:.2f}":  # a third digit tells which side of the bound
        text = f"{value:.3f}×"
    return f"{text} ({relation} {limit}) {'ok' if met else 'MISSED'}"


# The 64-bit stub's code is larger (8-byte pointers and immediates, unwind data x86-64 needs).
STUB_LIMIT_KIB = {"x86": 150, "x86-64": 170}


def table(payloads, stubs, more_rows=(), more_targets=()):
    """payloads: list of ((payload name, architecture), description, Samples), a column each;
    stubs: (architecture, stub size in bytes) pairs; more_rows and more_targets: rows of a
    part of its own (bench/cache_bench.py). Markdown, one line per row. The targets
    are the payload's, whichever the architecture."""
    columns = [f"{name} ({arch})" for (name, arch), _, _ in payloads]
    lines = ["| measure | " + " | ".join(columns) + " |",
             "|---|" + "---|" * len(columns)]
    lines.append("| payload | " + " | ".join(d for _, d, _ in payloads) + " |")
    for key, label, unit in ROWS + list(more_rows):
        cells = [spread(s.get(key), unit) for _, _, s in payloads]
        if all(c == "–" for c in cells):
            continue
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    for label, keys in FLOOR_ROWS:
        values = [sum_of(s, keys) for _, _, s in payloads]
        if all(v is None for v in values):
            continue
        cells = ["–" if v is None else seconds(v) for v in values]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    for label, (compute, bounds) in TARGETS + list(more_targets):
        cells = [verdict(compute(s), bounds[name]) if name in bounds else ""
                 for (name, _), _, s in payloads]
        if all(c in ("", "–") for c in cells):
            continue
        lines.append(f"| **{label}** | " + " | ".join(cells) + " |")
    for arch, stub_size in stubs:
        limit = STUB_LIMIT_KIB[arch]
        met = stub_size <= limit * 1024
        stub = f"{stub_size / 1024:.1f} KiB (≤ {limit}) {'ok' if met else 'MISSED'}"
        lines.append(f"| **stub size ({arch})** | "
                     + " | ".join([stub] + [""] * (len(columns) - 1)) + " |")
    return "\n".join(lines)
