"""The payload blob under Wine: a good one runs, and each way of being bad ends with its own
line on its own stream and exit code 2.

The golden blobs are made here, byte for byte: a frame of raw blocks needs no compressor, so
these tests judge the launcher's reader independently of the packer's writer. The packer's
own compressed frames are checked beside them.
"""

import random
import struct
import subprocess

import harness
import payload_format
from harness import MESSAGE_DECODE, MESSAGE_HEADER, fixture, payload_blob, zstd_raw_frame

FRAME_HEADER_SIZE = 6  # magic number, frame header descriptor, window descriptor
BLOCK_HEADER_SIZE = 3


def probe_stream() -> bytes:
    return harness.archive_stream([("probe.dll", fixture("probe.dll").read_bytes())])


def block_header(size: int, block_type: int, last: bool) -> bytes:
    return struct.pack("<I", (size << 3) | (block_type << 1) | int(last))[:3]


class Payload(harness.WineTestCase):
    def exe(self, name: str, blob: bytes) -> harness.Path:
        return harness.write_test_exe(self.work / f"{name}.exe", raw_blob=blob)

    def run_each(self, cases, expected_stdout: bytes, expected_code: int = 2,
                 temp_stays_empty: bool = False) -> None:
        """Runs each (name, exe) in a TEMP of its own and compares the whole ending."""
        for name, exe in cases:
            with self.subTest(name):
                temp = self.new_dir(f"temp-{name}")
                self.assertEnding(self.launch(exe, temp=temp), expected_code, expected_stdout)
                if temp_stays_empty:
                    self.assertEqual([], self.left_in_temp(temp))

    def test_a_good_payload_ends_with_0_and_leaves_nothing_behind(self):
        stream = probe_stream()
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll")})
        self.run_each([
            ("raw blocks", self.exe("raw", payload_blob(zstd_raw_frame(stream)))),
            ("packer's frame", harness.write_test_exe(self.work / "frame.exe", archive=stream)),
            ("onefile-pack", harness.pack(app, "probe.dll", self.work / "packed.exe")),
        ], b"", expected_code=0, temp_stays_empty=True)

    def test_a_wrong_magic_byte_is_the_header_error_and_writes_nothing(self):
        frame = zstd_raw_frame(probe_stream())
        cases = []
        for index in range(3):
            magic = bytearray(b"JUQ")
            magic[index] ^= 0x20  # the same letter in the other case
            cases.append((f"byte {index}", self.exe(f"magic{index}",
                                                    payload_blob(frame, bytes(magic)))))
        cases.append(("never packed stub", harness.stub()))
        self.run_each(cases, MESSAGE_HEADER, temp_stays_empty=True)

    def test_a_corrupt_frame_is_the_decoder_error(self):
        stream = probe_stream()
        good = zstd_raw_frame(stream)
        bad_magic = bytes([good[0] ^ 0x01]) + good[1:]
        body = good[FRAME_HEADER_SIZE + BLOCK_HEADER_SIZE:]
        reserved_block = good[:FRAME_HEADER_SIZE] + block_header(64, 3, True) + body[:64]
        garbage_block = good[:FRAME_HEADER_SIZE] + block_header(64, 2, True) + bytes(range(64))
        self.run_each([
            ("frame magic", self.exe("magic", payload_blob(bad_magic))),
            ("reserved block type", self.exe("reserved", payload_blob(reserved_block))),
            ("compressed block of garbage", self.exe("garbage", payload_blob(garbage_block))),
            ("window of 2^28, raw", self.exe("window28",
                                            payload_blob(zstd_raw_frame(stream, window_log=28)))),
            ("window of 2^28, packer's frame",
             harness.write_test_exe(self.work / "window28-packer.exe", archive=stream,
                                    window_log=28)),
        ], MESSAGE_DECODE, temp_stays_empty=True)

    def test_the_largest_accepted_window_decodes(self):
        stream = probe_stream()
        self.run_each([
            ("window of 2^27, raw", self.exe("window27",
                                            payload_blob(zstd_raw_frame(stream, window_log=27)))),
            ("window of 2^27, packer's frame",
             harness.write_test_exe(self.work / "window27-packer.exe", archive=stream,
                                    window_log=27)),
        ], b"", expected_code=0, temp_stays_empty=True)

    def test_the_child_reads_the_first_name_from_blocks_of_any_size(self):
        # The child decodes the frame's first blocks one after another into its output
        # buffer, with no window of its own: a name spread over many small blocks, and a first
        # block of the largest size, are read all the same.
        stream = probe_stream()
        self.run_each([
            (f"raw blocks of {size} bytes",
             self.exe(f"blocks{size}", payload_blob(zstd_raw_frame(stream, block_size=size))))
            for size in (1, 3, 17, 2048, 128 * 1024)
        ], b"", expected_code=0, temp_stays_empty=True)

    def test_a_truncated_frame_is_the_decoder_error(self):
        # The blob keeps its zero bytes and trailer after the cut frame, as the packer writes
        # them, and the decoder reads them as more of the frame. So every cut here leaves
        # more missing than those 11 bytes can stand for; a cut just before the end marker
        # would be completed by two of the zero bytes, and one in a header would make them
        # headers of their own.
        stream = probe_stream()
        frame = zstd_raw_frame(stream)
        content_start = FRAME_HEADER_SIZE + BLOCK_HEADER_SIZE
        name_end = content_start + len("probe.dll\0".encode("utf-16-le"))
        cuts = {
            "in the entry name": content_start + 5,
            "in the entry size": name_end + 3,
            "in the content": name_end + 8 + 1000,
            "in the last block": len(frame) - 100,
        }
        cases = [(name, self.exe(f"cut{index}", payload_blob(frame[:cut])))
                 for index, (name, cut) in enumerate(cuts.items())]
        # A whole frame of an archive stream that lacks its end marker: the decoder takes the
        # zero bytes for the start of a further frame.
        unended = harness.archive_stream([("probe.dll", b"x" * 100)], end_marker=False)
        cases.append(("no end marker", self.exe("unended", payload_blob(zstd_raw_frame(unended)))))
        # The packer's compressed frame, cut in its middle.
        packed = harness.make_blob(stream, self.work / "packed.blob")
        frame = packed[3:-11]
        cases.append(("packer's frame cut in half",
                      self.exe("packed-half", payload_blob(frame[:len(frame) // 2]))))
        # What was written before the cut goes again, with its mark.
        self.run_each(cases, MESSAGE_DECODE, temp_stays_empty=True)

    def test_a_payload_changed_after_packing_never_runs_and_leaves_nothing(self):
        # Incompressible content is stored as it is: a byte changed there still decodes, to
        # other files, and only the frame's checksum tells. The program would print its
        # arguments: the exact ending shows that it never ran, and the empty TEMP that the
        # directory written so far went again, with its mark.
        noise = random.Random(23).randbytes(300 * 1024)
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll"),
                                                   "data/noise.bin": noise})
        image = harness.pack(app, "probe.dll", self.work / "packed.exe").read_bytes()
        offset, length = payload_format.packed_blob(image)
        cases = {"a byte of the stored content": length // 2,
                 "the checksum": length - payload_format.BLOB_TAIL - 2}
        for index, (what, position) in enumerate(cases.items()):
            with self.subTest(what):
                damaged = bytearray(image)
                damaged[offset + position] ^= 0x01
                blob = bytes(damaged[offset:offset + length])
                # zstd itself, told not to look at the checksum, decodes it whole.
                decoded = subprocess.run(["zstd", "-d", "-c", "-q", "--no-check"],
                                         input=payload_format.blob_frame(blob),
                                         capture_output=True)
                self.assertEqual(0, decoded.returncode, decoded.stderr)
                exe = self.work / f"damaged{index}.exe"
                exe.write_bytes(damaged)
                temp = self.new_dir(f"temp-damaged{index}")
                result = self.launch(exe, ["print-args"], temp=temp)
                self.assertEnding(result, 2, MESSAGE_DECODE)
                self.assertEqual([], self.left_in_temp(temp))
