"""The sweep's folders: real folders only, never a link's target, and each run claimed by a lock
on its folder's lock file, which holds across the machines of a cluster."""

import errno
import fcntl
import os
import stat
import struct
import time

from .text import shown


class UnsafeFolder(Exception):
    """A folder the sweep will not use: the message is meant for the user."""


def real_folders(top, folder, make=False):
    """Checks, and with make creates, each folder from top down to folder: none may be a symbolic
    link or anything but a folder, so that nothing a sweep writes lands outside top. Raises
    UnsafeFolder naming the first that is; FileNotFoundError where one is missing and not made."""
    path = top
    for part in os.path.relpath(folder, top).split(os.sep):
        if part in ("", "."):
            continue
        path = os.path.join(path, part)
        if make:
            try:
                os.mkdir(path)
            except FileExistsError:
                pass
        mode = os.lstat(path).st_mode
        name = shown(os.path.relpath(path, top))
        if stat.S_ISLNK(mode):
            raise UnsafeFolder(f"{name} is a symbolic link, which a sweep never follows: remove it, or sweep into"
                               " another --out")
        if not stat.S_ISDIR(mode):
            raise UnsafeFolder(f"{name} is no folder: move it away, or sweep into another --out")


LOCK_FILE = ".lock"  # the regular file in a folder that its lock is taken on
# struct flock as Linux takes it: type, whence, start, length and pid, the last 0 for a lock of an
# open file description.
FLOCK = "@hhqqi4x"
# Where a file system takes no locks at all (Lustre mounted without flock, say).
NO_LOCKS = {errno.ENOLCK, errno.ENOSYS, errno.EOPNOTSUPP}


class LocksUnsupported(OSError):
    """A folder whose file system takes no locks: the message says what to do."""


class Lock:
    """An exclusive lock on a folder's lock file (never on what a link there points to), held
    while the object lives: two sweeps never build in one build folder, or run one run, at the
    same time. A shared one lets others share it, and no exclusive one: runs start their program
    under a build folder's shared lock, so that no build replaces the program meanwhile.
    The lock is a byte-range lock of the open file (Linux's open file description lock), which
    NFS and Lustre carry to their server, so that it holds across the machines of a cluster, and
    which a child that inherits the descriptor holds too: a run's program holds its folder's lock
    for as long as it runs, so a run folder whose lock is free has no run going on in it. Waiting
    polls, so that a stop is never held up by it."""

    def __init__(self, folder, wait=False, stopping=None, shared=False):
        self.descriptor = open_lock_file(folder)
        try:
            while True:
                try:
                    fcntl.fcntl(self.descriptor, fcntl.F_OFD_SETLK,
                                struct.pack(FLOCK, fcntl.F_RDLCK if shared else fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
                    return
                except OSError as error:
                    if error.errno in NO_LOCKS:
                        raise LocksUnsupported(error.errno, unsupported(folder)) from None
                    if error.errno not in (errno.EAGAIN, errno.EACCES):
                        raise
                    if not wait or (stopping is not None and stopping.is_set()):
                        break
                    time.sleep(0.05)
        except BaseException:
            os.close(self.descriptor)
            raise
        os.close(self.descriptor)
        self.descriptor = None

    @property
    def held(self):
        return self.descriptor is not None

    def release(self):
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None


def open_lock_file(folder, make=True):
    """The folder's lock file, open (made where missing, where make), the folder itself never a link."""
    folder_descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        flags = (os.O_RDWR | os.O_CREAT) if make else (os.O_RDONLY | os.O_NONBLOCK)
        descriptor = os.open(LOCK_FILE, flags | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666, dir_fd=folder_descriptor)
    finally:
        os.close(folder_descriptor)
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        raise NotADirectoryError(errno.EINVAL, f"its {LOCK_FILE} is no regular file", folder)
    return descriptor


def unsupported(folder):
    return (f"{shown(folder)} is on a file system that takes no locks, which the sweep needs to claim each run:"
            " mount it with locks (Lustre's -o flock), run the tasks of one folder from one node, or point --out"
            " elsewhere")


def check_locks(folder, say):
    """Raises LocksUnsupported, saying what to do, where the folder's file system takes no locks;
    says (through say) where its locks hold on this machine alone."""
    probe = os.path.join(folder, f".lock-probe-{os.urandom(6).hex()}")
    descriptor = os.open(probe, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
    try:
        os.unlink(probe)  # the lock holds on the open file all the same, and nothing is left behind
        fcntl.fcntl(descriptor, fcntl.F_OFD_SETLK, struct.pack(FLOCK, fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
    except OSError as error:
        if error.errno in NO_LOCKS:
            raise LocksUnsupported(error.errno, unsupported(folder)) from None
        raise
    finally:
        os.close(descriptor)
    problem = lock_scope_problem(folder)
    if problem is not None:
        say(problem)


def lock_scope_problem(folder):
    """Where the folder is on a network file system whose locks hold on this machine alone (NFS
    mounted with nolock or local_lock), what to do about it, in words; else None."""
    try:
        with open("/proc/self/mounts", encoding="utf-8", errors="replace") as mounts:
            entries = [line.split() for line in mounts]
    except OSError:
        return None
    real = os.path.realpath(folder)
    best = None
    for entry in entries:
        if len(entry) < 4:
            continue
        point = entry[1].replace("\\040", " ")
        if (real == point or real.startswith(point.rstrip("/") + "/")) and (best is None or len(point) > len(best[1])):
            best = (entry[2], point, entry[3].split(","))
    if best is None or not best[0].startswith("nfs"):
        return None
    local = [option for option in best[2] if option == "nolock" or option.startswith("local_lock=")
             and option != "local_lock=none"]
    if not local:
        return None
    return (f"{shown(folder)} is on NFS mounted with {local[0]}, whose locks hold on this machine alone: run the"
            " tasks of one folder from one node, or point --out elsewhere")


def safe_folder(top, folder):
    """Whether every folder from top down to folder is a real folder, where there is one."""
    try:
        real_folders(top, folder)
    except UnsafeFolder:
        return False
    except OSError:
        pass
    return True


def being_run(folder):
    """Whether a run is going on in the folder now: its lock is held (asked, not taken, so that a
    folder this user may only read is asked all the same)."""
    try:
        descriptor = open_lock_file(folder, make=False)
    except OSError:
        return False  # no lock file: no run ever started here
    try:
        found = fcntl.fcntl(descriptor, fcntl.F_OFD_GETLK, struct.pack(FLOCK, fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
        return struct.unpack(FLOCK, found)[0] != fcntl.F_UNLCK
    except OSError:
        return False
    finally:
        os.close(descriptor)
