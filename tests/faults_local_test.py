"""Hostile local changes in the user's cache: the partial file, the final
file or the lock file replaced by a symbolic link or a hard link to one of
the user's files outside the cache, by a named pipe, or by another user's
file, between two runs and while a run is downloading. Each is refused with
its message, no run blocks on a pipe, and nothing outside the cache is read
or written through what was put there."""

import os
import stat
import tempfile

import kalvo_testlib as lib
from cache_test import LOCK_REPLACED
from download_test import BYTES, DONE, DOWNLOAD_ONLY, URL_PATH
from faults_fixture import FaultTestCase, Pause, Replacement, closed_transfer
from https_server import Response, serve_package

PARTIAL_REPLACED = "téléchargement partiel remplacé"
PARTIAL_NOT_PRIVATE = "téléchargement partiel non privé"
CACHE_REPLACED = "cache remplacé"
LOOP = "open %s: too many levels of symbolic links"

HALF = BYTES // 2
PIECE = 65536


class LocalChangeTest(FaultTestCase):
    def fresh_cache(self):
        """A new, empty cache base of the test user's; the paths follow it."""
        self.base = tempfile.mkdtemp(dir="/tmp", prefix="cache-")
        os.chown(self.base, lib.TEST_UID, lib.TEST_UID)
        self.final = lib.final_path(self.base)
        self.partial = self.final + ".partial"
        self.lock = os.path.join(lib.cache_dir(self.base), "installer.lock")
        self.server.handler = serve_package(self.package, URL_PATH)

    def path(self, name):
        return {"partial": self.partial, "final": self.final, "lock": self.lock}[name]

    def refusal(self, name, kind):
        """What a run says when `kind` stands at the cache's file `name`."""
        if kind == "symbolic link" and name != "partial":
            return LOOP % self.path(name)  # opened with O_NOFOLLOW
        return {
            "partial": PARTIAL_REPLACED if kind in ("symbolic link", "named pipe")
            else PARTIAL_NOT_PRIVATE,
            "final": CACHE_REPLACED,
            "lock": LOCK_REPLACED,
        }[name]

    def replacement(self, name, kind):
        """What to put at `name`, leading (for links) to a file outside the
        cache that the run would like: a prefix of the package for the
        partial file, the whole package for the final file."""
        content = {"partial": self.package[:HALF], "final": self.package, "lock": b""}[name]
        replacement = Replacement(kind, self.outside, content)
        self.addCleanup(replacement.close)
        return replacement

    def interrupted_download(self):
        """A first run cut half-way: the partial file holds half the package."""
        self.server.handler = lambda request: Response(200, self.package[:HALF], length=BYTES,
                                                       cut=True)
        self.assertFailed(self.run_user(), closed_transfer(BYTES - HALF))
        self.assertPartialIs(self.package[:HALF])
        self.server.handler = serve_package(self.package, URL_PATH)

    def paused_answer(self, cut=False):
        """The package until half-way, a pause there once the partial file
        holds that half, then one more piece and a cut, or the rest."""
        pause = Pause(self.partial, HALF)
        rest = self.package[HALF:HALF + PIECE] if cut else self.package[HALF:]
        self.server.handler = lambda request: Response(
            200, [self.package[:HALF], pause, rest], length=BYTES, cut=cut)
        return pause

    def assertRefusedWithoutRequest(self, text):
        requests = len(self.server.requests)
        self.assertRefused(self.run_user(), text)
        self.assertEqual(len(self.server.requests), requests)

    def test_between_two_runs(self):
        for name in ("partial", "final", "lock"):
            for kind in Replacement.KINDS:
                with self.subTest(name=name, kind=kind):
                    self.fresh_cache()
                    if name == "final":
                        self.assertVerified(self.run_user())
                    else:
                        self.interrupted_download()
                    replacement = self.replacement(name, kind)
                    replacement.put(self.path(name))
                    self.assertRefusedWithoutRequest(self.refusal(name, kind))
                    replacement.assertUntouched(self, self.path(name))
                    if name == "lock":
                        self.assertPartialIs(self.package[:HALF])

    def test_partial_file_replaced_during_a_run_that_is_then_cut(self):
        # The run goes on writing to the file it opened; the next run finds
        # the replacement and refuses it.
        for kind in Replacement.KINDS:
            with self.subTest(kind=kind):
                self.fresh_cache()
                pause = self.paused_answer(cut=True)
                run = self.start()
                replacement = self.replacement("partial", kind)
                pause.wait_reached()
                replacement.put(self.partial)
                pause.go.set()
                self.assertFailed(run.finish(), closed_transfer(BYTES - HALF - PIECE))
                replacement.assertUntouched(self, self.partial)

                self.server.handler = serve_package(self.package, URL_PATH)
                self.assertRefusedWithoutRequest(self.refusal("partial", kind))
                replacement.assertUntouched(self, self.partial)
                self.assertFalse(os.path.lexists(self.final))

    def test_partial_file_replaced_during_a_run_that_completes(self):
        # The digest covers the bytes written through the run's own open
        # file; whatever then stands at the partial file's name is not them,
        # so nothing is published and the replacement stays where it is.
        for kind in Replacement.KINDS:
            with self.subTest(kind=kind):
                self.fresh_cache()
                pause = self.paused_answer()
                run = self.start()
                replacement = self.replacement("partial", kind)
                pause.wait_reached()
                replacement.put(self.partial)
                pause.go.set()
                result = run.finish()
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, lib.error_line(PARTIAL_REPLACED))
                self.assertNotIn(DONE, result.stdout)
                self.assertFalse(os.path.lexists(self.final))
                replacement.assertUntouched(self, self.partial)

                self.assertRefusedWithoutRequest(self.refusal("partial", kind))
                replacement.assertUntouched(self, self.partial)

    def test_final_file_put_in_place_during_a_run(self):
        # The verified download is renamed over it; nothing is written
        # through it.
        for kind in Replacement.KINDS:
            with self.subTest(kind=kind):
                self.fresh_cache()
                pause = self.paused_answer()
                run = self.start()
                replacement = self.replacement("final", kind)
                pause.wait_reached()
                replacement.put(self.final)
                pause.go.set()
                self.assertVerified(run.finish())
                status = os.lstat(self.final)
                self.assertTrue(stat.S_ISREG(status.st_mode))
                self.assertEqual((status.st_nlink, status.st_uid), (1, lib.TEST_UID))
                replacement.assertUntouched(self)

                requests = len(self.server.requests)
                again = self.run_user()
                self.assertEqual((again.returncode, again.stdout, again.stderr),
                                 (0, DOWNLOAD_ONLY, b""))
                self.assertEqual(len(self.server.requests), requests)

    def test_lock_file_replaced_while_a_run_holds_the_lock(self):
        # A second run refuses what now stands at the lock's name; the first
        # keeps the lock it holds on the file it opened and completes.
        for kind in Replacement.KINDS:
            with self.subTest(kind=kind):
                self.fresh_cache()
                pause = self.paused_answer()
                requests = len(self.server.requests)
                run = self.start()
                replacement = self.replacement("lock", kind)
                pause.wait_reached()
                replacement.put(self.lock)
                try:
                    self.assertRefused(self.run_user(), self.refusal("lock", kind))
                    self.assertEqual(len(self.server.requests), requests + 1)
                    replacement.assertUntouched(self, self.lock)
                finally:
                    pause.go.set()
                self.assertVerified(run.finish())
                replacement.assertUntouched(self, self.lock)


if __name__ == "__main__":
    lib.main()
