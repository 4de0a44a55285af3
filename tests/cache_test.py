"""The private cache directory and the installer lock, seen from outside:
runs of the built installer with --download-only against prepared homes.

The download that follows the cache phase cannot reach any server here and
fails; what these tests check is the layout the cache phase leaves and the
errors it gives.
"""

import errno
import fcntl
import os
import stat
import subprocess
import unittest

import kalvo_testlib as lib
from kalvo_testlib import error_line, make_home, run_installer

REPLACED = "cache d’installation remplacé"
NOT_PRIVATE = "cache d’installation non privé"
LOCK_REPLACED = "verrou d’installation remplacé"
BUSY = "une installation KALVO est déjà en cours"
DOWNLOAD_STUB = "téléchargement non disponible dans cette version"


def lock_path(base):
    return os.path.join(lib.cache_dir(base), "installer.lock")


def make_cache_dir(base, mode=0o700, uid=0):
    """The release's cache directory made ahead of a run, owned by `uid`."""
    directory = lib.cache_dir(base)
    os.makedirs(directory, 0o700)
    os.chmod(directory, mode)
    os.chown(directory, uid, uid)
    return directory


def download_only(home=None, uid=None, env=None):
    if env is None:
        env = {"PATH": "/usr/bin:/bin", "HOME": home}
    return run_installer(["--download-only"], uid=uid, env=env)


