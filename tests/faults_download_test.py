"""Faults during the download: a full disk under the cache, an installer
killed at random moments and started again, and a server that cuts its
answers short or sends wrong bytes. After every run the partial file holds
a prefix of what was received, the final file is the package or absent, and
the next run takes up the work where it stopped."""

import os
import subprocess
import sys
import time

import faults_fixture as faults
import kalvo_testlib as lib
from download_test import BYTES, URL_PATH, announcement
from faults_fixture import FaultTestCase, PacedPackage, closed_transfer, size_or_zero
from https_server import Response, serve_package

NO_SPACE = "no space left on device"
INTEGRITY = "intégrité du paquet refusée ; fichier invalide retiré"
INTERRUPTED = "téléchargement interrompu ; reprise disponible"

KILLS = 25
FAULTY_RESPONSES = 20


def report(text):
    """A figure of the scenario, shown in the test's output."""
    print("    " + text, file=sys.stderr)


class FullDiskTest(FaultTestCase):
    """The cache base on a small tmpfs: what fails at each step when space
    or inodes run out, and what the next run does once there is room."""

    def mount_base(self, options):
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", self.base], check=True)

    def test_inodes_running_out_at_each_creation(self):
        cache = lib.cache_dir(self.base)
        lock = os.path.join(cache, "installer.lock")
        # The tmpfs root takes one inode; each directory, the lock file and
        # the partial file one more.
        cases = [(1, "mkdir %s" % os.path.join(self.base, "Torvanel")),
                 (4, "open %s" % lock),
                 (5, "open %s" % self.partial)]
        for inodes, failing in cases:
            with self.subTest(inodes=inodes):
                self.mount_base("nr_inodes=%d" % inodes)
                try:
                    result = self.download()
                    self.assertFailed(result, "%s: %s" % (failing, NO_SPACE))
                    self.assertEqual(result.stdout, b"")
                    self.assertFalse(os.path.lexists(self.partial))
                    self.assertFalse(os.path.lexists(self.final))
                    self.assertEqual(self.server.requests, [])
                finally:
                    lib.unmount(self.base)

    def test_space_running_out_mid_download_keeps_a_prefix_that_the_next_run_resumes(self):
        self.mount_base("size=1m")
        self.addCleanup(lib.unmount, self.base)
        result = self.download()
        self.assertFailed(result, "write %s: %s" % (self.partial, NO_SPACE))
        self.assertTrue(result.stdout.startswith(announcement(BYTES)), result.stdout)
        kept = self.assertPrefixOfPackage(self.partial)
        self.assertGreater(len(kept), 0)
        self.assertFalse(os.path.lexists(self.final))

        # Room again: the next run asks for the rest only and publishes the package.
        subprocess.run(["mount", "-o", "remount,size=8m", self.base], check=True)
        self.assertVerified(self.download(), remaining=BYTES - len(kept))
        self.assertEqual(self.server.requests[1].header("Range"), "bytes=%d-" % len(kept))


class KilledInstallerTest(FaultTestCase):
    def test_killed_at_random_moments_then_run_again_until_it_succeeds(self):
        """SIGKILL at random moments. Every fifth run is killed a random delay
        after its start (in start-up, the cache set-up or the re-read of the
        prefix); the others once their partial file has reached a random
        offset of the package, plus a random delay, while the server paces its
        pieces to what the partial file holds."""
        rng = faults.rng("kills")
        paced = PacedPackage(self.package, URL_PATH, self.partial, piece=8192, pause=0.005)
        self.server.handler = paced
        # Far enough from the end that no run completes before its kill.
        offsets = sorted(rng.randrange(1, BYTES - 8 * paced.piece) for _ in range(KILLS))
        landed = {"before the request": 0, "during the transfer": 0}
        lost = 0
        for kill, offset in enumerate(offsets):
            before = size_or_zero(self.partial)
            requests = len(self.server.requests)
            responses = len(paced.responses)
            run = self.start()
            if kill % 5 == 4:
                time.sleep(rng.uniform(0, 0.05))
            else:
                faults.wait_until(lambda: size_or_zero(self.partial) >= offset or not run.running(),
                                  "offset %d in run %d" % (offset, kill))
                time.sleep(rng.uniform(0, 0.01))
            if not run.running():
                self.fail("run %d ended before its kill: %r" % (kill, run.finish()))
            result = run.kill()
            # Every request the run sent is in by the time its connection is
            # closed on the server's side.
            faults.wait_until(lambda: paced.end_runs() or self.server.open_connections() == 0,
                              "the end of the connections of run %d" % kill)
            self.assertEqual(result.returncode, -9)
            self.assertEqual(result.stderr, b"")

            # What a kill leaves: a prefix of the package, and no final file.
            after = len(self.assertPrefixOfPackage(self.partial) or b"")
            self.assertFalse(os.path.lexists(self.final))
            new = self.server.requests[requests:]
            self.assertLessEqual(len(new), 1)
            if new:
                # Resumed from the partial file as it stood, not from scratch.
                self.assertEqual(new[0].header("Range"), "bytes=%d-" % before if before else None)
            landed["during the transfer" if new else "before the request"] += 1
            for served in paced.responses[responses:]:
                # At most the one piece in flight was lost.
                self.assertEqual(served.start, before)
                self.assertGreaterEqual(after - before, served.sent - paced.piece)
                self.assertLessEqual(after - before, served.sent)
                lost += served.sent - (after - before)

        # Unpaced, the next run takes up the rest and publishes the package.
        paced.paced = False
        before = size_or_zero(self.partial)
        self.assertVerified(self.run_user(), remaining=BYTES - before)
        self.assertEqual(self.server.requests[-1].header("Range"),
                         "bytes=%d-" % before if before else None)
        self.assertEqual(paced.total_sent(), BYTES + lost)
        self.assertLessEqual(lost, KILLS * paced.piece)
        report("%d kills (%d during the transfer, %d before the request); %d bytes served for "
               "a %d-byte package, %d lost at the kills; the last run received %d bytes" % (
                   KILLS, landed["during the transfer"], landed["before the request"],
                   paced.total_sent(), BYTES, lost, BYTES - before))


