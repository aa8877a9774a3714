"""A Wine prefix of the benchmark's own with a server kept warm, and timed runs in it.

Wine takes TEMP from the Windows environment, so the prefix's user environment points TEMP
and TMP at a directory of the benchmark's: every contender unpacks to the same disk, and a
directory left behind is easy to see.
"""

import os
import struct
import subprocess
import time

FILETIME_UNIX_EPOCH = 116444736000000000  # 100 ns ticks from 1601 to 1970


def filetime_to_unix_ns(ticks):
    return (ticks - FILETIME_UNIX_EPOCH) * 100


# Debian's `wine` is the 32-bit loader, which hands a 64-bit program on through start.exe,
# a process start more (about 65 ms here); a 64-bit program starts with the 64-bit loader.
WINE_64BIT_LOADER = "/usr/lib/wine/wine64"
MACHINE_AMD64 = 0x8664


def loader_for(program):
    """The Wine loader of a program file's architecture; `wine` for anything else."""
    try:
        with open(program, "rb") as image:
            head = image.read(4096)
        pe = struct.unpack_from("<I", head, 0x3C)[0]
        machine = struct.unpack_from("<H", head, pe + 4)[0]
    except (OSError, struct.error):
        return "wine"
    if machine == MACHINE_AMD64 and os.path.exists(WINE_64BIT_LOADER):
        return WINE_64BIT_LOADER
    return "wine"


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    def __init__(self, prefix, temp_dir, wine_arch="win32"):
        self.prefix = os.path.abspath(prefix)
        self.temp_dir = os.path.abspath(temp_dir)
        # Where every Windows program starts: never the repository, since Wine 8's shell
        # delete of a tree holding a path past MAX_PATH empties the current directory.
        self.work_dir = os.path.join(os.path.dirname(self.temp_dir), "cwd")
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": self.prefix,
            # A new prefix is 64-bit unless told where 64-bit Wine is installed: the 32-bit
            # launcher runs in a 32-bit prefix, as it always did, the 64-bit one in its own.
            "WINEARCH": wine_arch,
            "WINEDEBUG": "-all",
            # No Mono or Gecko prompts, no debugger on a crash.
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winedbg.exe=d",
        })

    def version(self):
        return subprocess.run(["wine", "--version"], capture_output=True, text=True,
                              env=self.env).stdout.strip()

    def prepare(self):
        """Creates the prefix once, starts a persistent server of its own and points TEMP at
        temp_dir (again on every start: it costs a tenth of a second with a warm server)."""
        os.makedirs(self.temp_dir, exist_ok=True)
        os.makedirs(self.work_dir, exist_ok=True)
        if not os.path.exists(os.path.join(self.prefix, "system.reg")):
            subprocess.run(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        self.stop()  # a server left by an earlier run would not be persistent
        subprocess.run(["wineserver", "-p"], env=self.env, check=True)
        for name in ("TEMP", "TMP"):
            self.run([], "reg", "add", r"HKCU\Environment", "/v", name, "/t", "REG_EXPAND_SZ",
                     "/d", windows_path(self.temp_dir), "/f")

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, stderr=subprocess.DEVNULL)

    def run(self, extra_env, program, *args, capture=False):
        """Runs a Windows program to its end. Returns (start, end) on the host's real-time
        clock in ns, the exit code and, with capture, the standard output."""
        env = self.env if not extra_env else {**self.env, **dict(extra_env)}
        start = time.time_ns()
        done = subprocess.run([loader_for(program), program, *args], env=env, cwd=self.work_dir,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        end = time.time_ns()
        return start, end, done.returncode, done.stdout.decode() if capture else None
