"""The release build on other Debian userlands: the file that
scripts/build-release writes, run in throw-away copies of minimal Debian 11,
12 and 13 roots, with each root's own C library, libcurl flavour, libcrypto,
trust store and dpkg, against nginx serving the tests' release over HTTPS on
the namespace's loopback.

The roots are tarballs made by tests/userland/make_root.sh from Debian's
archive on their first use (before the private namespaces) and kept between
runs; each test class unpacks a fresh copy under the private /tmp and deletes
it afterwards.
"""

import collections
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import kalvo_testlib as lib
from https_server import make_certificates

PATH = "/usr/sbin:/usr/bin:/sbin:/bin"  # dpkg wants the sbin directories
BINARY = "/usr/local/bin/kalvo-installer"  # where each root gets the release build
LIBCURLS = ("libcurl.so.4", "libcurl-gnutls.so.4")
LIBCRYPTOS = ("libcrypto.so.3", "libcrypto.so.1.1")

VERIFIED = "KALVO 0.4.39 : contrat des deux paquets vérifié. Aucun téléchargement ni installation.\n"
DOWNLOAD_ONLY = "Téléchargement vérifié ; aucune installation."
INSTALLED = "KALVO est installé."
NO_LIBCRYPTO = "KALVO : dlopen libcrypto.so.3, libcrypto.so.1.1: "

# `libcurl` and `libcrypto`: the one flavour of each that the root has, so
# that every soname the program may fall back to is exercised somewhere.
# `packages`: whose versions the figures report. `without_libcrypto`: the
# root also runs a download with its libcrypto hidden; only where the libcurl
# flavour loads without it (Debian 12's libssh2 needs libcrypto.so.3, so
# there libcurl would fail first).
Root = collections.namedtuple("Root", "name libcurl libcrypto packages without_libcrypto")
ROOTS = (
    Root("bullseye-openssl", "libcurl.so.4", "libcrypto.so.1.1",
         ("libc6", "libcurl4", "libssl1.1"), False),
    Root("bullseye-gnutls", "libcurl-gnutls.so.4", "libcrypto.so.1.1",
         ("libc6", "libcurl3-gnutls", "libssl1.1"), True),
    Root("bookworm-gnutls", "libcurl-gnutls.so.4", "libcrypto.so.3",
         ("libc6", "libcurl3-gnutls", "libssl3"), False),
    Root("trixie", "libcurl.so.4", "libcrypto.so.3",
         ("libc6", "libcurl4t64", "libssl3t64"), False),
)


def release_binary():
    return os.path.join(lib.RELEASE_OUT, "kalvo-installer")


class Server:
    """The test CA, and nginx serving the deb at its release URL, shared by
    every root: it runs outside the chroots, in the same network namespace."""

    def __enter__(self):
        self.ca, cert, key = make_certificates("/tmp/certs", lib.TEST_HOST)
        url_path = urllib.parse.urlparse(lib.test_row("deb")["url"]).path
        directory, name = url_path.rsplit("/", 1)
        work = tempfile.mkdtemp(dir="/tmp", prefix="nginx-")
        os.chmod(work, 0o755)  # the worker runs as nobody
        os.mkdir(os.path.join(work, "objects"))
        os.symlink(lib.test_package_path("deb"), os.path.join(work, "objects", name))
        config = os.path.join(work, "nginx.conf")
        with open(config, "w") as f:
            f.write(lib.nginx_config(work, lib.TEST_HOST, cert, key, directory + "/"))
        self.nginx = lib.ServerProcess(
            "nginx", ["nginx", "-p", work, "-e", work + "/error.log", "-c", config],
            443, log=work + "/error.log").__enter__()
        return self

    def __exit__(self, *exc):
        return self.nginx.__exit__(*exc)


SERVER = None


def setUpModule():
    global SERVER
    if not os.path.isfile(release_binary()):
        raise RuntimeError("no release build at %r: run scripts/build-release into "
                           "$KALVO_RELEASE_OUT first" % release_binary())
    with open(release_binary(), "rb") as f:
        if lib.test_row("deb")["sha256"].encode() not in f.read():
            raise RuntimeError("%s was built from other release data than %s: run "
                               "scripts/build-release again" % (release_binary(), lib.TEST_RELEASE))
    SERVER = Server().__enter__()


def tearDownModule():
    if SERVER:
        SERVER.__exit__(None, None, None)


def mounts_under(directory):
    """Mount points at or below `directory`, deepest first."""
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point == directory or point.startswith(directory + "/"):
                points.append(point)
    return sorted(points, key=len, reverse=True)


def remove_root(directory):
    """Unmounts what the tests mounted in a root, then deletes it; never
    deletes through a mount that is still there."""
    for point in mounts_under(directory):
        subprocess.run(["umount", point], check=True)
    if mounts_under(directory):
        raise RuntimeError("still mounted under %s" % directory)
    shutil.rmtree(directory)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def files_under(directory):
    return sorted(os.path.relpath(os.path.join(top, name), directory)
                  for top, _, names in os.walk(directory) for name in names)


