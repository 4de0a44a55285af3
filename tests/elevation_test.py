"""The default mode as an ordinary user, end to end through the real
/usr/bin/pkexec, polkitd and a system bus started for the test: approval,
the hand-off of the open cached package to the elevated run, the package
manager inside it, and the clean-up of the cache afterwards.

Each run starts with a verified copy already at the final path (a finished
download), so no server is needed: the download phase reuses it.
"""

import os
import subprocess
import urllib.parse
import unittest

import install_fixture as fx
import kalvo_testlib as lib
import polkit_fixture
from https_server import HttpsServer, make_certificates, serve_package
from kalvo_testlib import error_line
from streams_test import run_closing

UID = polkit_fixture.UID
polkit = None


def setUpModule():
    global polkit
    reason = polkit_fixture.available()
    if reason:
        raise unittest.SkipTest(reason)
    polkit = polkit_fixture.Polkit()
    polkit.start()


def tearDownModule():
    if polkit:
        polkit.stop()


class ElevationTest(unittest.TestCase):
    def setUp(self):
        polkit.reset()
        self.home = lib.make_home(UID)
        self.final = fx.place_verified_copy(self.home, uid=UID)
        self.installer = polkit_fixture.installer_copy()

    def run_as_user(self, program=None):
        return lib.run_installer([], program=program or self.installer, uid=UID,
                                 env={"PATH": "/usr/bin:/bin", "HOME": self.home})

    def assertInstalled(self, result, *lines):
        """Success: the approval line, whatever the package manager wrote, then `lines`."""
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)
        stdout = result.stdout.decode()
        self.assertTrue(stdout.startswith(fx.CONFIRM_LINE), stdout)
        self.assertTrue(stdout.endswith("".join(lines) + fx.INSTALLED_LINE), stdout)

    def test_user_installs_through_pkexec_with_the_real_dpkg(self):
        with fx.package_manager_sandbox():
            result = self.run_as_user()
            self.assertInstalled(result)
            fx.assert_installed_by_dpkg_then_purge(self)
        self.assertEqual(polkit.asked(), 1)
        self.assertFalse(os.path.exists(self.final))

    def test_user_downloads_and_installs_with_the_real_dpkg(self):
        os.unlink(self.final)
        ca, cert, key = make_certificates("/tmp/elevation-certs", lib.TEST_HOST)
        with open(lib.test_package_path("deb"), "rb") as f:
            package = f.read()
        path = urllib.parse.urlsplit(lib.test_row("deb")["url"]).path
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "SSL_CERT_FILE": ca}
        with fx.package_manager_sandbox(), \
                HttpsServer(cert, key, serve_package(package, path)) as server:
            result = lib.run_installer([], program=self.installer, uid=UID, env=env)
            self.assertEqual(len(server.requests), 1)
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            stdout = result.stdout.decode()
            downloaded, _, rest = stdout.partition(fx.CONFIRM_LINE)
            self.assertTrue(downloaded.endswith("Paquet vérifié.\n"), stdout)
            self.assertTrue(rest.endswith(fx.INSTALLED_LINE), stdout)
            status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "kalvo"],
                                    capture_output=True, text=True)
            self.assertEqual(status.stdout, "install ok installed")
            subprocess.run(["dpkg", "--purge", "kalvo"], check=True, capture_output=True)
        self.assertEqual(os.listdir(os.path.dirname(self.final)), ["installer.lock"])

    def test_elevated_run_gets_the_open_package_and_the_users_id(self):
        # The user's run keeps the installer lock, both the lock file's and the
        # cache directory's, while the elevated run works.
        lock = os.path.join(os.path.dirname(self.final), "installer.lock")
        seen = os.path.join(os.path.dirname(self.installer), "lock-state")
        probe = ["sh", "-c", "for f in %s %s; do if flock -n $f true; then echo free; "
                 "else echo held; fi; done > %s" % (lock, os.path.dirname(lock), seen)]
        with fx.staging_base(), fx.RecordingPackageManager(commands=[probe]) as pm:
            result = self.run_as_user()
            records = pm.records()
        with open(seen) as f:
            self.assertEqual(f.read(), "held\nheld\n")
        self.assertEqual(result.stdout.decode(), fx.CONFIRM_LINE + fx.INSTALLED_LINE)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(len(records), 1)
        run = records[0]
        self.assertEqual(run["env"]["PKEXEC_UID"], str(UID))
        self.assertEqual((run["uid"], run["euid"]), (0, 0))
        self.assertEqual(run["staged_sha256"], lib.test_row("deb")["sha256"])
        self.assertEqual(run["fds"], [0, 1, 2])
        self.assertFalse(os.path.exists(self.final))

    def test_refused_approval_keeps_the_download_for_the_next_run(self):
        polkit.set_answer("no")
        with fx.staging_base(), fx.RecordingPackageManager() as pm:
            refused = self.run_as_user()
            self.assertEqual(pm.records(), [])
            self.assertEqual(refused.stdout.decode(), fx.CONFIRM_LINE)
            # pkexec's own complaint, then the installer's line.
            self.assertTrue(refused.stderr.endswith(error_line(fx.TO_CHECK + "exit status 127")),
                            refused.stderr)
            self.assertEqual(refused.returncode, 1)
            self.assertTrue(os.path.exists(self.final))

            # The next run finds the verified copy (there is no server to
            # download from) and installs it.
            polkit.set_answer("yes")
            again = self.run_as_user()
            self.assertEqual(again.stdout.decode(), fx.CONFIRM_LINE + fx.INSTALLED_LINE)
            self.assertEqual(len(pm.records()), 1)
        self.assertFalse(os.path.exists(self.final))

    def test_package_manager_failing_in_the_elevated_run(self):
        with fx.staging_base(), fx.RecordingPackageManager(status=2):
            result = self.run_as_user()
            self.assertEqual(fx.staging_leftovers(), [])
        self.assertEqual(result.stdout.decode(), fx.CONFIRM_LINE)
        self.assertEqual(result.stderr, error_line("exit status 2") +
                         error_line(fx.TO_CHECK + "exit status 1"))
        self.assertEqual(result.returncode, 1)
        self.assertTrue(os.path.exists(self.final))

    def test_cache_changed_during_the_installation(self):
        replacement = self.final + ".new"
        cases = [("replaced", [["cp", lib.test_package_path("deb"), replacement],
                               ["mv", replacement, self.final]], True, fx.CACHE_CHANGED_LINE),
                 ("deleted", [["rm", self.final]], False, fx.DOWNLOAD_GONE_LINE)]
        for name, commands, stays, line in cases:
            with self.subTest(name):
                self.final = fx.place_verified_copy(self.home, uid=UID)
                with fx.staging_base(), fx.RecordingPackageManager(commands=commands) as pm:
                    before = os.stat(self.final).st_ino
                    result = self.run_as_user()
                    self.assertEqual(len(pm.records()), 1)
                self.assertInstalled(result, line)
                self.assertEqual(result.stdout.decode(), fx.CONFIRM_LINE + line + fx.INSTALLED_LINE)
                self.assertEqual(os.path.exists(self.final), stays)
                if stays:
                    # The file now there is kept: it is not the one handed over.
                    self.assertNotEqual(os.stat(self.final).st_ino, before)

    def test_download_deleted_during_a_failing_elevated_run(self):
        with fx.staging_base(), fx.RecordingPackageManager(status=2, commands=[["rm", self.final]]):
            result = self.run_as_user()
        self.assertEqual(result.stdout.decode(), fx.CONFIRM_LINE)
        # The elevated run's own line, then the user's run's.
        self.assertEqual(result.stderr, error_line("exit status 2") +
                         error_line(fx.TO_CHECK_GONE + "exit status 1"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(os.listdir(os.path.dirname(self.final)), ["installer.lock"])

    def test_removal_that_fails_keeps_the_download_and_still_succeeds(self):
        cache = os.path.dirname(self.final)
        commands = [["chmod", "0500", cache]]
        with fx.staging_base(), fx.RecordingPackageManager(commands=commands):
            result = self.run_as_user()
        os.chmod(cache, 0o700)
        self.assertEqual(result.stdout.decode(), fx.CONFIRM_LINE + fx.KEPT_PREFIX +
                         "unlink %s: permission denied\n" % self.final + fx.INSTALLED_LINE)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(os.path.exists(self.final))

    def test_elevated_run_is_the_same_program_file_after_it_was_replaced(self):
        # While pkexec waits for the decision, the installer's file is deleted
        # and an impostor put at its name; the elevated run must still be the
        # original program, which the hand-off path names by its open file.
        directory = os.path.dirname(self.installer)
        os.chmod(directory, 0o777)
        polkit.set_hook("rm %(p)s\nprintf '#!/bin/sh\\necho impostor >&2\\nexit 3\\n' > %(p)s\n"
                        "chmod 755 %(p)s\n" % {"p": self.installer})
        with fx.staging_base(), fx.RecordingPackageManager() as pm:
            result = self.run_as_user()
            records = pm.records()
        self.assertEqual(polkit.hook_log(), "")
        with open(self.installer) as f:
            self.assertIn("impostor", f.read())
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout.decode(), fx.CONFIRM_LINE + fx.INSTALLED_LINE)
        self.assertEqual(len(records), 1)

    def test_standard_streams_left_closed_or_broken_by_the_parent(self):
        # Nothing the user's run opens takes a closed stream's place: the lock
        # file reaches neither pkexec nor, through it, the package manager,
        # and no message lands in it. A closed pipe ends no run.
        lock = os.path.join(os.path.dirname(self.final), "installer.lock")
        command = ["setpriv", "--reuid=%d" % UID, "--regid=%d" % UID, "--clear-groups",
                   self.installer]
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home}
        for closed, broken_pipe in [(0, False), (1, False), (2, False), (None, True)]:
            with self.subTest(closed=closed, broken_pipe=broken_pipe):
                self.final = fx.place_verified_copy(self.home, uid=UID)
                if os.path.exists(lock):
                    os.unlink(lock)
                stdout = subprocess.PIPE
                if broken_pipe:
                    reader, stdout = os.pipe()
                    os.close(reader)
                with fx.staging_base(), fx.RecordingPackageManager() as pm:
                    result = run_closing(command, env, closed, stdout=stdout)
                    records = pm.records()
                if broken_pipe:
                    os.close(stdout)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                if closed != 1 and not broken_pipe:
                    self.assertEqual(result.stdout.decode(), fx.CONFIRM_LINE + fx.INSTALLED_LINE)
                self.assertEqual(os.path.getsize(lock), 0)
                self.assertEqual(len(records), 1)
                expected = ["/dev/null", "pipe:", "pipe:"]
                if closed in (1, 2):
                    expected[closed] = "/dev/null"
                for target, start in zip(records[0]["streams"], expected):
                    self.assertTrue(target and target.startswith(start), records[0]["streams"])
                self.assertEqual(records[0]["sigpipe"], "default")
                self.assertFalse(os.path.exists(self.final))

    def test_elevation_tool_that_cannot_start(self):
        with lib.mounted_over("/usr/bin/pkexec", "not a program\n", mode=0o644):
            result = self.run_as_user()
        self.assertEqual(result.stdout.decode(), fx.CONFIRM_LINE)
        self.assertEqual(result.stderr, error_line(
            fx.TO_CHECK + "fork/exec /usr/bin/pkexec: permission denied"))
        self.assertEqual(result.returncode, 1)
        self.assertTrue(os.path.exists(self.final))

    def test_without_a_verified_copy_nothing_is_asked(self):
        # A second hard link makes the cached copy unusable before any approval.
        os.link(self.final, self.final + ".link")
        with fx.staging_base(), fx.RecordingPackageManager() as pm:
            result = self.run_as_user()
            self.assertEqual(pm.records(), [])
        self.assertEqual(result.returncode, 1)
        self.assertNotIn(fx.CONFIRM_LINE.encode(), result.stdout)
        self.assertEqual(polkit.asked(), 0)


if __name__ == "__main__":
    lib.main()
