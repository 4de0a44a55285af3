"""The root side of the installation, run as the elevation tool runs it:
the test installer with --install-verified, PKEXEC_UID and a package file on
standard input. The real dpkg and rpm install the tiny test packages in a
sandbox; a recording stand-in shows argument vectors, streams and statuses;
staging bases of the test's own stand over /var/tmp.
"""

import os
import pty
import signal
import stat
import subprocess
import tempfile
import unittest
import urllib.parse

import install_fixture as fx
import kalvo_testlib as lib
from https_server import HttpsServer, make_certificates, serve_package
from kalvo_testlib import error_line

UID = lib.TEST_UID


class RealPackageManagerTest(unittest.TestCase):
    """dpkg and rpm themselves install the staged copy."""

    def test_deb_is_installed_by_dpkg(self):
        with fx.package_manager_sandbox():
            result = fx.install_verified(fx.owned_package("deb"))
            self.assertEqual(result.stderr, b"")
            self.assertEqual(result.returncode, 0)
            fx.assert_installed_by_dpkg_then_purge(self)
            self.assertFalse(os.path.exists("/opt/kalvo/bin/kalvo"))

    def test_rpm_is_installed_by_rpm_and_installed_again_over_the_same_version(self):
        env = {"PATH": fx.ROOT_PATH, "HOME": "/root", "PKEXEC_UID": str(UID)}
        with fx.package_manager_sandbox(), lib.mounted_over("/etc/os-release", lib.FEDORA_OS_RELEASE):
            package = fx.owned_package("rpm")
            result = fx.install_verified(package, env=env)
            # Debian's rpm warns on every install that it is not the native tool.
            self.assertNotIn(b"KALVO", result.stderr)
            self.assertEqual(result.returncode, 0)
            query = subprocess.run(["rpm", "-q", "kalvo"], capture_output=True, text=True,
                                   env={"HOME": "/root", "PATH": fx.ROOT_PATH})
            self.assertEqual(query.stdout, "kalvo-0.4.39-1.noarch\n")
            self.assertTrue(os.access("/opt/kalvo/bin/kalvo", os.X_OK))

            # The same version again: rpm reinstalls it, as dpkg does.
            os.unlink("/opt/kalvo/bin/kalvo")
            again = fx.install_verified(package, env=env)
            self.assertNotIn(b"KALVO", again.stderr)
            self.assertEqual(again.returncode, 0)
            self.assertEqual(fx.installed_kalvo("rpm"), "0.4.39")
            self.assertTrue(os.access("/opt/kalvo/bin/kalvo", os.X_OK))
            self.assertEqual(fx.staging_leftovers(), [])

            subprocess.run(["rpm", "--erase", "kalvo"], check=True, capture_output=True,
                           env={"HOME": "/root", "PATH": fx.ROOT_PATH})
            self.assertFalse(os.path.exists("/opt/kalvo/bin/kalvo"))


