"""The download onto a real disk whose write-back fails: ext4 without a
journal on a loop device whose image is a sparse file on a small tmpfs. While
a filler file fills that tmpfs, the ext4 still takes the package into its
page cache, but the write-back of its new blocks fails (ENOSPC), and Linux
reports that failure once. The page cache keeps the right bytes meanwhile:
only a read after a remount shows what the disk stored. Whatever the runs
meet on the way, the copy that ends up called verified must be the bytes the
disk stored, and no run may blame the cached copy for the disk's failure."""

import errno
import hashlib
import json
import os
import subprocess
import tempfile
import unittest
import urllib.parse

import kalvo_testlib as lib
from https_server import HttpsServer, make_certificates, serve_package

CERTS = "/tmp/certs"
VERIFIED = "Paquet vérifié.\n"
DOWNLOAD_ONLY = "Téléchargement vérifié ; aucune installation.\n"
CACHED_COPY_DIFFERS = "copie en cache différente"

# The tmpfs that stores the ext4's image, and the ext4 itself: larger than
# its store, so that the store fills while the ext4 has room to spare. The
# store holds the package twice over once the filler is gone.
STORE_BYTES = 112 << 20
IMAGE_BYTES = 160 << 20
# The write-back steps of src/write_back.h: a package larger than two of
# them reaches the waiting sync_file_range and the background data sync.
WAIT_REACHED_AT = 16 << 20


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

    def fill(self):
        """Fills the store: from now on every write-back of a block the
        image has not stored yet fails."""
        chunk = bytes(1 << 20)
        with open(self.filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(chunk)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise

    def empty(self):
        os.unlink(self.filler)


def large_row(kind="deb"):
    with open(os.path.join(lib.LARGE_RELEASE, "contract.json")) as f:
        return next(row for row in json.load(f)["packages"] if row["kind"] == kind)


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

    def use_cache(self, disk):
        self.base = os.path.join(disk.root, "cache")
        self.final = os.path.join(lib.cache_dir(self.base), "%s.deb" % self.row["sha256"])
        self.partial = self.final + ".partial"
        self.runs = []
        # The cache's directories are stored before the store fills: a
        # directory block whose write-back failed would break the file
        # system itself, which is not what this test is about.
        os.makedirs(lib.cache_dir(self.base), mode=0o700)

    def store_partial(self, size):
        with open(os.open(self.partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(self.package[:size])
            f.flush()
            os.fsync(f.fileno())

    def download(self):
        """One `--download-only` run and what it left: the output, the
        requests it sent (the Range header of each, None for a whole body)
        and the cache's files."""
        sent = len(self.server.requests)
        env = {"PATH": "/usr/bin:/bin", "XDG_CACHE_HOME": self.base, "SSL_CERT_FILE": self.ca}
        result = lib.run_installer(["--download-only"], program=lib.LARGE_INSTALLER, env=env)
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
        observed["runs that blame the cached copy"] = [
            n for n, r in enumerate(self.runs, 1) if CACHED_COPY_DIFFERS.encode() in r.stdout + r.stderr]
        return observed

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


if __name__ == "__main__":
    lib.main()