class UserlandCase(unittest.TestCase):
    """One root (`userland`, a row of ROOTS): a fresh copy with proc mounted, the
    test host in its /etc/hosts, the test CA in its trust store and the
    release build in /usr/local/bin."""

    userland = None
    variant = ""  # what the class changed in the root, for its figures line

    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.root = tempfile.mkdtemp(dir="/tmp", prefix="root-%s-" % cls.userland.name)
        cls.addClassCleanup(remove_root, cls.root)
        lib.unpack_root(cls.userland.name, cls.root)
        subprocess.run(["mount", "-t", "proc", "proc", cls.path("/proc")], check=True)
        cls.replace_file("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 %s\n" % lib.TEST_HOST)
        # The root's own trust store, the distribution's way: no SSL_CERT_FILE.
        shutil.copy(SERVER.ca, cls.path("/usr/local/share/ca-certificates/kalvo-test.crt"))
        cls.chroot(["update-ca-certificates"], check=True)
        shutil.copy(release_binary(), cls.path(BINARY))
        os.chmod(cls.path(BINARY), 0o755)
        cls.figures = [("root ready", time.monotonic() - started)]

    @classmethod
    def tearDownClass(cls):
        versions = cls.chroot(["dpkg-query", "-W", "-f", "${Package} ${Version}, "]
                              + list(cls.userland.packages)).stdout.decode().rstrip(", ")
        timings = ", ".join("%s %.2f s" % figure for figure in cls.figures)
        sys.stderr.write("userland %s%s (%s): %s\n" % (cls.userland.name, cls.variant, versions,
                                                        timings))

    @classmethod
    def path(cls, inside):
        return cls.root + inside

    @classmethod
    def replace_file(cls, inside, content):
        # Unlinked first: a symbolic link there would point outside the copy.
        if os.path.lexists(cls.path(inside)):
            os.unlink(cls.path(inside))
        with open(cls.path(inside), "w") as f:
            f.write(content)

    @classmethod
    def chroot(cls, command, uid=None, home="/root", check=False, env=()):
        """Runs `command` in the root with an empty environment but PATH,
        HOME and `env` ("NAME=value" items), as root or as `uid` (its group
        alone)."""
        user = ["--userspec=%d:%d" % (uid, uid)] if uid is not None else []
        return subprocess.run(["chroot"] + user + [cls.root, "env", "-i", "PATH=" + PATH,
                                                   "HOME=" + home] + list(env) + command,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=300, check=check)

    def run_installer(self, args, what, uid=None, home="/root", env=()):
        started = time.monotonic()
        result = self.chroot([BINARY] + args, uid=uid, home=home, env=env)
        self.figures.append((what, time.monotonic() - started))
        return result

    def user_home(self):
        """A fresh home directory in the root, owned by the test user; its
        path inside the root."""
        home = tempfile.mkdtemp(dir=self.path("/home"), prefix="u-")
        os.chmod(home, 0o755)
        os.chown(home, lib.TEST_UID, lib.TEST_UID)
        return home[len(self.root):]

    @classmethod
    def libraries(cls):
        """The root's loader cache: soname -> path inside the root."""
        found = {}
        for line in cls.chroot(["ldconfig", "-p"], check=True).stdout.decode().splitlines()[1:]:
            name, _, path = line.strip().partition(" => ")
            found.setdefault(name.split(" ")[0], path)
        return found

    def test_the_root_has_only_the_flavours_it_stands_for(self):
        names = self.libraries()
        self.assertEqual([n for n in LIBCURLS if n in names], [self.userland.libcurl])
        self.assertEqual([n for n in LIBCRYPTOS if n in names], [self.userland.libcrypto])

    def test_verify_only_prints_its_line(self):
        result = self.run_installer(["--verify-only"], "verify-only")
        self.assertEqual((result.returncode, result.stdout.decode(), result.stderr),
                         (0, VERIFIED, b""))

    def test_an_ordinary_user_downloads_and_verifies_the_package(self):
        home = self.user_home()
        result = self.run_installer(["--download-only"], "download-only",
                                    uid=lib.TEST_UID, home=home)
        self.assertEqual((result.returncode, result.stderr), (0, b""), result.stdout)
        self.assertEqual(result.stdout.decode().splitlines()[-1], DOWNLOAD_ONLY)
        final = self.path(lib.final_path(os.path.join(home, ".cache")))
        self.assertEqual(sha256_of(final), lib.test_row("deb")["sha256"])
        self.assertEqual(os.stat(final).st_uid, lib.TEST_UID)
        self.assertFalse(os.path.exists(final + ".partial"))

    def test_root_installs_the_package_with_the_roots_dpkg(self):
        result = self.run_installer([], "install")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.decode().splitlines()[-1].startswith(INSTALLED),
                        result.stdout)
        status = self.chroot(["dpkg", "-s", "kalvo"])
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn(b"\nStatus: install ok installed\n", status.stdout)
        self.assertIn(b"\nVersion: 0.4.39\n", status.stdout)
        # The root side's staging directory goes with the run.
        self.assertEqual([n for n in os.listdir(self.path("/var/tmp"))
                          if n.startswith("kalvo-package-")], [])


