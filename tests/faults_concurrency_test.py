"""Many installers started at once for the same user: one takes the lock and
downloads, every other one stops at once, and the cache ends with the
verified package alone."""

import os
import sys

import faults_fixture as faults
import kalvo_testlib as lib
from cache_test import BUSY, lock_is_free, lock_path
from download_test import BYTES
from faults_fixture import FaultTestCase, Pause
from https_server import Response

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
        print("    %d installers started at once: 1 downloaded, %d refused" % (
            INSTALLERS, len(losers)), file=sys.stderr)


if __name__ == "__main__":
    lib.main()
