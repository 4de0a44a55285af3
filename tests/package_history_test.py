"""The full default run on a host whose package system has a history, with
the real dpkg and rpm writing only to private layers (install_fixture's
sandbox): KALVO already installed in the same, an older or a newer version,
and another package manager holding its lock. Each case runs as root and as
an ordinary user through the real pkexec and polkitd, and downloads from the
tests' HTTPS server, which counts the requests.
"""

import contextlib
import fcntl
import os
import pty
import select
import subprocess
import sys
import termios
import time
import unittest
import urllib.parse

import install_fixture as fx
import kalvo_testlib as lib
import polkit_fixture
from https_server import HttpsServer, make_certificates, serve_package
from kalvo_testlib import error_line

UID = polkit_fixture.UID
WHO = ("root", "user")
KINDS = ("deb", "rpm")
OLDER, NEWER = "0.4.38", "0.5.0"
HISTORY_PACKAGES = "/tmp/history-packages"
DPKG_FRONTEND_LOCK = "/var/lib/dpkg/lock-frontend"
RPM_TRANSACTION_LOCK = "/root/.rpmdb/.rpm.lock"  # Debian's rpm: root's database in ~/.rpmdb
RPM_WAITS = "warning: waiting for transaction lock on %s\n" % RPM_TRANSACTION_LOCK

polkit = None
polkit_missing = None
certificates = None


def setUpModule():
    global polkit, polkit_missing, certificates
    certificates = make_certificates("/tmp/history-certs", lib.TEST_HOST)
    # Tiny packages of the other versions; 0.4.39's are the test release's.
    for version in (OLDER, NEWER):
        subprocess.run([os.path.join(lib.SOURCE_DIR, "tests", "packages", "make_packages.sh"),
                        HISTORY_PACKAGES, "1000", version], check=True)
    polkit_missing = polkit_fixture.available()
    if not polkit_missing:
        polkit = polkit_fixture.Polkit()
        polkit.start()


def tearDownModule():
    if polkit:
        polkit.stop()


def install_directly(kind, version):
    """Installs kalvo `version` with the package manager itself, as an
    earlier installation of another release left it."""
    package = os.path.join(HISTORY_PACKAGES, "kalvo-%s.%s" % (version, kind))
    command = ["dpkg", "--install"] if kind == "deb" else ["rpm", "--upgrade"]
    subprocess.run(command + [package], check=True, capture_output=True, env=fx.ROOT_ENV)
    assert fx.installed_kalvo(kind) == version