class FaultyServerTest(FaultTestCase):
    """A sequence of faulty answers drawn at random, each run checked against
    a model of the partial file; then good answers until the package is
    verified."""

    def faulty_answer(self, rng, start, partial):
        """One faulty answer to a request from `start`: (response, expected
        error, partial file afterwards, name)."""
        rest = self.package[start:]
        headers = [] if start == 0 else [
            ("Content-Range", "bytes %d-%d/%d" % (start, BYTES - 1, BYTES))]
        status = 200 if start == 0 else 206
        kind = rng.choice(["cut", "short body", "wrong byte", "wrong byte, then cut"])
        if kind == "wrong byte":
            at = rng.randrange(len(rest))
            body = bytearray(rest)
            body[at] ^= 1 << rng.randrange(8)
            return Response(status, bytes(body), headers=headers), INTEGRITY, None, kind
        end = rng.randrange(1 if kind == "wrong byte, then cut" else 0, len(rest))
        body = bytearray(rest[:end])
        if kind == "wrong byte, then cut":
            body[rng.randrange(end)] ^= 1 << rng.randrange(8)
        if kind == "short body":
            # No declared length: the body ends when the server closes cleanly.
            return (Response(status, bytes(body), headers=headers, length=None), INTERRUPTED,
                    partial + bytes(body), kind)
        return (Response(status, bytes(body), headers=headers, length=len(rest), cut=True),
                closed_transfer(len(rest) - end), partial + bytes(body), kind)

    def check_run(self, expected_error, expected_partial, start):
        request_count = len(self.server.requests)
        result = self.run_user()
        self.assertEqual(len(self.server.requests), request_count + 1)
        self.assertEqual(self.server.requests[-1].header("Range"),
                         "bytes=%d-" % start if start else None)
        self.assertTrue(result.stdout.startswith(announcement(BYTES - start)), result.stdout)
        self.assertFailed(result, expected_error)
        self.assertEqual(faults.read_or_none(self.partial), expected_partial)
        self.assertFalse(os.path.lexists(self.final))

    def test_cut_and_wrong_answers_then_good_ones(self):
        rng = faults.rng("server")
        partial = b""  # what the partial file holds, as the model sees it
        kinds = {}
        for number in range(FAULTY_RESPONSES):
            start = len(partial)
            response, error, partial, kind = self.faulty_answer(rng, start, partial)
            kinds[kind] = kinds.get(kind, 0) + 1
            self.server.handler = lambda request, response=response: response
            try:
                self.check_run(error, partial, start)
            except AssertionError as failure:
                # The runs after a failed one would not match the model.
                raise AssertionError("faulty response %d (%s, from byte %d): %s" % (
                    number, kind, start, failure)) from None
            partial = partial or b""

        # A partial file that took in wrong bytes is completed, refused and
        # removed; the run after it downloads afresh.
        self.server.handler = serve_package(self.package, URL_PATH)
        if partial != self.package[:len(partial)]:
            self.check_run(INTEGRITY, None, len(partial))
            partial = b""
        self.assertVerified(self.run_user(), remaining=BYTES - len(partial))
        report("%d faulty responses: %s" % (FAULTY_RESPONSES, ", ".join(
            "%d %s" % (count, kind) for kind, count in sorted(kinds.items()))))


if __name__ == "__main__":
    lib.main()
