"""Fixtures of the fault-injection tests: installers started in the
background and stopped at chosen moments, a server that sends the package a
piece at a time in step with the partial file, pauses inside a response, and
hostile things put in the cache with the proof that nothing was read or
written through them.

Random choices come from generators seeded per scenario (KALVO_FAULT_SEED
changes the seed), so a failure can be replayed.
"""

import os
import random
import stat
import subprocess
import tempfile
import threading
import time

import kalvo_testlib as lib
from download_test import URL, BYTES, DownloadTestCase
from https_server import Response

SEED = int(os.environ.get("KALVO_FAULT_SEED", "4339"))
OTHER_UID = lib.TEST_UID + 1  # another ordinary user
WAIT = 60  # seconds: how long any one run or pause may take before the test fails


def rng(scenario):
    """A generator of its own for each scenario, so that changing one does
    not shift the choices of the others."""
    return random.Random("%s/%d" % (scenario, SEED))


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def size_or_zero(path):
    try:
        return os.lstat(path).st_size
    except FileNotFoundError:
        return 0


def wait_until(condition, what, timeout=WAIT):
    """Polls `condition` until it holds; fails (AssertionError) after `timeout`."""
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("still waiting, after %d s, for %s" % (timeout, what))
        time.sleep(0.001)


def closed_transfer(remaining, url=URL):
    """The client's error for a body cut `remaining` bytes before its declared end."""
    return 'Get "%s": transfer closed with %d bytes remaining to read' % (url, remaining)


class Run:
    """An installer started in the background; `finish` waits for it (and
    kills it, failing, when it does not end in time)."""

    def __init__(self, args, env, uid=None):
        command = [lib.INSTALLER] + list(args)
        if uid is not None:
            # setpriv executes the installer in its own process: the pid is the installer's.
            command = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + command
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def running(self):
        return self.process.poll() is None

    def kill(self):
        """SIGKILL, then the output it had written."""
        self.process.kill()
        return self.finish()

    def stop(self):
        """Ends a run that a failed test left behind."""
        if self.process.returncode is None:
            self.process.kill()
            self.process.communicate()

    def finish(self, timeout=WAIT):
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise AssertionError("the installer was still running after %d s" % timeout)
        return subprocess.CompletedProcess(self.process.args, self.process.returncode, out, err)


class Pause:
    """A point inside a response body: the server waits there until the
    client has stored `stored` bytes in `partial` (when given), tells the
    test (`reached`), and goes on when the test says so (`go`)."""

    def __init__(self, partial=None, stored=0):
        self.partial = partial
        self.stored = stored
        self.reached = threading.Event()
        self.go = threading.Event()

    def __call__(self):
        if self.partial:
            wait_until(lambda: size_or_zero(self.partial) >= self.stored,
                       "%d bytes in the partial file" % self.stored)
        self.reached.set()
        if not self.go.wait(WAIT):
            raise OSError("the test never let the response go on")

    def wait_reached(self):
        if not self.reached.wait(WAIT):
            raise AssertionError("the response never reached its pause")


class _Served:
    """One response of a PacedPackage: where it started, what went out."""

    def __init__(self, start):
        self.start = start
        self.sent = 0
        self.ended = threading.Event()


class PacedPackage:
    """A handler that serves the package like an ordinary file server (200,
    or 206 from the asked offset), a piece at a time. While `paced`, a piece
    goes out only once the one before has reached the partial file, and after
    a short pause: at any moment at most one piece is on its way, so an
    installer that dies loses at most one piece of what was sent to it.
    `responses` records where each answer started and how much went out."""

    def __init__(self, package, url_path, partial, piece=4096, pause=0.01):
        self.package = package
        self.url_path = url_path
        self.partial = partial
        self.piece = piece
        self.pause = pause
        self.paced = True
        self.responses = []

    def __call__(self, request):
        if request.path != self.url_path:
            return Response(404, b"not found\n")
        wanted = request.header("Range")
        start = 0 if wanted is None else int(wanted[len("bytes="):-1])
        served = _Served(start)
        self.responses.append(served)
        parts = []
        for offset in range(start, len(self.package), self.piece):
            piece = self.package[offset:offset + self.piece]
            parts += [piece, lambda size=len(piece): self._sent(served, size)]
        if start == 0:
            return Response(200, parts)
        content_range = "bytes %d-%d/%d" % (start, len(self.package) - 1, len(self.package))
        return Response(206, parts, headers=[("Content-Range", content_range)])

    def _sent(self, served, size):
        served.sent += size
        stored = served.start + served.sent
        if not self.paced or stored == len(self.package):
            return
        end = time.monotonic() + WAIT
        while not served.ended.is_set():
            if size_or_zero(self.partial) >= stored:
                time.sleep(self.pause)
                return
            if time.monotonic() > end:
                break
            time.sleep(0.001)
        raise OSError("the run has ended")  # the server sends nothing more on it

    def end_runs(self):
        """Releases the responses of runs that were killed."""
        for served in self.responses:
            served.ended.set()

    def total_sent(self):
        return sum(served.sent for served in self.responses)


