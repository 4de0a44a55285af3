"""The standard streams as a careless or hostile parent leaves them: one of
them closed (`>&-`, `<&-`, a launcher that closed them), or standard output
a pipe whose reader is gone (`kalvo-installer --download-only | head -c 20`).

In every mode the run ends as it would otherwise. Nothing that the installer
opens (the lock file above all) takes the place of a closed stream, so no
message lands in the lock file and no child gets it as a stream: a closed
stream reaches the package manager as /dev/null. A write into a closed pipe
does not end the run, and the package manager gets SIGPIPE's default
disposition back. The runs as an ordinary user through pkexec are in
elevation_test.py.
"""

import os
import subprocess

import install_fixture as fx
import kalvo_testlib as lib
from download_test import DONE, DOWNLOAD_ONLY, DownloadTestCase, announcement
from driver_test import VERIFIED_LINE

STREAMS = ("standard input", "standard output", "standard error")


def run_closing(command, env, closed=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE):
    """Runs `command` with the descriptor `closed` (0, 1 or 2) closed, as a
    parent that closed it before the exec leaves it."""
    close = (lambda: os.close(closed)) if closed is not None else None
    return subprocess.run(command, env=env, stdin=stdin, stdout=stdout,
                          stderr=subprocess.PIPE, preexec_fn=close, timeout=120)


def as_user(args):
    return ["setpriv", "--reuid=%d" % lib.TEST_UID, "--regid=%d" % lib.TEST_UID,
            "--clear-groups", lib.INSTALLER] + list(args)


class StreamsTestCase(DownloadTestCase):
    def setUp(self):
        super().setUp()
        os.chown(self.base, lib.TEST_UID, lib.TEST_UID)
        self.lock = os.path.join(lib.cache_dir(self.base), "installer.lock")

    def root_env(self):
        return self.env(PATH=fx.ROOT_PATH, HOME="/root")

    def fresh_cache(self):
        for path in (self.final, self.partial, self.lock):
            if os.path.lexists(path):
                os.unlink(path)

    def assertLockFileEmpty(self):
        self.assertEqual(os.path.getsize(self.lock), 0, "something was written into the lock file")

    def assertChildStreams(self, record, closed=None, output="pipe:"):
        """The package manager's streams: /dev/null as input (there is no
        terminal), the installer's own output streams (`output` for a
        stream left open, /dev/null for the closed one), and SIGPIPE as
        the default."""
        expected = ["/dev/null", output, "pipe:"]
        if closed in (1, 2):
            expected[closed] = "/dev/null"
        for fd, (target, start) in enumerate(zip(record["streams"], expected)):
            self.assertTrue(target and target.startswith(start),
                            "%s of the package manager: %s" % (STREAMS[fd], target))
        self.assertEqual(record["fds"], [0, 1, 2])
        self.assertEqual(record["sigpipe"], "default")


class ClosedStreamTest(StreamsTestCase):
    """One standard stream closed at a time, in each mode."""

    def expect_output(self, result, closed, stdout):
        self.assertEqual(result.stdout, b"" if closed == 1 else stdout)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)

    def test_verify_only(self):
        for closed in (0, 1, 2):
            with self.subTest(closed=STREAMS[closed]):
                result = run_closing([lib.INSTALLER, "--verify-only"], {}, closed)
                self.expect_output(result, closed, VERIFIED_LINE)

    def test_download_only(self):
        for closed in (0, 1, 2):
            with self.subTest(closed=STREAMS[closed]):
                self.fresh_cache()
                result = run_closing(as_user(["--download-only"]), self.env(), closed)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                if closed != 1:
                    self.assertTrue(result.stdout.startswith(announcement(len(self.package))))
                    self.assertTrue(result.stdout.endswith(DONE + DOWNLOAD_ONLY))
                self.assertEqual(self.read(self.final), self.package)
                self.assertLockFileEmpty()

    def test_full_run_as_root(self):
        # Root installs in the same process: the package manager reads the
        # installer's own standard input.
        for closed in (0, 1, 2):
            with self.subTest(closed=STREAMS[closed]):
                self.fresh_cache()
                with fx.staging_base(), fx.RecordingPackageManager() as pm:
                    result = run_closing([lib.INSTALLER], self.root_env(), closed)
                    records = pm.records()
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                if closed != 1:
                    self.assertTrue(result.stdout.endswith(fx.INSTALLED_LINE.encode()))
                self.assertEqual(len(records), 1)
                self.assertChildStreams(records[0], closed)
                self.assertFalse(os.path.exists(self.final))
                self.assertLockFileEmpty()

    def test_install_verified(self):
        # Without standard input there is no package: refused like any other
        # source that is not the user's file.
        env = {"PATH": fx.ROOT_PATH, "HOME": "/root", "PKEXEC_UID": str(lib.TEST_UID)}
        package = fx.owned_package()
        for closed in (0, 1, 2):
            with self.subTest(closed=STREAMS[closed]), open(package, "rb") as stdin, \
                    fx.staging_base(), fx.RecordingPackageManager() as pm:
                result = run_closing([lib.INSTALLER, "--install-verified"], env, closed, stdin)
                records = pm.records()
                self.assertEqual(fx.staging_leftovers(), [])
                if closed == 0:
                    self.assertEqual(result.stderr, lib.error_line(fx.INVALID_SOURCE))
                    self.assertEqual((result.returncode, records), (1, []))
                else:
                    self.expect_output(result, closed, b"")
                    self.assertEqual(len(records), 1)
                    self.assertChildStreams(records[0], closed)


class ClosedPipeTest(StreamsTestCase):
    """Standard output a pipe whose reader is gone: every message fails with
    EPIPE, and the run goes on as if nobody were reading a terminal."""

    def run_into_closed_pipe(self, command, env):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            # subprocess gives the child SIGPIPE's default disposition, as a shell does.
            return run_closing(command, env, stdout=writer)
        finally:
            os.close(writer)

    def test_verify_only(self):
        result = self.run_into_closed_pipe([lib.INSTALLER, "--verify-only"], {})
        self.assertEqual((result.returncode, result.stderr), (0, b""))

    def test_download_only(self):
        result = self.run_into_closed_pipe(as_user(["--download-only"]), self.env())
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(self.read(self.final), self.package)

    def test_full_run_as_root(self):
        with fx.staging_base(), fx.RecordingPackageManager() as pm:
            result = self.run_into_closed_pipe([lib.INSTALLER], self.root_env())
            records = pm.records()
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(len(records), 1)
        self.assertEqual(records[0]["staged_sha256"], lib.test_row("deb")["sha256"])
        self.assertChildStreams(records[0])
        self.assertFalse(os.path.exists(self.final))


if __name__ == "__main__":
    lib.main()
