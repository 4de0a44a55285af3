"""The download onto a real disk whose write-back fails: ext4 without a
journal on a loop device whose image is a sparse file on a small tmpfs. While
a filler file fills that tmpfs, the ext4 still takes the package into its
page cache, but the write-back of its new blocks fails (ENOSPC), and Linux
reports that failure once. The page cache keeps the right bytes meanwhile:
only a read after a remount shows what the disk stored. Whatever the runs
meet on the way, the copy that ends up called verified must be the bytes the
disk stored, and no run may blame the cached copy for the disk's failure.
That holds too for a run stopped by Ctrl-C while the failure of a background
data sync waited, unread, for the installer to ask after it."""

import errno
import hashlib
import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import kalvo_testlib as lib
from https_server import HttpsServer, make_certificates, serve_package

CERTS = "/tmp/certs"
VERIFIED = "Paquet vérifié.\n"
INVALID = "intégrité du paquet refusée ; fichier invalide retiré"
DOWNLOAD_ONLY = "Téléchargement vérifié ; aucune installation.\n"
CACHED_COPY_DIFFERS = "copie en cache différente"
# The system's reasons for a block that the disk did not store (the loop
# device's full store, its failed write as the kernel reports it) or cannot
# return (a directory block that fails its checksum).
DISK_REASONS = ("no space left on device", "input/output error", "bad message")

# The tmpfs that stores the ext4's image, and the ext4 itself: larger than
# its store, so that the store fills while the ext4 has room to spare. The
# store holds the package twice over once the filler is gone.
STORE_BYTES = 112 << 20
IMAGE_BYTES = 160 << 20
# The write-back steps of src/write_back.h: a package larger than two of
# them reaches the waiting sync_file_range and the background data sync.
WAIT_REACHED_AT = 16 << 20
# The interrupted run: the store has room for the package's first 14 MiB, so
# that the background data sync started at 16 MiB fails on the blocks after
# them; the server stops sending at 20 MiB, before the write-back step at
# 24 MiB would read that failure.
ROOM = 14 << 20
PAUSE_AT = 20 << 20
# How long the interrupted run waits, stalled at PAUSE_AT, for its failed
# data sync to end before it is stopped: ample for a disk made of memory.
SETTLE_SECONDS = 0.5


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True)


