"""Many installers started at once for the same user: one takes the lock and
downloads, every other one stops at once, and the cache ends with the
verified package alone. The same holds when the lock file is removed or
replaced while the first one downloads."""

import os
import sys
import tempfile

import faults_fixture as faults
import kalvo_testlib as lib
from cache_test import BUSY, lock_is_free, lock_path
from download_test import BYTES, URL_PATH
from faults_fixture import FaultTestCase, Pause
from https_server import Response, serve_package

INSTALLERS = 16


class ManyInstallersTest(FaultTestCase):
    def test_one_installer_downloads_while_every_other_one_fails_at_once(self):
        # The answer stops half-way until the test lets it go on: by then the
        # winner holds the lock and half the package, and every other run
        # must have ended without waiting for it.
        half = BYTES // 2
        pause = Pause(self.partial, half)
        self.server.handler = lambda request: Response(
            200, [self.package[:half], pause, self.package[half:]])
        runs = [self.start() for _ in range(INSTALLERS)]
        try:
            pause.wait_reached()
            faults.wait_until(lambda: sum(run.running() for run in runs) <= 1,
                              "all installers but one to end")
            winner = next(run for run in runs if run.running())
            losers = [run.finish() for run in runs if run is not winner]

            self.assertFalse(lock_is_free(lock_path(self.base)))
            self.assertFalse(lock_is_free(lib.cache_dir(self.base)))
            self.assertEqual(len(self.server.requests), 1)
            self.assertEqual(faults.read_or_none(self.partial), self.package[:half])
            self.assertFalse(os.path.lexists(self.final))
            for result in losers:
                self.assertRefused(result, BUSY)
        finally:
            pause.go.set()
        self.assertVerified(winner.finish())
        self.assertEqual(len(self.server.requests), 1)
        self.assertEqual(sorted(os.listdir(lib.cache_dir(self.base))),
                         sorted(["installer.lock", os.path.basename(self.final)]))
        self.assertTrue(lock_is_free(lock_path(self.base)))
        self.assertTrue(lock_is_free(lib.cache_dir(self.base)))
        print("    %d installers started at once: 1 downloaded, %d refused" % (
            INSTALLERS, len(losers)), file=sys.stderr)


def replace_with_a_fresh_file(path):
    """Another empty regular file of the test user's renamed over `path`."""
    fresh = path + ".fresh"
    os.close(os.open(fresh, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600))
    os.chown(fresh, lib.TEST_UID, lib.TEST_UID)
    os.rename(fresh, path)


class OrphanedLockFileTest(FaultTestCase):
    def test_a_second_run_is_refused_when_the_lock_file_is_removed_or_replaced(self):
        # A cache cleaner or a hand-run rm takes the lock file away while the
        # first run downloads. A second run that then locked a new lock file
        # would resume the partial file the first one is writing.
        half = BYTES // 2
        for name, change in (("removed", os.unlink), ("replaced", replace_with_a_fresh_file)):
            with self.subTest(name):
                self.base = tempfile.mkdtemp(dir="/tmp", prefix="cache-")
                os.chown(self.base, lib.TEST_UID, lib.TEST_UID)
                self.final = lib.final_path(self.base)
                self.partial = self.final + ".partial"
                pause = Pause(self.partial, half)
                resumable = serve_package(self.package, URL_PATH)
                first = len(self.server.requests) + 1
                # Only the first answer pauses: a second run let past the lock
                # gets its range at once and shows in the requests.
                self.server.handler = lambda request: (
                    Response(200, [self.package[:half], pause, self.package[half:]])
                    if len(self.server.requests) == first else resumable(request))
                run = self.start()
                try:
                    pause.wait_reached()
                    partial = os.lstat(self.partial).st_ino
                    change(lock_path(self.base))
                    self.assertRefused(self.run_user(), BUSY)
                    self.assertEqual(len(self.server.requests), first)
                    self.assertEqual(os.lstat(self.partial).st_ino, partial)
                    self.assertEqual(faults.read_or_none(self.partial), self.package[:half])
                finally:
                    pause.go.set()
                self.assertVerified(run.finish())
                self.assertEqual(len(self.server.requests), first)
                self.assertTrue(lock_is_free(lib.cache_dir(self.base)))


if __name__ == "__main__":
    lib.main()