@contextlib.contextmanager
def lock_held(path):
    """Another process holds an fcntl write lock on `path` for the block's
    duration, as apt, an unattended upgrade or rpm does; yields its pid."""
    hold = ("import fcntl, os, sys\n"
            "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o640)\n"
            "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
            "print('locked', flush=True)\n"
            "sys.stdin.read()\n")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    holder = subprocess.Popen([sys.executable, "-c", hold, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        # Bounded: a holder that never gets its lock must not hold up the file.
        ready, _, _ = select.select([holder.stdout], [], [], 60)
        assert ready and holder.stdout.readline() == b"locked\n"
        yield holder.pid
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
        holder.stdout.close()


class Installer:
    """Full runs by `who`: "root" (no elevation) or "user" (the test user,
    through pkexec), all with one home and so one cache."""

    def __init__(self, who):
        self.who = who
        uid = 0 if who == "root" else UID
        self.home = lib.make_home(uid)
        self.cache = lib.cache_dir(self.home + "/.cache")
        self.command = [lib.INSTALLER]
        # rpm finds root's database under HOME; pkexec gives the elevated run HOME=/root.
        self.env = {"PATH": fx.ROOT_PATH, "HOME": "/root", "XDG_CACHE_HOME": self.home + "/.cache",
                    "SSL_CERT_FILE": certificates[0]}
        if who == "user":
            self.command = ["setpriv", "--reuid=%d" % UID, "--regid=%d" % UID, "--clear-groups",
                            polkit_fixture.installer_copy()]
            self.env = {"PATH": "/usr/bin:/bin", "HOME": self.home,
                        "SSL_CERT_FILE": certificates[0]}

    def run(self):
        """A run without a controlling terminal."""
        return subprocess.run(self.command, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                              start_new_session=True)

    def start_in_terminal(self, terminal):
        """A run in a new session whose controlling terminal, and standard
        input, is `terminal` (a pty's follower), as in a terminal window."""
        def take_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        return subprocess.Popen(self.command, env=self.env, stdin=terminal,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=take_terminal)

    def cache_files(self):
        return sorted(os.listdir(self.cache))

    def kept_download(self, kind):
        return sorted(["installer.lock", os.path.basename(lib.final_path(self.home + "/.cache",
                                                                         kind))])

    def failure_tail(self, status):
        """The last lines of a run whose package manager exited with
        `status`: as root, its status itself; through pkexec, the elevated
        run's line, then its own status 1."""
        if self.who == "root":
            return error_line(fx.TO_CHECK + "exit status %d" % status)
        return error_line("exit status %d" % status) + error_line(fx.TO_CHECK + "exit status 1")


class HistoryTestCase(unittest.TestCase):
    def setUp(self):
        if polkit:
            polkit.reset()

    def for_each(self, cases, check):
        """Runs `check(installer, case)` for each case, as root and as the
        user, each as a subtest; the user's are skipped where pkexec cannot
        run."""
        for case in cases:
            for who in WHO:
                with self.subTest(who=who, case=case):
                    if who == "user" and polkit_missing:
                        self.skipTest(polkit_missing)
                    check(Installer(who), case)

    @contextlib.contextmanager
    def host(self, kind, installed=None):
        """A `kind` host with its real package manager in private layers,
        kalvo `installed` there first if given, and the tests' server with
        the release's package; yields the server."""
        with open(lib.test_package_path(kind), "rb") as f:
            package = f.read()
        path = urllib.parse.urlsplit(lib.test_row(kind)["url"]).path
        _, cert, key = certificates
        with contextlib.ExitStack() as stack:
            stack.enter_context(fx.package_manager_sandbox())
            if kind == "rpm":
                stack.enter_context(lib.mounted_over("/etc/os-release", lib.FEDORA_OS_RELEASE))
            if installed:
                install_directly(kind, installed)
            yield stack.enter_context(HttpsServer(cert, key, serve_package(package, path)))

    def assertInstalled(self, result, installer):
        """Success: the closing line last, no error line, the cache empty."""
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(b"KALVO :", result.stderr)
        stdout = result.stdout.decode()
        self.assertTrue(stdout.endswith(fx.INSTALLED_LINE), stdout)
        self.assertEqual(installer.who == "user", fx.CONFIRM_LINE in stdout)
        self.assertEqual(installer.cache_files(), ["installer.lock"])


class InstalledAlreadyTest(HistoryTestCase):
    """KALVO is installed before the run."""

    def test_a_second_run_reinstalls_the_same_version(self):
        def check(installer, kind):
            with self.host(kind) as server:
                self.assertInstalled(installer.run(), installer)
                # A damaged installation, which the second run must repair.
                os.unlink("/opt/kalvo/bin/kalvo")
                self.assertInstalled(installer.run(), installer)
                self.assertEqual(fx.installed_kalvo(kind), lib.VERSION)
                self.assertTrue(os.access("/opt/kalvo/bin/kalvo", os.X_OK))
                self.assertEqual(len(server.requests), 2)

        self.for_each(KINDS, check)

    def test_an_older_version_is_upgraded(self):
        def check(installer, kind):
            with self.host(kind, installed=OLDER):
                self.assertInstalled(installer.run(), installer)
                self.assertEqual(fx.installed_kalvo(kind), lib.VERSION)

        self.for_each(KINDS, check)

    def test_a_newer_version_is_downgraded_by_dpkg_and_refused_by_rpm(self):
        # What each package manager does by itself, passed on as it is.
        refusal = (b"\tpackage kalvo-0.5.0-1.noarch (which is newer than kalvo-0.4.39-1.noarch)"
                   b" is already installed\n")

        def check(installer, kind):
            with self.host(kind, installed=NEWER):
                result = installer.run()
                if kind == "deb":
                    self.assertInstalled(result, installer)
                    self.assertIn(b"dpkg: warning: downgrading kalvo from 0.5.0 to 0.4.39\n",
                                  result.stderr)
                    self.assertEqual(fx.installed_kalvo(kind), lib.VERSION)
                    return
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.endswith(refusal + installer.failure_tail(2)),
                                result.stderr)
                self.assertNotIn(fx.INSTALLED_LINE, result.stdout.decode())
                self.assertEqual(fx.installed_kalvo(kind), NEWER)
                self.assertEqual(installer.cache_files(), installer.kept_download(kind))

        self.for_each(KINDS, check)


class BusyPackageManagerTest(HistoryTestCase):
    """Another package manager holds its lock when the run installs."""

    def test_a_lock_not_waited_for_ends_the_run_and_the_kept_download_installs_later(self):
        # dpkg never waits for its frontend lock; rpm waits for its
        # transaction lock only when its standard input is a terminal, and
        # without one the installer gives it /dev/null.
        locks = {
            "deb": (DPKG_FRONTEND_LOCK, 2,
                    "dpkg: error: dpkg frontend lock was locked by another process with pid {pid}\n"),
            "rpm": (RPM_TRANSACTION_LOCK, 1,
                    "error: can't create transaction lock on " + RPM_TRANSACTION_LOCK +
                    " (Resource temporarily unavailable)\n")}

        def check(installer, kind):
            lock, status, message = locks[kind]
            with self.host(kind) as server:
                with lock_held(lock) as holder:
                    busy = installer.run()
                self.assertEqual(busy.returncode, 1)
                self.assertIn(message.format(pid=holder).encode(), busy.stderr)
                self.assertTrue(busy.stderr.endswith(installer.failure_tail(status)), busy.stderr)
                self.assertIsNone(fx.installed_kalvo(kind))
                self.assertEqual(installer.cache_files(), installer.kept_download(kind))

                # The lock is free: the kept copy installs, with no new request.
                self.assertInstalled(installer.run(), installer)
                self.assertEqual(fx.installed_kalvo(kind), lib.VERSION)
                self.assertEqual(len(server.requests), 1)

        self.for_each(KINDS, check)

    def test_rpm_in_a_terminal_waits_for_its_transaction_lock_then_installs(self):
        def check(installer, kind):
            leader, follower = pty.openpty()
            try:
                with self.host(kind):
                    with lock_held(RPM_TRANSACTION_LOCK):
                        run = installer.start_in_terminal(follower)
                        try:
                            waited = read_until(run.stderr, RPM_WAITS.encode())
                            self.assertTrue(waited.endswith(RPM_WAITS.encode()), waited)
                            # rpm waits: the run goes no further while the lock is held.
                            self.assertIsNone(run.poll())
                        except BaseException:
                            run.kill()
                            run.wait()
                            raise
                    stdout, stderr = run.communicate(timeout=300)
                    result = subprocess.CompletedProcess(run.args, run.returncode, stdout,
                                                         waited + stderr)
                    self.assertInstalled(result, installer)
                    self.assertEqual(fx.installed_kalvo(kind), lib.VERSION)
            finally:
                os.close(leader)
                os.close(follower)

        self.for_each(["rpm"], check)


def read_until(stream, marker, timeout=300):
    """What `stream` gives until `marker` has come or it ends; the bound only
    turns a run that never gets there into a failure instead of a hang."""
    data = b""
    deadline = time.monotonic() + timeout
    while marker not in data:
        ready, _, _ = select.select([stream], [], [], max(0, deadline - time.monotonic()))
        chunk = os.read(stream.fileno(), 4096) if ready else b""
        if not chunk:
            break
        data += chunk
    return data


if __name__ == "__main__":
    # polkitd, the system bus and the lock holders end with the file, however it ends.
    lib.main(own_processes=True)
