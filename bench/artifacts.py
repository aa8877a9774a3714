"""What the floors run on, taken from the packed executable itself so that they see exactly
the bytes the launcher sees: the Zstandard frame of its payload blob, and the archive stream
that frame decompresses to."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "format"))

from payload_format import BLOB_MAGIC, archive_entries, blob_frame, packed_blob  # noqa: E402,F401


def payload_frame(exe_path):
    """The payload's Zstandard frame: the blob that the stub's locator record names, without
    its magic, zero bytes and trailer."""
    image = open(exe_path, "rb").read()
    try:
        start, length = packed_blob(image)
    except ValueError as error:
        raise ValueError(f"{exe_path}: {error}") from None
    blob = image[start:start + length]
    if blob[:3] != BLOB_MAGIC:
        raise ValueError(f"{exe_path}: the locator names no payload blob")
    return blob_frame(blob)
