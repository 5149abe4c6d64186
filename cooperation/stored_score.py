"""A run's Score.csv as a sweep keeps it: as the program wrote it, or compressed (Score.csv.gz,
where the sweep was asked to), and read back as the same bytes either way, never more of them
than such a file holds."""

import errno
import gzip
import io
import os
import zlib

from .files import TooLarge, bounded, open_regular, write_whole
from .program import SCORE_FILE


COMPRESSED_SCORE = SCORE_FILE + ".gz"
SCORE_NAMES = (SCORE_FILE, COMPRESSED_SCORE)  # the names a run's records may be kept under


def open_run_score(folder, largest):
    """The run's records as the program wrote them, open for reading in binary: its Score.csv,
    else its Score.csv.gz read back whole. Raises FileNotFoundError where it has neither,
    TooLarge where they hold more than largest bytes, and OSError where they cannot be read (a
    compressed file that is cut off or is none among them)."""
    try:
        source = open_regular(os.path.join(folder, SCORE_FILE))
    except FileNotFoundError:
        source = None
    if source is not None:
        try:
            return bounded(source, largest)
        except BaseException:
            source.close()
            raise
    with open_regular(os.path.join(folder, COMPRESSED_SCORE)) as source:
        return io.BytesIO(gunzipped(source, largest))


def gunzipped(source, largest):
    """What the gzip stream in source holds (its members one after the other, as gzip and zcat
    read them), at most largest bytes of it: TooLarge beyond, so that a small file that unpacks to
    an endless one is never unpacked whole."""
    unpacker, content, pending = zlib.decompressobj(wbits=16 + zlib.MAX_WBITS), bytearray(), b""
    try:
        while True:
            block = pending or source.read(1 << 16)
            pending = b""
            if not block:
                break
            content += unpacker.decompress(block, largest + 1 - len(content))
            if len(content) > largest or unpacker.unconsumed_tail:
                raise TooLarge(errno.EFBIG, f"more than the {largest} bytes that such a file can hold, unpacked")
            if unpacker.eof:  # the next member, if any, begins with what is left
                pending = unpacker.unused_data
                unpacker = zlib.decompressobj(wbits=16 + zlib.MAX_WBITS)
                if not pending:
                    pending = source.read(1 << 16)
                    if not pending:
                        return bytes(content)
    except zlib.error as error:
        raise OSError(errno.EINVAL, f"{COMPRESSED_SCORE} is no gzip file ({error})") from None
    raise OSError(errno.EINVAL, f"{COMPRESSED_SCORE} is cut off before its end")


def compress_score(folder):
    """Keeps the run's Score.csv compressed: Score.csv.gz written whole (the same bytes for the
    same records), then Score.csv removed."""
    path = os.path.join(folder, SCORE_FILE)
    with open_regular(path) as source:
        content = source.read()
    write_whole(os.path.join(folder, COMPRESSED_SCORE), gzip.compress(content, compresslevel=6, mtime=0))
    os.unlink(path)
