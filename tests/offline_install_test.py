"""A machine without internet: the package file put in the cache under its
final name, with the commands that docs/messages.md and the manual page give
a user, is verified and installed with no request at all, by root with the
real dpkg and rpm writing to private layers, and by an ordinary user through
the real pkexec and polkitd.

The namespace has no network: its loopback has no address and the download
host resolves to nothing, so a run that tried to download would fail.
"""

import contextlib
import os
import socket
import subprocess
import unittest

import install_fixture as fx
import kalvo_testlib as lib
import polkit_fixture

OS_RELEASES = {"deb": lib.DEBIAN_OS_RELEASE, "rpm": lib.FEDORA_OS_RELEASE}

polkit = None
polkit_missing = None


def setUpModule():
    global polkit, polkit_missing
    polkit_missing = polkit_fixture.available()
    if not polkit_missing:
        polkit = polkit_fixture.Polkit()
        polkit.start()


def tearDownModule():
    if polkit:
        polkit.stop()


@contextlib.contextmanager
def no_network():
    """For the block, no name for the download host and no address on the
    namespace's only link, so no route anywhere: a connection or a name
    lookup fails at once (with the link down instead, both would wait)."""
    with lib.mounted_over("/etc/hosts", "127.0.0.1 localhost\n"):
        subprocess.run(["ip", "address", "flush", "dev", "lo"], check=True)
        try:
            yield
        finally:
            for address in ("127.0.0.1/8", "::1/128"):
                subprocess.run(["ip", "address", "add", address, "dev", "lo"], check=True)


def as_user(uid, home, command, **kwargs):
    """`command` as `uid` (no supplementary groups) with a plain login environment."""
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
                          + command, env={"PATH": "/usr/bin:/bin", "HOME": home},
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                          start_new_session=True, **kwargs)


class OfflineInstallTest(unittest.TestCase):
    def put_in_cache(self, uid, home, kind):
        """The manual page's steps: the directory, then the file under its
        final name, both by the user who runs the installer."""
        directory = lib.cache_dir(os.path.join(home, ".cache"))
        final = "%s/%s.%s" % (directory, lib.test_row(kind)["sha256"], kind)
        steps = 'mkdir -p -m 700 "$1" && install -m 600 "$2" "$3"'
        placed = as_user(uid, home, ["sh", "-c", steps, "sh", directory,
                                     lib.test_package_path(kind), final])
        self.assertEqual(placed.returncode, 0, placed.stderr)
        return directory

    def test_a_package_placed_in_the_cache_installs_without_a_network(self):
        for who in ("root", "user"):
            for kind in ("deb", "rpm"):
                with self.subTest(who=who, kind=kind):
                    if who == "user" and polkit_missing:
                        self.skipTest(polkit_missing)
                    with fx.package_manager_sandbox(), \
                            lib.mounted_over("/etc/os-release", OS_RELEASES[kind]), no_network():
                        self.check_offline_install(who, kind)

    def check_offline_install(self, who, kind):
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", 443), timeout=30).close()
        with self.assertRaises(OSError):
            socket.getaddrinfo(lib.TEST_HOST, 443)
        if who == "root":
            # Debian's rpm keeps root's database in ~/.rpmdb: root's home is
            # a private layer here.
            uid, home, program = 0, "/root", lib.INSTALLER
        else:
            uid, home, program = polkit_fixture.UID, lib.make_home(polkit_fixture.UID), \
                polkit_fixture.installer_copy()
        directory = self.put_in_cache(uid, home, kind)
        env = {"PATH": fx.ROOT_PATH if who == "root" else "/usr/bin:/bin", "HOME": home}
        run = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                              "--clear-groups", program], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=300, start_new_session=True)
        stdout = run.stdout.decode()
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        self.assertNotIn("KALVO :", run.stderr.decode())
        # Verified where it lies: no download line, no progress.
        self.assertNotIn("Téléchargement", stdout)
        self.assertNotIn("Paquet vérifié", stdout)
        if who == "user":
            self.assertTrue(stdout.startswith(fx.CONFIRM_LINE), stdout)
            self.assertEqual(polkit.asked(), 1)
            polkit.reset()
        self.assertTrue(stdout.endswith(fx.INSTALLED_LINE), stdout)
        self.assertEqual(fx.installed_kalvo(kind), lib.VERSION)
        self.assertEqual(os.listdir(directory), ["installer.lock"])
        self.assertEqual(fx.staging_leftovers(), [])


if __name__ == "__main__":
    # polkitd and the system bus end with the file, however it ends.
    lib.main(own_processes=True)