class PackageManagerRunTest(unittest.TestCase):
    """How the package manager is started and what its outcome becomes."""

    def run_with_stand_in(self, kind="deb", os_release=lib.DEBIAN_OS_RELEASE, **stand_in):
        target = "/usr/bin/dpkg" if kind == "deb" else "/usr/bin/rpm"
        with fx.staging_base(), lib.mounted_over("/etc/os-release", os_release), \
                fx.RecordingPackageManager(target, **stand_in) as pm:
            result = fx.install_verified(fx.owned_package(kind), cwd="/usr/share")
            return result, pm.records(), fx.staging_leftovers()

    def test_each_kind_runs_its_manager_on_the_staged_copy(self):
        # rpm --upgrade alone would refuse the version already installed.
        for kind, os_release, command in [
                ("deb", lib.DEBIAN_OS_RELEASE, ["/usr/bin/dpkg", "--install"]),
                ("rpm", lib.FEDORA_OS_RELEASE, ["/usr/bin/rpm", "--upgrade", "--replacepkgs"])]:
            with self.subTest(kind=kind):
                result, records, leftovers = self.run_with_stand_in(kind, os_release)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
                self.assertEqual(len(records), 1)
                run = records[0]
                self.assertEqual(run["argv"][:-1], command)
                self.assertRegex(run["argv"][-1], "^%s$" % fx.STAGED_NAME)
                self.assertTrue(run["argv"][-1].endswith("/kalvo." + kind))
                self.assertEqual(run["staged_sha256"], lib.test_row(kind)["sha256"])
                self.assertEqual(run["staged_bytes"], lib.test_row(kind)["bytes"])
                self.assertEqual(stat.S_IMODE(run["staging_dir_mode"]), 0o700)
                self.assertTrue(stat.S_ISDIR(run["staging_dir_mode"]))
                self.assertEqual(stat.S_IMODE(run["staged_mode"]), 0o600)
                self.assertEqual((run["staging_dir_uid"], run["staged_uid"], run["euid"]), (0, 0, 0))
                # No terminal: /dev/null. Only the three streams; same directory
                # and environment as the installer.
                self.assertEqual(run["stdin"], "/dev/null")
                self.assertEqual(run["fds"], [0, 1, 2])
                self.assertEqual(run["cwd"], "/usr/share")
                self.assertEqual(run["env"]["PKEXEC_UID"], str(UID))
                self.assertEqual(leftovers, [])

    def test_controlling_terminal_becomes_the_package_managers_input(self):
        leader, follower = pty.openpty()
        os.set_inheritable(follower, True)

        def take_terminal():
            os.setsid()
            import fcntl
            import termios
            fcntl.ioctl(follower, termios.TIOCSCTTY, 0)

        env = {"PATH": fx.ROOT_PATH, "HOME": "/root", "PKEXEC_UID": str(UID)}
        try:
            with fx.staging_base(), fx.RecordingPackageManager() as pm:
                with open(fx.owned_package(), "rb") as package:
                    result = subprocess.run([lib.INSTALLER, "--install-verified"], env=env,
                                            stdin=package, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, timeout=120,
                                            preexec_fn=take_terminal, pass_fds=(follower,))
                records = pm.records()
        finally:
            os.close(leader)
            os.close(follower)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(records[0]["stdin"], "/dev/tty")
        self.assertEqual(records[0]["fds"], [0, 1, 2])

    def test_outcomes_of_the_package_manager_end_the_run(self):
        cases = [(dict(status=2), "exit status 2"),
                 (dict(status=1), "exit status 1"),
                 (dict(signal=signal.SIGKILL), "signal: killed"),
                 (dict(signal=signal.SIGTERM), "signal: terminated")]
        for stand_in, text in cases:
            with self.subTest(text=text):
                result, records, leftovers = self.run_with_stand_in(**stand_in)
                self.assertEqual(len(records), 1)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, error_line(text))
                self.assertEqual(leftovers, [])

    def test_package_manager_that_cannot_start_gives_the_start_failure(self):
        with fx.staging_base(), lib.mounted_over("/usr/bin/dpkg", "not a program\n", mode=0o644):
            result = fx.install_verified(fx.owned_package())
            self.assertEqual(result.stderr, error_line("fork/exec /usr/bin/dpkg: permission denied"))
            self.assertEqual(result.returncode, 1)
            self.assertEqual(fx.staging_leftovers(), [])

    def test_staging_directory_that_cannot_be_removed_fails_the_installation(self):
        # The package manager "succeeds" but leaves a mount on the staging
        # directory, so its removal fails with EBUSY.
        commands = [["mount", "-t", "tmpfs", "tmpfs", "{staging_dir}"]]
        with fx.staging_base(), fx.RecordingPackageManager(commands=commands) as pm:
            result = fx.install_verified(fx.owned_package())
            staging_dir = os.path.dirname(pm.records()[0]["argv"][2])
            leftovers = fx.staging_leftovers()
            lib.unmount(staging_dir)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, error_line(
            "nettoyage du paquet temporaire : unlinkat %s: device or resource busy" % staging_dir))
        self.assertEqual(leftovers, [os.path.basename(staging_dir)])

    def test_failing_package_manager_and_failing_clean_up_are_both_reported(self):
        commands = [["mount", "-t", "tmpfs", "tmpfs", "{staging_dir}"]]
        with fx.staging_base(), fx.RecordingPackageManager(status=2, commands=commands) as pm:
            result = fx.install_verified(fx.owned_package())
            staging_dir = os.path.dirname(pm.records()[0]["argv"][2])
            lib.unmount(staging_dir)
        self.assertEqual(result.stderr, error_line(
            "exit status 2\nnettoyage du paquet temporaire : unlinkat %s: device or resource busy"
            % staging_dir))


