"""Files: regular files read without waiting on a pipe and with a bound, JSON among them, their
digests, and files written whole."""

import errno
import gzip
import hashlib
import json
import os
import stat
import zlib

from .errors import InputError
from .text import shown


LARGEST_JSON = 1 << 20  # bytes: far more than any manifest, model file or build stamp holds


class NotRegularFile(OSError):
    """A name that holds a folder, a pipe, a device or a link where a file is read."""


def open_regular(path, follow=False):
    """The regular file at path, open for reading in binary, never waiting on a pipe or a device;
    a symbolic link is followed only where asked. Raises NotRegularFile for anything else."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW)
    try:
        descriptor = os.open(path, flags)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise NotRegularFile(errno.ELOOP, "a symbolic link, which is not followed", path) from None
        raise
    try:
        source = open(descriptor, "rb")
    except BaseException:  # a folder: the descriptor is still ours to close
        os.close(descriptor)
        raise
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        source.close()
        raise NotRegularFile(errno.EINVAL, "no regular file", path)
    return source


def read_regular_file(path, limit, follow=False):
    """The first limit bytes of the regular file at path, as open_regular opens it."""
    with open_regular(path, follow) as source:
        # In blocks: a read of the whole limit at once asks the system for that much memory and
        # gives it back, for each small file.
        blocks = []
        while limit > 0:
            block = source.read(min(limit, 1 << 16))
            if not block:
                break
            blocks.append(block)
            limit -= len(block)
        return b"".join(blocks)


def read_json(path, what, follow=False, largest=LARGEST_JSON):
    """The JSON value in the regular file at path, read as read_regular_file reads it and no
    longer than largest bytes, more than any of what (a manifest, say) holds. Raises OSError where
    the file cannot be read (NotRegularFile where it is none), ValueError saying what is wrong
    where it holds no JSON."""
    content = read_regular_file(path, largest + 1, follow)
    if len(content) > largest:
        raise ValueError(f"longer than {largest} bytes, which no {what} is")
    try:
        return json.loads(content.decode("utf-8"))
    except UnicodeDecodeError:
        raise ValueError("not text") from None
    except RecursionError:
        raise ValueError("not JSON (nested too deep)") from None
    except ValueError as error:
        raise ValueError(f"not JSON ({error})") from None


def json_object_or_none(path):
    """The JSON object in the regular file at path (a link is not followed, a pipe never waited
    on), or None where there is none to read."""
    try:
        data = read_json(path, "file of the sweep's")
    except (OSError, ValueError):
        return None
    return data if isinstance(data, dict) else None


def write_json(path, data):
    """Written aside under a name of its own and renamed, so that the file is always whole."""
    write_whole(path, json.dumps(data, indent=2) + "\n")


def stream_sha256(source):
    digest = hashlib.sha256()
    for block in iter(lambda: source.read(1 << 16), b""):
        digest.update(block)
    return digest.hexdigest()


class TooLarge(OSError):
    """A file longer than anything its writer writes: not read, since it could take for ever."""


def bounded(source, largest):
    """The open file, where it holds at most largest bytes; TooLarge where it holds more (a sparse
    file of an exabyte, say)."""
    size = os.fstat(source.fileno()).st_size
    if largest is not None and size > largest:
        raise TooLarge(errno.EFBIG, f"{size} bytes, more than the {largest} that such a file can hold")
    return source


def regular_file_sha256(path, largest=None):
    """The SHA-256 of the regular file at path, a link not followed; TooLarge where it holds more
    than largest bytes."""
    with open_regular(path) as source:
        return stream_sha256(bounded(source, largest))


def file_sha256(path):
    """The SHA-256 of the file at path; of what it holds unpacked where its name ends in .gz."""
    try:
        with open(path, "rb") as source:
            if not path.lower().endswith(".gz"):
                return stream_sha256(source)
            with gzip.GzipFile(fileobj=source) as unpacked:
                return stream_sha256(unpacked)
    except (OSError, EOFError, zlib.error) as error:
        raise InputError(f"{shown(path)} cannot be read: {getattr(error, 'strerror', None) or error}") from None


def write_whole(path, document):
    """Writes a file whole or not at all (text, bytes, or an iterable of pieces of text): it is
    written aside and renamed, so that a reader never meets half of it, and the file aside never
    outlives a failure. The name aside is short, so that any name the system takes works, and
    new: a link planted under it is never followed."""
    folder = os.path.dirname(path) or "."
    while True:
        partial = os.path.join(folder, f".{os.urandom(6).hex()}.partial")
        try:
            descriptor = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            break
        except FileExistsError:
            continue
    try:
        binary = isinstance(document, bytes)
        with open(descriptor, "wb") if binary else open(descriptor, "w", encoding="utf-8") as out:
            for piece in (document,) if isinstance(document, (str, bytes)) else document:
                out.write(piece)
        os.replace(partial, path)
    except BaseException:
        try:
            os.unlink(partial)
        except OSError:
            pass
        raise


def is_regular(path):
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False