def lock_is_free(path):
    """Whether another open file could take the lock of `path`, the lock file
    or the cache directory, now (it is left free)."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


class CacheTestCase(unittest.TestCase):
    def setUp(self):
        self.old_umask = os.umask(0o022)

    def tearDown(self):
        os.umask(self.old_umask)

    def assertPassedCachePhase(self, result, base):
        """The run got past the cache phase: it fails later, at the download,
        and left the lock file behind, free."""
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(b"KALVO : "), result.stderr)
        for text in (REPLACED, NOT_PRIVATE, LOCK_REPLACED, BUSY, "mkdir ", "stat " + base,
                     "open " + lock_path(base), "path in $XDG", "neither $XDG"):
            self.assertNotIn(text.encode(), result.stderr)
        self.assertEqual(stat.S_IFMT(os.lstat(lock_path(base)).st_mode), stat.S_IFREG)
        self.assertTrue(lock_is_free(lock_path(base)))

    def assertFailed(self, result, text):
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, b"", error_line(text)))

    def assertMode(self, path, mode, uid=0):
        status = os.lstat(path)
        self.assertEqual((oct(status.st_mode), status.st_uid), (oct(mode), uid), path)


class LayoutTest(CacheTestCase):
    def test_fresh_account_gets_private_directories_and_lock_file(self):
        home = make_home(lib.TEST_UID)
        result = download_only(home, uid=lib.TEST_UID)
        base = os.path.join(home, ".cache")
        self.assertPassedCachePhase(result, base)
        self.assertMode(home, stat.S_IFDIR | 0o755, lib.TEST_UID)
        for directory in (base, os.path.join(base, "Torvanel"), os.path.join(base, "Torvanel", "KALVO"),
                          lib.cache_dir(base)):
            self.assertMode(directory, stat.S_IFDIR | 0o700, lib.TEST_UID)
        self.assertMode(lock_path(base), stat.S_IFREG | 0o600, lib.TEST_UID)
        self.assertEqual(os.path.getsize(lock_path(base)), 0)

    def test_xdg_cache_home_is_cleaned_and_created_with_its_ancestors(self):
        top = os.path.dirname(make_home())
        base = os.path.join(top, "xdg", "cache")
        for value in (top + "//xdg/cache/", top + "/./xdg//cache//", top + "/other/../xdg/cache"):
            with self.subTest(value=value):
                result = download_only(env={"PATH": "/usr/bin:/bin", "XDG_CACHE_HOME": value,
                                            "HOME": "/nonexistent"})
                self.assertPassedCachePhase(result, base)
                self.assertMode(os.path.join(top, "xdg"), stat.S_IFDIR | 0o700)
                self.assertFalse(os.path.exists(os.path.join(top, "other")))

    def test_usual_open_base_directory_is_accepted(self):
        home = make_home()
        base = os.path.join(home, ".cache")
        os.mkdir(base, 0o755)
        os.mkdir(os.path.join(base, "Torvanel"))
        os.chmod(os.path.join(base, "Torvanel"), 0o777)  # only the cache directory is examined
        self.assertPassedCachePhase(download_only(home), base)
        self.assertMode(base, stat.S_IFDIR | 0o755)

    def test_environment_without_usable_base_fails_before_creating_anything(self):
        home = make_home()
        cases = [({"XDG_CACHE_HOME": "cache", "HOME": home}, "path in $XDG_CACHE_HOME is relative"),
                 ({"XDG_CACHE_HOME": "", "HOME": ""}, "neither $XDG_CACHE_HOME nor $HOME are defined"),
                 ({}, "neither $XDG_CACHE_HOME nor $HOME are defined")]
        for env, text in cases:
            with self.subTest(env=env):
                self.assertFailed(download_only(env=dict(env, PATH="/usr/bin:/bin")), text)
        self.assertEqual(os.listdir(home), [])

    def test_file_in_place_of_a_directory_gives_the_mkdir_error(self):
        home = make_home()
        with open(os.path.join(home, ".cache"), "w"):
            pass
        self.assertFailed(download_only(home), "mkdir %s/.cache: not a directory" % home)


class RefusedCacheTest(CacheTestCase):
    def test_symbolic_link_anywhere_on_the_path_is_refused(self):
        # The home reached through a link, and a link at the cache directory.
        home = make_home()
        linked_home = os.path.join(os.path.dirname(home), "link-to-home")
        os.symlink(home, linked_home)
        self.assertFailed(download_only(linked_home), REPLACED)

        home = make_home()
        elsewhere = os.path.join(os.path.dirname(home), "elsewhere")
        os.mkdir(elsewhere, 0o700)
        os.makedirs(os.path.dirname(lib.cache_dir(os.path.join(home, ".cache"))))
        os.symlink(elsewhere, lib.cache_dir(os.path.join(home, ".cache")))
        self.assertFailed(download_only(home), REPLACED)
        self.assertEqual(os.listdir(elsewhere), [])

    def test_open_cache_directory_is_reported_and_left_as_it_is(self):
        for mode in (0o755, 0o750):
            with self.subTest(mode=oct(mode)):
                home = make_home()
                directory = make_cache_dir(os.path.join(home, ".cache"), mode)
                self.assertFailed(download_only(home), NOT_PRIVATE)
                self.assertMode(directory, stat.S_IFDIR | mode)
                self.assertEqual(os.listdir(directory), [])

    def test_cache_directory_of_root_is_not_private_for_an_ordinary_user(self):
        home = make_home(lib.TEST_UID)
        directory = make_cache_dir(os.path.join(home, ".cache"), 0o700, uid=0)
        self.assertFailed(download_only(home, uid=lib.TEST_UID), NOT_PRIVATE)
        self.assertMode(directory, stat.S_IFDIR | 0o700, 0)


class LockFileTest(CacheTestCase):
    def test_symbolic_link_at_the_lock_name_is_not_followed(self):
        home = make_home()
        base = os.path.join(home, ".cache")
        make_cache_dir(base)
        target = os.path.join(os.path.dirname(home), "target-of-link")
        os.symlink(target, lock_path(base))
        self.assertFailed(download_only(home),
                          "open %s: too many levels of symbolic links" % lock_path(base))
        self.assertFalse(os.path.lexists(target))

    def test_directory_at_the_lock_name_gives_the_open_error(self):
        home = make_home()
        base = os.path.join(home, ".cache")
        make_cache_dir(base)
        os.mkdir(lock_path(base))
        self.assertFailed(download_only(home), "open %s: is a directory" % lock_path(base))

    def test_lock_file_that_is_not_ours_alone_is_replaced(self):
        def second_link(path):
            with open(path, "w"):
                pass
            os.link(path, path + ".second")

        for name, prepare in (("second hard link", second_link), ("named pipe", os.mkfifo)):
            with self.subTest(name):
                home = make_home()
                base = os.path.join(home, ".cache")
                make_cache_dir(base)
                prepare(lock_path(base))
                self.assertFailed(download_only(home), LOCK_REPLACED)

    def test_lock_file_of_another_owner_is_refused(self):
        # Writable by all: it opens, and the owner check refuses it. Private
        # to root: the open itself fails.
        for mode, text in ((0o666, LOCK_REPLACED), (0o600, "open %s: permission denied")):
            with self.subTest(mode=oct(mode)):
                home = make_home(lib.TEST_UID)
                base = os.path.join(home, ".cache")
                make_cache_dir(base, uid=lib.TEST_UID)
                with open(lock_path(base), "w"):
                    pass
                os.chmod(lock_path(base), mode)
                result = download_only(home, uid=lib.TEST_UID)
                self.assertFailed(result, text.replace("%s", lock_path(base)))
                self.assertMode(lock_path(base), stat.S_IFREG | mode, 0)


class HeldLockTest(CacheTestCase):
    def test_second_run_fails_at_once_and_the_holder_keeps_the_lock(self):
        home = make_home()
        base = os.path.join(home, ".cache")
        self.assertPassedCachePhase(download_only(home), base)
        inode = os.stat(lock_path(base)).st_ino

        holder = os.open(lock_path(base), os.O_RDWR | os.O_CLOEXEC)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.assertFailed(download_only(home), BUSY)
            self.assertFalse(lock_is_free(lock_path(base)))
        finally:
            os.close(holder)

        self.assertPassedCachePhase(download_only(home), base)
        self.assertEqual(os.stat(lock_path(base)).st_ino, inode)

    def test_lock_held_by_a_flock_process_refuses_the_run(self):
        home = make_home()
        base = os.path.join(home, ".cache")
        self.assertPassedCachePhase(download_only(home), base)
        # flock(1) holds the lock while its child runs; the child tells when.
        holder = subprocess.Popen(["flock", "--nonblock", lock_path(base), "sh", "-c", "echo held; read x"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            self.assertFailed(download_only(home), BUSY)
            self.assertIsNone(holder.poll())
            self.assertFalse(lock_is_free(lock_path(base)))
        finally:
            holder.communicate(b"\n")
        self.assertEqual(holder.returncode, 0)
        self.assertPassedCachePhase(download_only(home), base)

    def test_lock_is_free_before_the_final_error_is_written(self):
        home = make_home()
        base = os.path.join(home, ".cache")
        # Standard error is a full pipe: the installer blocks in the write of
        # its final error line, and the lock is looked at while it waits.
        read_end, write_end = os.pipe2(os.O_CLOEXEC)
        fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ
        os.set_blocking(write_end, False)
        filled = 0
        try:
            while True:
                filled += os.write(write_end, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(write_end, True)
        run = subprocess.Popen([lib.INSTALLER, "--download-only"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=write_end,
                               env={"PATH": "/usr/bin:/bin", "HOME": home})
        os.close(write_end)
        try:
            self.assertTrue(wait_for_write_to_stderr(run), "the run never wrote its error")
            self.assertTrue(lock_is_free(lock_path(base)))
            self.assertTrue(lock_is_free(lib.cache_dir(base)))
        finally:
            with os.fdopen(read_end, "rb") as pipe:
                stderr = pipe.read()[filled:]
            run.wait()
        self.assertEqual(run.returncode, 1)
        self.assertTrue(stderr.startswith(b"KALVO : "), stderr)


def wait_for_write_to_stderr(process):
    """Waits until `process` sits in write(2) on descriptor 2; False when it
    ended first."""
    while process.poll() is None:
        try:
            with open("/proc/%d/syscall" % process.pid) as f:
                fields = f.read().split()
        except OSError as error:
            if error.errno == errno.ESRCH:
                return False
            raise
        if len(fields) > 1 and fields[0] == "1" and int(fields[1], 16) == 2:
            return True
        os.sched_yield()
    return False


class CachedCopyTest(CacheTestCase):
    """digestFile's refusals as the download meets them at the final path."""

    def test_final_file_of_root_is_replaced_or_unreadable_for_an_ordinary_user(self):
        for mode, text in ((0o644, "cache remplacé"), (0o600, "open %s: permission denied")):
            with self.subTest(mode=oct(mode)):
                home = make_home(lib.TEST_UID)
                base = os.path.join(home, ".cache")
                make_cache_dir(base, uid=lib.TEST_UID)
                final = lib.final_path(base, "deb")
                with open(lib.test_package_path("deb"), "rb") as package, open(final, "wb") as copy:
                    copy.write(package.read())
                os.chmod(final, mode)
                result = download_only(home, uid=lib.TEST_UID)
                if error_line(DOWNLOAD_STUB) == result.stderr:
                    self.skipTest("the download phase is not built yet")
                self.assertFailed(result, text.replace("%s", final))
                self.assertMode(final, stat.S_IFREG | mode, 0)
                self.assertTrue(lock_is_free(lock_path(base)))


if __name__ == "__main__":
    lib.main()
