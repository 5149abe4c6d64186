"""Files and names: regular files read without waiting on a pipe, files written whole, and the
names a chart takes beside its input."""

import errno
import hashlib
import json
import os
import stat

from .errors import InputError
from .text import escape, shown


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
    source = open(descriptor, "rb")
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        source.close()
        raise NotRegularFile(errno.EINVAL, "no regular file", path)
    return source


def read_regular_file(path, limit, follow=False):
    """The first limit bytes of the regular file at path, as open_regular opens it."""
    with open_regular(path, follow) as source:
        return source.read(limit)


def read_json(path, what, follow=False):
    """The JSON value in the regular file at path, read as read_regular_file reads it and no
    longer than any of what (a manifest, say) is. Raises OSError where the file cannot be read
    (NotRegularFile where it is none), ValueError saying what is wrong where it holds no JSON."""
    content = read_regular_file(path, LARGEST_JSON + 1, follow)
    if len(content) > LARGEST_JSON:
        raise ValueError(f"longer than {LARGEST_JSON} bytes, which no {what} is")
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


def regular_file_sha256(path):
    """The SHA-256 of the regular file at path, a link not followed."""
    with open_regular(path) as source:
        return stream_sha256(source)


def file_sha256(path):
    try:
        with open(path, "rb") as source:
            return stream_sha256(source)
    except OSError as error:
        raise InputError(f"{shown(path)} cannot be read: {error.strerror or error}") from None


# Inputs that are standard input, and the folders of the system's own files, where a chart is
# never written: a chart of such an input goes to the working folder.
STANDARD_INPUT = ("-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0")


SYSTEM_FOLDERS = ("/dev", "/proc", "/sys")


def in_system_folder(path):
    absolute = os.path.abspath(path)
    return any(absolute == folder or absolute.startswith(folder + os.sep) for folder in SYSTEM_FOLDERS)


def input_name(source):
    """The input as the summary and the chart name it: a file by its own name."""
    if source in STANDARD_INPUT:
        return "standard input"
    return source if in_system_folder(source) else os.path.basename(source)


def chart_names(source):
    """The names the chart of this input may take, in turn: beside a file, named after it
    (p300.csv gives p300.svg, and p300.csv.svg where p300.svg is another file), and in the
    working folder for standard input and for inputs in the system's folders."""
    if source in STANDARD_INPUT:
        return ["stdin.svg"]
    if in_system_folder(source):
        return [os.path.basename(source) + ".svg"]
    root, extension = os.path.splitext(source)
    return [root + ".svg", source + ".svg"] if extension.lower() == ".csv" else [source + ".svg"]


def chart_title(name):
    return f"Cooperation under selection: {name}"


def holds_chart_of(path, name):
    """Whether the file at path is missing or is a chart this script drew of the input named."""
    try:
        with open(path, "rb") as existing:
            head = existing.read(4096)
    except FileNotFoundError:
        return True
    except OSError:
        return False
    return f"<title>{escape(chart_title(name))}</title>".encode() in head


def chart_path(source, name, output=None):
    """The chart's file: the one named, or the first of the input's own names that holds no file
    but its chart; raises InputError where there is none to take."""
    if output is not None:
        chart = output
    else:
        names = chart_names(source)
        chart = next((candidate for candidate in names if holds_chart_of(candidate, name)), None)
        if chart is None:
            taken = " and ".join(shown(candidate) for candidate in names)
            raise InputError(f"cannot write the chart: {taken} {'hold' if len(names) > 1 else 'holds'} another"
                                 f" file, not a chart of {name}; name the chart with -o")
    if in_system_folder(chart):
        raise InputError(f"will not write the chart {shown(chart)} among the system's files: name one"
                             " elsewhere with -o")
    return chart


def write_whole(path, document):
    """Writes a file whole or not at all: it is written aside and renamed, so that a reader never
    meets half of it, and the file aside never outlives a failure. The name aside is short, so
    that any name the system takes works, and new: a link planted under it is never followed."""
    folder = os.path.dirname(path) or "."
    while True:
        partial = os.path.join(folder, f".{os.urandom(6).hex()}.partial")
        try:
            descriptor = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            break
        except FileExistsError:
            continue
    try:
        with open(descriptor, "w", encoding="utf-8") as out:
            out.write(document)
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