class SourceTest(unittest.TestCase):
    """What the root side accepts on its standard input."""

    def assertRefusedBeforeStaging(self, text, stderr_pattern=None, **run):
        with fx.staging_base(), fx.RecordingPackageManager() as pm:
            result = fx.install_verified(**run)
            if stderr_pattern is None:
                self.assertEqual(result.stderr, error_line(text))
            else:
                self.assertRegex(result.stderr, stderr_pattern)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(pm.records(), [])
            self.assertEqual(fx.staging_leftovers(), [])

    def test_sources_that_are_not_the_users_single_file_of_exact_size(self):
        package = lib.test_package_path("deb")
        with open(package, "rb") as f:
            content = f.read()
        other_owner = fx.owned_package(uid=UID + 1)
        linked = fx.owned_package()
        os.link(linked, linked + ".second")
        cases = {
            "other owner": dict(stdin_path=other_owner),
            "second hard link": dict(stdin_path=linked),
            "one byte short": dict(stdin_path=fx.owned_package(content=content[:-1])),
            "one byte long": dict(stdin_path=fx.owned_package(content=content + b"x")),
        }
        for name, run in cases.items():
            with self.subTest(name):
                self.assertRefusedBeforeStaging(fx.INVALID_SOURCE, **run)
        reader, writer = os.pipe()
        os.close(writer)
        for name, fd in [("pipe", reader), ("directory", os.open("/tmp", os.O_RDONLY)),
                         ("character device", os.open("/dev/zero", os.O_RDONLY))]:
            with self.subTest(name):
                try:
                    self.assertRefusedBeforeStaging(fx.INVALID_SOURCE, stdin=fd)
                finally:
                    os.close(fd)

    def test_a_host_without_libcrypto_stages_nothing(self):
        with lib.libcrypto_hidden():
            self.assertRefusedBeforeStaging(
                None, stdin_path=fx.owned_package(),
                stderr_pattern=rb"^KALVO : dlopen libcrypto\.so\.3, libcrypto\.so\.1\.1: [^\n]+\n$")

    def test_content_differing_by_one_byte_never_reaches_the_package_manager(self):
        with open(lib.test_package_path("deb"), "rb") as f:
            content = bytearray(f.read())
        content[len(content) // 2] ^= 0x01
        self.assertRefusedBeforeStaging(fx.MISMATCH, stdin_path=fx.owned_package(content=bytes(content)))

    def test_user_id_must_be_given_as_a_plain_decimal(self):
        package = fx.owned_package()
        for value in [None, "", "-1", "+4242", "4242 ", "4294967296", "４２４２"]:
            with self.subTest(value=value):
                env = {"PATH": fx.ROOT_PATH}
                if value is not None:
                    env["PKEXEC_UID"] = value
                self.assertRefusedBeforeStaging(fx.NEEDS_ADMIN, stdin_path=package, env=env)
        with self.subTest("leading zeros"), fx.staging_base(), fx.RecordingPackageManager() as pm:
            env = {"PATH": fx.ROOT_PATH, "PKEXEC_UID": "000%d" % UID}
            result = fx.install_verified(package, env=env)
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertEqual(len(pm.records()), 1)


class StagingBaseTest(unittest.TestCase):
    """/var/tmp as the root side finds it."""

    def run_over(self, directory):
        """Runs with `directory` bound over /var/tmp; returns (result, runs)."""
        subprocess.run(["mount", "--bind", directory, "/var/tmp"], check=True)
        try:
            with fx.RecordingPackageManager() as pm:
                result = fx.install_verified(fx.owned_package())
                return result, len(pm.records())
        finally:
            lib.unmount("/var/tmp")

    def test_modes_and_owners(self):
        cases = [(0o1777, 0, True), (0o755, 0, True), (0o700, 0, True), (0o1770, 0, True),
                 (0o777, 0, False), (0o775, 0, False), (0o757, 0, False),
                 (0o1777, UID, False), (0o755, UID, False)]
        for mode, owner, accepted in cases:
            with self.subTest(mode=oct(mode), owner=owner):
                directory = tempfile.mkdtemp(dir="/tmp", prefix="var-tmp-")
                os.chown(directory, owner, 0)
                os.chmod(directory, mode)
                result, runs = self.run_over(directory)
                if accepted:
                    self.assertEqual((result.returncode, result.stderr, runs), (0, b"", 1))
                    self.assertEqual(os.listdir(directory), [])
                else:
                    self.assertEqual(result.stderr, error_line(fx.INVALID_BASE))
                    self.assertEqual((result.returncode, runs), (1, 0))
                    self.assertEqual(os.listdir(directory), [])

    def test_link_file_or_nothing_at_var_tmp(self):
        # /var/tmp itself is replaced: a tmpfs over /var holds what stands there.
        sticky = "/var/real-tmp"
        cases = [("symbolic link to a sticky root directory", lambda: os.symlink(sticky, "/var/tmp"),
                  fx.INVALID_BASE),
                 ("regular file", lambda: open("/var/tmp", "w").close(), fx.INVALID_BASE),
                 ("missing", lambda: None, "lstat /var/tmp: no such file or directory")]
        for name, make, text in cases:
            with self.subTest(name):
                fx.mount_tmpfs("/var")
                try:
                    os.mkdir(sticky)
                    os.chmod(sticky, 0o1777)
                    make()
                    with fx.RecordingPackageManager() as pm:
                        result = fx.install_verified(fx.owned_package())
                        self.assertEqual(result.stderr, error_line(text))
                        self.assertEqual(result.returncode, 1)
                        self.assertEqual(pm.records(), [])
                    self.assertEqual(os.listdir(sticky), [])
                finally:
                    lib.unmount("/var")

    def test_full_staging_disk_gives_the_write_error_and_leaves_nothing(self):
        with fx.staging_base(size="1m"), fx.RecordingPackageManager() as pm:
            result = fx.install_verified(fx.owned_package())
            self.assertEqual(result.returncode, 1)
            self.assertRegex(result.stderr.decode(),
                             r"^KALVO : write %s: no space left on device\n$" % fx.STAGED_NAME)
            self.assertEqual(pm.records(), [])
            self.assertEqual(fx.staging_leftovers(), [])


class RootDefaultModeTest(unittest.TestCase):
    """The default mode run by root: no elevation, the same process installs."""

    def test_root_installs_directly_and_removes_the_cached_download(self):
        home = lib.make_home(0)
        final = fx.place_verified_copy(home, uid=0)
        reader, writer = os.pipe()
        try:
            with fx.staging_base(), fx.RecordingPackageManager() as pm, \
                    lib.mounted_over("/usr/bin/pkexec", "#!/bin/sh\nexit 99\n", mode=0o755):
                result = subprocess.run([lib.INSTALLER], env={"PATH": fx.ROOT_PATH, "HOME": home},
                                        stdin=reader, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, timeout=120)
                records = pm.records()
        finally:
            os.close(reader)
            os.close(writer)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)
        # No approval request and no pkexec: the closing line only.
        self.assertEqual(result.stdout.decode(), fx.INSTALLED_LINE)
        self.assertEqual(len(records), 1)
        self.assertTrue(records[0]["stdin"].startswith("pipe:"), records[0]["stdin"])
        self.assertEqual(records[0]["staged_sha256"], lib.test_row("deb")["sha256"])
        self.assertNotIn("PKEXEC_UID", records[0]["env"])
        self.assertFalse(os.path.exists(final))

    def test_root_installs_with_the_real_dpkg(self):
        home = lib.make_home(0)
        final = fx.place_verified_copy(home, uid=0)
        with fx.package_manager_sandbox():
            result = lib.run_installer([], env={"PATH": fx.ROOT_PATH, "HOME": home})
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(result.stdout.decode().endswith(fx.INSTALLED_LINE))
            status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "kalvo"],
                                    capture_output=True, text=True)
            self.assertEqual(status.stdout, "install ok installed")
            self.assertFalse(os.path.exists(final))
            subprocess.run(["dpkg", "--purge", "kalvo"], check=True, capture_output=True)

    def test_root_downloads_and_installs_the_rpm_with_the_real_rpm(self):
        ca, cert, key = make_certificates("/tmp/install-certs", lib.TEST_HOST)
        with open(lib.test_package_path("rpm"), "rb") as f:
            package = f.read()
        path = urllib.parse.urlsplit(lib.test_row("rpm")["url"]).path
        home = lib.make_home(0)
        root_env = {"PATH": fx.ROOT_PATH, "HOME": "/root"}
        with fx.package_manager_sandbox(), \
                lib.mounted_over("/etc/os-release", lib.FEDORA_OS_RELEASE), \
                HttpsServer(cert, key, serve_package(package, path)) as server:
            # rpm finds root's database under HOME; the cache is under XDG_CACHE_HOME.
            env = {"PATH": fx.ROOT_PATH, "HOME": "/root", "XDG_CACHE_HOME": home + "/.cache",
                   "SSL_CERT_FILE": ca}
            result = lib.run_installer([], env=env)
            self.assertEqual(len(server.requests), 1)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertNotIn(b"KALVO :", result.stderr)
            stdout = result.stdout.decode()
            self.assertNotIn(fx.CONFIRM_LINE, stdout)
            self.assertIn("Paquet vérifié.\n", stdout)
            self.assertTrue(stdout.endswith(fx.INSTALLED_LINE), stdout)
            query = subprocess.run(["rpm", "-q", "kalvo"], capture_output=True, text=True,
                                   env=root_env)
            self.assertEqual(query.stdout, "kalvo-0.4.39-1.noarch\n")
            subprocess.run(["rpm", "--erase", "kalvo"], check=True, capture_output=True, env=root_env)
        self.assertEqual(os.listdir(lib.cache_dir(home + "/.cache")), ["installer.lock"])

    def test_failure_as_root_keeps_the_download_and_wraps_the_error(self):
        home = lib.make_home(0)
        final = fx.place_verified_copy(home, uid=0)
        with fx.staging_base(), fx.RecordingPackageManager(status=2):
            result = lib.run_installer([], env={"PATH": fx.ROOT_PATH, "HOME": home})
        self.assertEqual(result.stderr, error_line(fx.TO_CHECK + "exit status 2"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertTrue(os.path.exists(final))

    def test_a_download_gone_from_the_cache_is_not_said_to_be_kept(self):
        # The package manager stand-in changes the cache, then succeeds or
        # fails: only the file handed over is "conservé".
        home = lib.make_home(0)
        final = lib.final_path(os.path.join(home, ".cache"))
        replace = [["cp", lib.test_package_path("deb"), final + ".new"],
                   ["mv", final + ".new", final]]
        cases = [("removed, then success", [["rm", final]], 0,
                  fx.DOWNLOAD_GONE_LINE + fx.INSTALLED_LINE, b"", False),
                 ("removed, then failure", [["rm", final]], 1,
                  "", error_line(fx.TO_CHECK_GONE + "exit status 1"), False),
                 ("replaced, then success", replace, 0,
                  fx.CACHE_CHANGED_LINE + fx.INSTALLED_LINE, b"", True),
                 ("replaced, then failure", replace, 1,
                  "", error_line(fx.TO_CHECK_GONE + "exit status 1"), True)]
        for name, commands, status, stdout, stderr, replaced in cases:
            with self.subTest(name):
                fx.place_verified_copy(home, uid=0)
                handed_over = os.stat(final).st_ino
                with fx.staging_base(), fx.RecordingPackageManager(status=status,
                                                                   commands=commands) as pm:
                    result = lib.run_installer([], env={"PATH": fx.ROOT_PATH, "HOME": home})
                    self.assertEqual(len(pm.records()), 1)
                self.assertEqual((result.returncode, result.stdout.decode(), result.stderr),
                                 (1 if status else 0, stdout, stderr))
                expected = ["installer.lock"] + ([os.path.basename(final)] if replaced else [])
                self.assertEqual(sorted(os.listdir(os.path.dirname(final))), sorted(expected))
                if replaced:
                    self.assertNotEqual(os.stat(final).st_ino, handed_over)


if __name__ == "__main__":
    lib.main()
