"""Python processes of their own that call one function on what they are given, a call at a time:
forked with the stopping signals held, ended at once through the process API whatever state they
are in, and ending by themselves when the process that made them is gone."""

import contextlib
import multiprocessing
import multiprocessing.connection
import os
import signal
import threading
import time


FORK = multiprocessing.get_context("fork")


class WorkerDied(Exception):
    """A worker ended before it gave its outcome."""


class Worker:
    """A process of its own that calls function on each argument it is given, one at a time."""

    def __init__(self, function):
        self.connection, theirs = FORK.Pipe()
        self.process = FORK.Process(target=serve, args=(theirs, function, os.getpid()), daemon=True)
        with signals_held():
            self.process.start()
        theirs.close()  # so that its death reads as the end of the connection
        self.argument, self.deadline = None, None

    @property
    def pid(self):
        return self.process.pid

    def give(self, argument, patience):
        """Hands it an argument, which it may take patience seconds over; False where it has died."""
        self.argument, self.deadline = argument, time.monotonic() + patience
        try:
            self.connection.send(argument)
        except OSError:
            return False
        return True

    def outcome(self, timeout=None):
        """What its call gave: waits for it up to timeout seconds (None: for ever; TimeoutError
        after), and raises WorkerDied where the process ended before it said."""
        if timeout is not None and not self.connection.poll(timeout):
            raise TimeoutError
        try:
            return self.connection.recv()
        except (EOFError, OSError):
            raise WorkerDied from None

    def end(self):
        """Ends it at once, busy, idle or stopped."""
        self.connection.close()
        if self.process.is_alive():
            self.process.terminate()
            self.process.join(2)
            if self.process.is_alive():  # stopped, where SIGTERM waits for it to go on
                self.process.kill()
        self.process.join()


class WorkerPool:
    """Worker processes that make calls for a program's threads, one call at a time each, so that
    work in Python never holds up the threads; started before the threads, to fork from a process
    of one thread. A call is of a function of a module's, given by its name, which it pickles."""

    def __init__(self, count):
        self.guard = threading.Lock()
        self.idle, self.busy = [], set()
        try:
            for _ in range(count):
                self.idle.append(Worker(apply))
        except OSError:
            pass  # fewer: the rest are started when wanted, or the call is made in the thread

    def call(self, function, argument, patience):
        """function(argument), in a worker (in this thread where none can be started); raises
        WorkerDied where its worker ended first (stopped, or killed), TimeoutError after patience
        seconds."""
        with self.guard:
            worker = self.idle.pop() if self.idle else None
        if worker is None:
            try:
                worker = Worker(apply)
            except OSError:
                return function(argument)
        with self.guard:
            self.busy.add(worker)
        try:
            if not worker.give((function, argument), patience):
                raise WorkerDied
            outcome = worker.outcome(patience)
        except BaseException:
            with self.guard:
                self.busy.discard(worker)
            worker.end()
            raise
        with self.guard:
            self.busy.discard(worker)
            self.idle.append(worker)
        return outcome

    def stop(self):
        """Ends the busy workers' processes, so that the threads waiting on them go on."""
        with self.guard:
            for worker in self.busy:
                worker.process.kill()

    def end(self):
        with self.guard:
            workers, self.idle = self.idle + list(self.busy), []
            self.busy = set()
        for worker in workers:
            worker.end()


def apply(task):
    function, argument = task
    return function(argument)


def serve(connection, function, parent):
    """A worker's life: function called on each argument it is given, until its connection ends
    or the process that made it (parent) is gone."""
    quiet_worker(parent)
    while True:
        try:
            argument = connection.recv()
        except (EOFError, OSError):
            os._exit(0)
        connection.send(function(argument))


STOPPING_SIGNALS = {signal.SIGTERM, signal.SIGHUP, signal.SIGINT}


@contextlib.contextmanager
def signals_held():
    """The stopping signals held back while a worker is forked: it is born with them held, and
    takes them only once its own handlers stand (quiet_worker). Else a SIGTERM that its end sends
    it too young would meet the handler of the command it inherited."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def quiet_worker(parent):
    """A worker ends by the SIGTERM that its end sends it, not by its command's own handler (which
    it inherits, and which would print a traceback), and leaves Ctrl-C to its command. It ends with
    its command too: a command that is killed cannot end its workers, whose idle ones would wait
    for work for ever. parent is the command's process, as it was before the fork: one that is
    gone by the time the worker starts is seen too."""
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPPING_SIGNALS)
    threading.Thread(target=end_with, args=(parent,), daemon=True).start()


def end_with(parent):
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(1)