class FailingDisk:
    """The ext4 and its store, made on entry; unmounted on exit."""

    def __init__(self, top):
        self.store = os.path.join(top, "store")
        self.image = os.path.join(self.store, "ext4.img")
        self.filler = os.path.join(self.store, "filler")
        self.root = os.path.join(top, "ext4")
        self.mounted = False

    def __enter__(self):
        os.mkdir(self.store)
        os.mkdir(self.root)
        run(["mount", "-t", "tmpfs", "-o", "size=%d" % STORE_BYTES, "tmpfs", self.store])
        with open(self.image, "wb") as f:
            f.truncate(IMAGE_BYTES)
        # No journal: the failed blocks are the file's own, not a journal's
        # that would stop the file system. "-e continue": a failed write of
        # its own metadata must not turn it read-only half-way.
        run(["mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-E", "lazy_itable_init=0",
             "-e", "continue", self.image])
        self.mount()
        return self

    def __exit__(self, *exc):
        if self.mounted:
            self.unmount()
        # Lazily: the loop device lets go of the image a little after the
        # unmount frees it.
        run(["umount", "--lazy", self.store])
        return False

    def mount(self):
        device = run(["losetup", "--find", "--show", self.image]).stdout.strip()
        try:
            run(["mount", "-t", "ext4", device, self.root])
            self.mounted = True
        finally:
            # Detached at once: the kernel frees a mounted device at its
            # unmount, which the end of the mount namespace does too, so no
            # loop device outlives a test that dies half-way.
            run(["losetup", "--detach", device])

    def unmount(self):
        run(["umount", self.root])
        self.mounted = False

    def remount(self):
        """Drops the ext4's page cache: what is read next is what the disk stored."""
        self.unmount()
        self.mount()

    def sync(self):
        run(["sync", "--file-system", self.root])

    def write_back_unheard(self):
        """Writes back every dirty block of the ext4, its own included, as
        the kernel's flusher does within half a minute, and reads no
        failure: the blocks that the full store refuses are lost, and no
        run has heard of it."""
        subprocess.run(["sync", "--file-system", self.root], capture_output=True)

    def fill(self, room=0):
        """Fills the store but for `room` bytes: from then on the write-back
        of a block the image has not stored yet fails."""
        chunk = bytes(1 << 20)
        with open(self.filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(chunk)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
            f.truncate(f.tell() - room)

    def empty(self):
        os.unlink(self.filler)


def large_row(kind="deb"):
    with open(os.path.join(lib.LARGE_RELEASE, "contract.json")) as f:
        return next(row for row in json.load(f)["packages"] if row["kind"] == kind)


def pausing_once(package, path, pause_at, resume):
    """serve_package's handler, except that its first whole answer stops
    sending after `pause_at` bytes of body until `resume` is set: a download
    that stalls."""
    plain = serve_package(package, path)
    paused = []

    def handle(request):
        response = plain(request)
        if response.status == 200 and not paused:
            paused.append(request)
            body = response.parts[0]
            response.parts = [body[:pause_at], lambda: resume.wait(120), body[pause_at:]]
        return response

    return handle


def closing_lines(stdout):
    """What a run printed after its progress lines (the whole output if it
    printed none); empty for a run that ended during the transfer."""
    text = stdout.decode(errors="replace")
    if "\r" not in text:
        return text
    last = text.rsplit("\r", 1)[1]
    return last.partition("\n")[2]


# Where run 1 meets the failure, as how much of the package a stored partial
# file lacks (None: no partial file). Either way the runs must end the same:
# the partial file removed, then a whole download of bytes the disk stores.
CASES = [
    # A fresh download: the waiting sync_file_range of the step at 16 MiB
    # reports the failure.
    ("a fresh download", None),
    # A download resumed 4 MiB short of the end, less than a write-back step:
    # the final fsync reports it, and nothing is left to report it again.
    ("a download resumed 4 MiB short of the end", 4 << 20),
]


class WriteBackFailureTest(unittest.TestCase):
    def setUp(self):
        self.row = large_row()
        with open(os.path.join(lib.LARGE_PACKAGES, "kalvo-%s.deb" % lib.VERSION), "rb") as f:
            self.package = f.read()
        self.assertGreater(len(self.package), WAIT_REACHED_AT + (1 << 20))
        self.ca, cert, key = make_certificates(CERTS, lib.TEST_HOST)
        self.server = HttpsServer(cert, key, serve_package(
            self.package, urllib.parse.urlparse(self.row["url"]).path))
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.maxDiff = None

    def use_cache(self, disk, made=True):
        """The cache under `disk`'s ext4, its directories made and stored
        when `made`; otherwise the first run makes them."""
        self.base = os.path.join(disk.root, "cache")
        self.final = os.path.join(lib.cache_dir(self.base), "%s.deb" % self.row["sha256"])
        self.partial = self.final + ".partial"
        self.runs = []
        # Stored before the store fills (disk.sync()), a directory cannot
        # lose its blocks: only the package's can fail to be stored.
        if made:
            os.makedirs(lib.cache_dir(self.base), mode=0o700)

    def store_partial(self, size):
        with open(os.open(self.partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(self.package[:size])
            f.flush()
            os.fsync(f.fileno())

    def env(self):
        return {"PATH": "/usr/bin:/bin", "XDG_CACHE_HOME": self.base, "SSL_CERT_FILE": self.ca}

    def download(self):
        """One `--download-only` run and what it left: the output, the
        requests it sent (the Range header of each, None for a whole body)
        and the cache's files."""
        sent = len(self.server.requests)
        result = lib.run_installer(["--download-only"], program=lib.LARGE_INSTALLER, env=self.env())
        return self.observe(result, sent)

    def interrupted_download(self, at):
        """A `--download-only` run stopped with SIGINT, as Ctrl-C stops it,
        once its partial file holds `at` bytes and the disk has had the time
        to fail their write-back; what it left, as download() tells it."""
        sent = len(self.server.requests)
        run = subprocess.Popen([lib.LARGE_INSTALLER, "--download-only"], env=self.env(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        give_up = time.monotonic() + 60
        while run.poll() is None and time.monotonic() < give_up and not (
                os.path.exists(self.partial) and os.path.getsize(self.partial) >= at):
            time.sleep(0.01)
        time.sleep(SETTLE_SECONDS)
        run.send_signal(signal.SIGINT)
        stdout, stderr = run.communicate(timeout=60)
        return self.observe(subprocess.CompletedProcess(run.args, run.returncode, stdout, stderr), sent)

    def observe(self, result, sent):
        self.runs.append(result)
        return {
            "exit": result.returncode,
            "error": result.stderr.decode(errors="replace"),
            "says": closing_lines(result.stdout),
            "ranges": [r.header("Range") for r in self.server.requests[sent:]],
            "partial file": os.path.exists(self.partial),
            "final file": os.path.exists(self.final),
        }

    def stored(self):
        """What the disk holds at the final path, read after a remount."""
        if not os.path.exists(self.final):
            return "no file"
        with open(self.final, "rb") as f:
            data = f.read()
        if hashlib.sha256(data).hexdigest() == self.row["sha256"] and len(data) == len(self.package):
            return "the package"
        blocks = range(0, max(len(data), len(self.package)), 4096)
        wrong = sum(1 for at in blocks if data[at:at + 4096] != self.package[at:at + 4096])
        return "%d bytes, %d of %d 4 KiB blocks unlike the package's" % (
            len(data), wrong, len(blocks))

    def three_runs(self, disk):
        """Run 1 with the store full, run 2 with it free, a remount, run 3."""
        disk.fill()
        observed = {"run 1, store full": self.download()}
        disk.empty()
        observed["run 2, store free"] = self.download()
        disk.remount()
        observed["stored at the final path"] = self.stored()
        observed["run 3, after a remount"] = self.download()
        observed["runs that blame the cached copy"] = self.runs_that_blame_the_cached_copy()
        return observed

    def prefix_lost(self, run):
        """How a run that re-read a lost prefix may end: on the error of the
        first call that hears of the loss, before any request, or on the
        digest. The fdatasync before the read reports a failed write-back of
        run 1's that no call has reported yet; the read fails with EIO on
        the blocks that the disk lost; or the same mount returns other bytes
        for them, and the digest refuses them once the rest is downloaded.
        Every way removes the partial file. The ending `run` took, or the
        read's when it took none of them."""
        endings = [{"error": "KALVO : %s %s: %s\n" % (call, self.partial, reason), "ranges": []}
                   for call, reason in (("read", "input/output error"),
                                        ("sync", "no space left on device"),
                                        ("sync", "input/output error"))]
        endings.append({"error": "KALVO : %s\n" % INVALID, "ranges": ["bytes=%d-" % PAUSE_AT]})
        return next((e for e in endings if e["error"] == run["error"]), endings[0])

    def stopped_by_the_disk(self, run):
        """Whether `run` stopped on the system's error about a file of the
        cache whose blocks the disk did not store or cannot return."""
        pattern = r"KALVO : [a-z]+ %s/\S+: (%s)\n" % (re.escape(self.base), "|".join(DISK_REASONS))
        return re.fullmatch(pattern, run["error"]) is not None

    def runs_that_blame_the_cached_copy(self):
        return [n for n, r in enumerate(self.runs, 1)
                if CACHED_COPY_DIFFERS.encode() in r.stdout + r.stderr]

    def expected(self, first_range):
        done = {"exit": 0, "error": "", "partial file": False, "final file": True}
        return {
            # The system's own error on the partial file, and the file gone:
            # nothing tells which of its bytes reached the disk.
            "run 1, store full": {
                "exit": 1, "error": "KALVO : sync %s: no space left on device\n" % self.partial,
                "says": "", "ranges": [first_range], "partial file": False, "final file": False},
            # So the next run fetches the whole package again, without Range.
            "run 2, store free": dict(done, says=VERIFIED + DOWNLOAD_ONLY, ranges=[None]),
            "stored at the final path": "the package",
            "run 3, after a remount": dict(done, says=DOWNLOAD_ONLY, ranges=[]),
            "runs that blame the cached copy": [],
        }

    def test_a_failed_write_back_ends_in_a_full_download_of_stored_bytes(self):
        for name, missing in CASES:
            with self.subTest(name), FailingDisk(tempfile.mkdtemp(dir="/tmp", prefix="disk-")) as disk:
                self.use_cache(disk)
                first_range = None
                if missing is not None:
                    self.store_partial(len(self.package) - missing)
                    first_range = "bytes=%d-" % (len(self.package) - missing)
                disk.sync()
                self.assertEqual(self.three_runs(disk), self.expected(first_range))


    # Run 1 is stopped while the failure of its background data sync waits,
    # unread, in the kernel's completion queue: no fsync of the file reports
    # it again, and the page cache still holds the bytes meant. Run 2 must
    # judge the prefix by what the disk gives back and remove the file; run 3
    # downloads it all. A remount before each look at the final path shows
    # what the disk holds there. Sometimes, more often under load, the
    # store's room goes to other blocks first and run 1 hears of the failure
    # itself before it is stopped: it removes the file, and run 2 downloads
    # it all. Either way one run stops on the disk's error, nothing is
    # published before a whole download, and the disk holds what is then
    # called verified.
    def test_a_prefix_whose_failed_write_back_went_unheard_is_judged_by_what_the_disk_stored(self):
        resume = threading.Event()
        self.addCleanup(resume.set)  # before the server stops: it waits for this
        self.server.handler = pausing_once(
            self.package, urllib.parse.urlparse(self.row["url"]).path, PAUSE_AT, resume)
        with FailingDisk(tempfile.mkdtemp(dir="/tmp", prefix="disk-")) as disk:
            self.use_cache(disk)
            disk.sync()
            disk.fill(room=ROOM)
            observed = {"run 1, interrupted": self.interrupted_download(PAUSE_AT)}
            disk.empty()
            for n in (2, 3):
                observed["run %d" % n] = self.download()
                disk.remount()
                observed["stored after run %d" % n] = self.stored()
            observed["runs that blame the cached copy"] = self.runs_that_blame_the_cached_copy()
        lost = {"exit": 1, "says": "", "partial file": False, "final file": False}
        done = {"exit": 0, "error": "", "partial file": False, "final file": True}
        downloaded = dict(done, says=VERIFIED + DOWNLOAD_ONLY, ranges=[None])
        if observed["run 1, interrupted"]["exit"] != 1:
            expected = {
                "run 1, interrupted": {
                    "exit": -signal.SIGINT, "error": "", "says": "", "ranges": [None],
                    "partial file": True, "final file": False},
                "run 2": dict(self.prefix_lost(observed["run 2"]), **lost),
                "stored after run 2": "no file",
                "run 3": downloaded,
            }
        else:
            expected = {
                "run 1, interrupted": dict(lost, ranges=[None], error=(
                    "KALVO : sync %s: no space left on device\n" % self.partial)),
                "run 2": downloaded,
                "stored after run 2": "the package",
                "run 3": dict(done, says=DOWNLOAD_ONLY, ranges=[]),
            }
        expected["stored after run 3"] = "the package"
        expected["runs that blame the cached copy"] = []
        self.assertEqual(observed, expected)

    # Run 1 makes the cache's directories while the store is full and stops
    # on the partial file's failed sync; the kernel's write-back then fails
    # to store the directories' new blocks, and no run hears of it. Run 2,
    # with room again, renames its verified download into a directory the
    # disk does not hold: after a remount the name is gone, and the
    # directory cannot be read. Run 2 may say "Paquet vérifié." only if the
    # disk holds the package under the final name; otherwise it must stop on
    # the disk's error, leave nothing under either name, and blame nothing
    # else. (The damaged directory itself is the file system's to repair.)
    def test_a_download_is_told_verified_only_under_a_name_that_the_disk_stored(self):
        with FailingDisk(tempfile.mkdtemp(dir="/tmp", prefix="disk-")) as disk:
            self.use_cache(disk, made=False)
            disk.sync()
            disk.fill()
            observed = {"run 1, store full": self.download()}
            disk.write_back_unheard()
            disk.empty()
            observed["run 2, store free"] = self.download()
            disk.remount()
            observed["stored at the final path"] = self.stored()
            observed["runs that blame the cached copy"] = self.runs_that_blame_the_cached_copy()
        second = observed["run 2, store free"]
        if VERIFIED in second["says"]:
            expected_second = {"exit": 0, "error": "", "says": VERIFIED + DOWNLOAD_ONLY,
                               "ranges": [None], "partial file": False, "final file": True}
            stored = "the package"
        else:
            expected_second = {
                "exit": 1, "says": "", "partial file": False, "final file": False,
                "error": second["error"] if self.stopped_by_the_disk(second)
                else "KALVO : <the system's error about a block the disk lost>\n",
                # Stopped before the request, or after the download.
                "ranges": second["ranges"] if second["ranges"] in ([], [None]) else [None]}
            stored = "no file"
        self.assertEqual(observed, {
            "run 1, store full": {
                "exit": 1, "error": "KALVO : sync %s: no space left on device\n" % self.partial,
                "says": "", "ranges": [None], "partial file": False, "final file": False},
            "run 2, store free": expected_second,
            "stored at the final path": stored,
            "runs that blame the cached copy": [],
        })


if __name__ == "__main__":
    lib.main()
