"""Changes raced in at the one moment that a check by name leaves open: the
installer is stopped (syscall_fixture) as it is about to open a file of its
cache, the test changes the file system there, and the run goes on.

- Between the partial file's lstat and its open, something is put at its
  name: a named pipe, a link, another user's file. Each is refused through
  the open descriptor, and no run hangs writing into a pipe."""

import os
import unittest

import kalvo_testlib as lib
import syscall_fixture
from faults_fixture import WAIT, FaultTestCase, Replacement
from faults_local_test import LOOP, PARTIAL_NOT_PRIVATE
from syscall_fixture import StoppedAtOpen


def setUpModule():
    reason = syscall_fixture.unavailable()
    if reason:
        raise unittest.SkipTest(reason)


class RaceTestCase(FaultTestCase):
    def start_stopped(self, args=("--download-only",), uid=lib.TEST_UID, env=None):
        command = [lib.INSTALLER] + list(args)
        if uid is not None:
            command = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                       "--clear-groups"] + command
        run = StoppedAtOpen(command, env or self.env(), timeout=WAIT)
        self.addCleanup(run.stop)
        return run


class PartialFileRaceTest(RaceTestCase):
    def test_something_put_at_the_partial_name_between_its_lstat_and_its_open(self):
        # A new download: the lstat finds nothing, then the open finds what
        # was put there. A pipe passes every test but the file type; written
        # into, it would block the run for ever once full, lock held.
        refusals = {"named pipe": PARTIAL_NOT_PRIVATE, "hard link": PARTIAL_NOT_PRIVATE,
                    "another user's file": PARTIAL_NOT_PRIVATE,
                    "symbolic link": LOOP % self.partial}
        for kind in Replacement.KINDS:
            with self.subTest(kind=kind):
                if os.path.lexists(self.partial):
                    os.unlink(self.partial)
                self.server.requests.clear()
                replacement = Replacement(kind, self.outside, self.package[:1000])
                self.addCleanup(replacement.close)
                run = self.start_stopped()
                run.wait_and_act(os.path.basename(self.partial),
                                 lambda: replacement.put(self.partial))
                self.assertRefused(run.finish(), refusals[kind])
                replacement.assertUntouched(self, self.partial)
                self.assertFalse(os.path.lexists(self.final))
                self.assertEqual(self.server.requests, [])


if __name__ == "__main__":
    lib.main()
