"""The sweep's folders: real folders only, never a link's target, and each run claimed by a lock
on its folder."""

import fcntl
import os
import stat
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


class Lock:
    """An exclusive lock on a folder itself (never on what a link there points to), held while the
    object lives: two sweeps never build in one build folder, or run one run, at the same time. A
    shared one lets others share it, and no exclusive one: runs start their program under a build
    folder's shared lock, so that no build replaces the program meanwhile.
    A run's program holds its folder's lock for as long as it runs, so a run folder whose lock is
    free has no run going on in it. Waiting polls, so that a stop is never held up by it."""

    def __init__(self, folder, wait=False, stopping=None, shared=False):
        self.descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            while True:
                try:
                    fcntl.flock(self.descriptor, (fcntl.LOCK_SH if shared else fcntl.LOCK_EX) | fcntl.LOCK_NB)
                    return
                except BlockingIOError:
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
    """Whether a run is going on in the folder now: its lock is held."""
    try:
        lock = Lock(folder)
    except OSError:
        return False
    held = lock.held
    lock.release()
    return not held
