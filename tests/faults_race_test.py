"""Changes raced in at the one moment that a check by name leaves open: the
installer is stopped (syscall_fixture) as it is about to open a file of its
cache, the test changes the file system there, and the run goes on.

- Between the partial file's lstat and its open, something is put at its
  name: a named pipe, a link, another user's file. Each is refused through
  the open descriptor, and no run hangs writing into a pipe.
- Between the cache directory's checks and the download, a parent of the
  cache directory is swapped for a link to a directory of someone else's
  choosing (the parents may belong to someone else: XDG_CACHE_HOME=/tmp/x).
  The run keeps working in the directory it checked.
"""

import os
import tempfile
import unittest

import install_fixture as fx
import kalvo_testlib as lib
import syscall_fixture
from download_test import DONE, DOWNLOAD_ONLY
from faults_fixture import OTHER_UID, WAIT, FaultTestCase, Replacement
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


class MovedParentTest(RaceTestCase):
    """The cache base is a directory of another user's, open to all, as
    XDG_CACHE_HOME=/tmp/x makes it; so are the directories its owner offers
    as a replacement, with a cache directory ready inside."""

    def fresh_base(self):
        """A new base and decoy for each case; the paths follow them."""
        for directory in ("base", "decoy"):
            fresh = tempfile.mkdtemp(dir="/tmp", prefix=directory + "-")
            os.chown(fresh, OTHER_UID, OTHER_UID)
            os.chmod(fresh, 0o777)
            setattr(self, directory, fresh)
        self.final = lib.final_path(self.base)
        self.partial = self.final + ".partial"

    def swap_for_a_link(self, relative, uid):
        """The action: the element `relative` of the base (".", "Torvanel"
        or "Torvanel/KALVO") renamed away and replaced by a link to the same
        element under the decoy, whose cache directory belongs to `uid`.
        Returns the checked cache directory's new path and the decoy's."""
        decoy_cache = lib.cache_dir(self.decoy)
        os.makedirs(decoy_cache)
        os.chown(decoy_cache, uid, uid)
        os.chmod(decoy_cache, 0o700)
        swapped = os.path.normpath(os.path.join(self.base, relative))
        checked = lib.cache_dir(self.base).replace(swapped, swapped + "-checked", 1)

        def swap():
            os.rename(swapped, swapped + "-checked")
            os.symlink(os.path.normpath(os.path.join(self.decoy, relative)), swapped)
        return swap, checked, decoy_cache

    def test_download_only_keeps_writing_into_the_checked_directory(self):
        name = os.path.basename(self.final)
        for relative in (".", "Torvanel", "Torvanel/KALVO"):
            with self.subTest(swapped=relative):
                self.fresh_base()
                swap, checked, decoy_cache = self.swap_for_a_link(relative, lib.TEST_UID)
                run = self.start_stopped()
                # The final file's open is the download's first step.
                run.wait_and_act(name, swap)
                result = run.finish()
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 0)
                self.assertTrue(result.stdout.endswith(DONE + DOWNLOAD_ONLY), result.stdout)
                self.assertEqual(sorted(os.listdir(checked)), sorted(["installer.lock", name]))
                with open(os.path.join(checked, name), "rb") as f:
                    self.assertEqual(f.read(), self.package)
                self.assertEqual(os.listdir(decoy_cache), [])

    def test_a_full_run_installs_and_cleans_up_in_the_checked_directory(self):
        # Root run with a cache under another user's directory. The stand-in
        # package manager fails unless the package is in the checked
        # directory, and nothing in the decoy, while it runs.
        name = os.path.basename(self.final)
        for relative in (".", "Torvanel", "Torvanel/KALVO"):
            with self.subTest(swapped=relative):
                self.fresh_base()
                env = {"PATH": fx.ROOT_PATH, "HOME": "/root", "XDG_CACHE_HOME": self.base,
                       "SSL_CERT_FILE": self.ca}
                swap, checked, decoy_cache = self.swap_for_a_link(relative, 0)
                probes = [["test", "-f", os.path.join(checked, name)],
                          ["test", "!", "-e", os.path.join(decoy_cache, name)],
                          ["test", "!", "-e", os.path.join(decoy_cache, name + ".partial")]]
                with fx.staging_base(), fx.RecordingPackageManager(commands=probes) as pm:
                    run = self.start_stopped(args=(), uid=None, env=env)
                    run.wait_and_act(name, swap)
                    result = run.finish()
                    records = pm.records()
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 0)
                self.assertTrue(result.stdout.endswith(fx.INSTALLED_LINE.encode()), result.stdout)
                self.assertEqual(len(records), 1)
                self.assertEqual(records[0]["staged_sha256"], lib.test_row("deb")["sha256"])
                self.assertEqual(os.listdir(checked), ["installer.lock"])
                self.assertEqual(os.listdir(decoy_cache), [])


if __name__ == "__main__":
    lib.main()
