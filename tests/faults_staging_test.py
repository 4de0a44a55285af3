"""A full disk under the root side's staging: a small tmpfs over /var/tmp in
the test's private mount namespace, and --install-verified run as the
elevation tool runs it. Whichever creation or write runs out of room, the
run ends with the system's error, the package manager never starts, and no
staging directory is left."""

import subprocess
import unittest

import install_fixture as fx
import kalvo_testlib as lib

NO_SPACE = "no space left on device"
STAGING_DIR = r"/var/tmp/kalvo-package-(0|[1-9][0-9]{0,9})"


class FullStagingDiskTest(unittest.TestCase):
    def test_each_step_of_the_staging_that_runs_out_of_room(self):
        size = lib.test_row("deb")["bytes"]
        pages = -(-size // 4096)
        cases = [
            # The tmpfs root takes one inode, the staging directory the next.
            ("no inode for the directory", "nr_inodes=1", r"mkdir %s" % STAGING_DIR),
            ("no inode for the staged file", "nr_inodes=2", r"open %s/kalvo\.deb" % STAGING_DIR),
            ("space for half the package", "size=%dk" % (pages * 2), r"write %s" % fx.STAGED_NAME),
            ("space for all but its last page", "size=%dk" % ((pages - 1) * 4),
             r"write %s" % fx.STAGED_NAME),
        ]
        for name, options, failing in cases:
            with self.subTest(name), fx.RecordingPackageManager() as pm:
                subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777," + options, "tmpfs",
                                "/var/tmp"], check=True)
                try:
                    result = fx.install_verified(fx.owned_package())
                    self.assertEqual(result.returncode, 1)
                    self.assertRegex(result.stderr.decode(),
                                     r"^KALVO : %s: %s\n$" % (failing, NO_SPACE))
                    self.assertEqual(pm.records(), [])
                    self.assertEqual(fx.staging_leftovers(), [])
                finally:
                    lib.unmount("/var/tmp")


if __name__ == "__main__":
    lib.main()