class WithoutLibcrypto:
    """A host without libcrypto: the download stops with one error line
    before it creates anything, rather than aborting over an empty partial
    file."""

    def hide(self, inside):
        """Puts an empty file over a library of the root for this test."""
        real = os.path.realpath(self.path(inside))
        self.assertTrue(real.startswith(self.root + "/"), real)
        fd, empty = tempfile.mkstemp(dir="/tmp", prefix="empty-")
        os.close(fd)
        self.addCleanup(os.unlink, empty)
        subprocess.run(["mount", "--bind", empty, real], check=True)
        self.addCleanup(subprocess.run, ["umount", real], check=True)

    def test_without_libcrypto_a_download_fails_and_leaves_no_partial_file(self):
        self.hide(self.libraries()[self.userland.libcrypto])
        home = self.user_home()
        result = self.run_installer(["--download-only"], "no-libcrypto",
                                    uid=lib.TEST_UID, home=home)
        self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr)
        stderr = result.stderr.decode()
        self.assertTrue(stderr.startswith(NO_LIBCRYPTO), stderr)
        self.assertEqual(stderr.count("\n"), 1, stderr)
        self.assertTrue(stderr.endswith("\n"), stderr)
        # Only the lock that every run leaves: no partial file, no package.
        cache = os.path.relpath(lib.cache_dir(".cache"))
        self.assertEqual([f for f in files_under(self.path(home))
                          if f != os.path.join(cache, "installer.lock")], [])


class WithLibcurl761:
    """RHEL 8's libcurl 7.61.1, which has no URL API, stood in for by
    tests/userland/libcurl761.c: the root's own libcurl moves to where the
    stand-in opens it, and the stand-in takes its place."""

    variant = " with the libcurl 7.61.1 stand-in"
    REAL_LIBCURL = "/usr/local/lib/kalvo-real-libcurl.so.4"  # as in libcurl761.c

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not os.path.isfile(lib.LIBCURL761):
            raise RuntimeError("no stand-in libcurl at %r" % lib.LIBCURL761)
        real = os.path.realpath(cls.path(cls.libraries()["libcurl.so.4"]))
        if not real.startswith(cls.root + "/"):
            raise RuntimeError("libcurl.so.4 leads out of the root: %s" % real)
        shutil.copy2(real, cls.path(cls.REAL_LIBCURL))
        os.unlink(real)
        shutil.copy(lib.LIBCURL761, real)

    def test_the_stand_in_lacks_the_url_api_and_the_program_binds_none_of_it(self):
        symbols = subprocess.run(["readelf", "--dyn-syms", "--wide", lib.LIBCURL761], check=True,
                                 capture_output=True, text=True).stdout
        self.assertIn(" curl_easy_perform\n", symbols)
        self.assertNotIn(" curl_url", symbols)
        result = self.run_installer(["--download-only"], "download-only, bindings",
                                    uid=lib.TEST_UID, home=self.user_home(),
                                    env=["LD_DEBUG=bindings"])
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        # The loader reports a dlsym lookup as a binding from the library
        # searched to itself; a failed one (curl_url here) is not reported.
        # The real library's own bindings name the path it was copied to.
        stand_in = self.libraries()["libcurl.so.4"]
        found = re.findall(r"binding file %s \[\d+\] to %s \[\d+\]: normal symbol `([^']+)'"
                           % (re.escape(stand_in), re.escape(stand_in)), result.stderr.decode())
        self.assertIn("curl_easy_perform", found)
        self.assertEqual([name for name in found if name.startswith("curl_url")], [])


def root_test_class(userland):
    bases = (UserlandCase, WithoutLibcrypto) if userland.without_libcrypto else (UserlandCase,)
    name = "Userland_" + userland.name.replace("-", "_")
    return type(name, bases, {"userland": userland,
                              "__doc__": "The release build on %s." % userland.name})


for _row in ROOTS:
    _cls = root_test_class(_row)
    globals()[_cls.__name__] = _cls
del _row, _cls


class Userland_bullseye_libcurl761(WithLibcurl761, UserlandCase):
    """The release build with RHEL 8's libcurl in the Debian 11 root nearest
    to RHEL 8 (OpenSSL 1.1): the URL check without libcurl's parser."""

    userland = next(root for root in ROOTS if root.name == "bullseye-openssl")


# The base runs nothing by itself.
del UserlandCase


if __name__ == "__main__":
    lib.main(roots=[root.name for root in ROOTS])