class Sentinel:
    """A file of the user's own outside the cache. Its access time is set
    before its modification time, so that any read of it shows (relatime
    then updates the access time)."""

    def __init__(self, directory, name, content, uid=lib.TEST_UID, mode=0o600):
        self.path = os.path.join(directory, name)
        with open(self.path, "wb") as f:
            f.write(content)
        os.chown(self.path, uid, uid)
        os.chmod(self.path, mode)
        status = os.stat(self.path)
        os.utime(self.path, ns=(status.st_mtime_ns - 10 ** 12, status.st_mtime_ns))
        self.before = self.state()

    def state(self):
        """Content, times, owner and mode, read without changing the access time."""
        status = os.stat(self.path)
        with open(self.path, "rb") as f:
            content = f.read()
        os.utime(self.path, ns=(status.st_atime_ns, status.st_mtime_ns))
        return dict(content=content, mtime=status.st_mtime_ns, atime=status.st_atime_ns,
                    uid=status.st_uid, mode=status.st_mode)

    def assertUntouched(self, test):
        test.assertEqual(self.state(), self.before, "%s was read or written" % self.path)


class Replacement:
    """Something hostile put at a name of the cache, in one rename over it:
    a symbolic link or a hard link to the user's file outside the cache, a
    named pipe, or another user's file. `assertUntouched(path)` proves that
    it is still what it was, where it now stands, and that nothing was read
    from or written to what it leads to."""

    KINDS = ("symbolic link", "hard link", "named pipe", "another user's file")

    def __init__(self, kind, outside, content):
        self.kind = kind
        self.sentinel = None
        self.reader = None
        if kind in ("symbolic link", "hard link"):
            self.sentinel = Sentinel(outside, "precious-" + kind.replace(" ", "-"), content)

    def put(self, path):
        temporary = path + ".replacement"
        if self.kind == "symbolic link":
            os.symlink(self.sentinel.path, temporary)
        elif self.kind == "hard link":
            os.link(self.sentinel.path, temporary)
        elif self.kind == "named pipe":
            os.mkfifo(temporary, 0o600)
            os.chown(temporary, lib.TEST_UID, lib.TEST_UID)
            # Held open for reading, so that anything written into it stays to be seen.
            self.reader = os.open(temporary, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        else:
            self.sentinel = Sentinel(os.path.dirname(path), os.path.basename(temporary),
                                     b"another user's data\n", uid=OTHER_UID, mode=0o666)
            self.sentinel.path = path
        os.rename(temporary, path)

    def assertUntouched(self, test, path=None):
        """`path`: where the replacement now stands; None when it is gone,
        and only what it led to is looked at."""
        if self.kind == "named pipe":
            try:
                written = os.read(self.reader, 65536)
            except BlockingIOError:
                written = b""
            test.assertEqual(written, b"", "the installer wrote into the named pipe")
        if path is None:
            if self.kind in ("symbolic link", "hard link"):
                self.sentinel.assertUntouched(test)
            return
        status = os.lstat(path)
        if self.kind == "symbolic link":
            test.assertEqual(os.readlink(path), self.sentinel.path)
        elif self.kind == "hard link":
            test.assertEqual(status.st_ino, os.stat(self.sentinel.path).st_ino)
        elif self.kind == "named pipe":
            test.assertTrue(stat.S_ISFIFO(status.st_mode))
        else:
            self.sentinel.path = path
        if self.sentinel:
            self.sentinel.assertUntouched(test)

    def close(self):
        if self.reader is not None:
            os.close(self.reader)
            self.reader = None


class FaultTestCase(DownloadTestCase):
    """The download fixture, with the cache base given to the test user and
    installers run as that user, in the background when needed."""

    def setUp(self):
        super().setUp()
        os.chown(self.base, lib.TEST_UID, lib.TEST_UID)
        self.outside = tempfile.mkdtemp(dir="/tmp", prefix="outside-")
        os.chown(self.outside, lib.TEST_UID, lib.TEST_UID)

    def start(self, args=("--download-only",)):
        run = Run(args, self.env(), uid=lib.TEST_UID)
        self.addCleanup(run.stop)
        return run

    def run_user(self, args=("--download-only",)):
        return self.start(args).finish()

    def assertRefused(self, result, text):
        """The run failed with `text` alone, printed nothing on standard output."""
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, b"", lib.error_line(text)))

    def assertPrefixOfPackage(self, path):
        """The file at `path`, if any, is a prefix of the package."""
        data = read_or_none(path)
        if data is not None:
            self.assertLessEqual(len(data), BYTES)
            self.assertEqual(data, self.package[:len(data)], "%s is not a prefix" % path)
        return data
