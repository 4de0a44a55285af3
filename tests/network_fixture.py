"""Downloads whose network stops without a word: runs of the installer that
must end on their own, with one error line, and leave a partial file that
the next run resumes."""

import os
import re
import subprocess
import sys
import time

import kalvo_testlib as lib
from download_test import BYTES, announcement, error_prefix, progress_counts
from nginx_test import NginxTestCase

# How long a run may take to end on its own, with wide slack: 2.5 times the
# 40 s connection limit (libcurl's own 300 s, or the kernel's 127 s of SYN
# retries, go beyond it), and twice the 300 s of unanswered keep-alive
# probes, well inside ctest's 900 s per file.
CONNECTION_BOUND = 100
KEEPALIVE_BOUND = 600


class EndingTestCase(NginxTestCase):
    """A run started in the background, and the checks of how it ended."""

    def start(self):
        return subprocess.Popen([lib.INSTALLER, "--download-only"], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def wait_for_end(self, run, what, bound):
        """The run's (stdout, stderr) once it has ended by itself within `bound`
        seconds; how long it took goes to the test's log."""
        started = time.monotonic()
        try:
            out, err = run.communicate(timeout=bound)
        except subprocess.TimeoutExpired:
            run.kill()
            run.communicate()
            self.fail("%s: the run was still waiting after %d s" % (what, bound))
        print("%s: the run ended after %.1f s: %s" % (what, time.monotonic() - started,
                                                      err.decode(errors="replace").strip()),
              file=sys.stderr)
        self.assertEqual(run.returncode, 1, err)
        return out, err

    def assertOneClientError(self, err, reason_pattern):
        """Standard error is one line: the prefix, Get, the quoted URL and
        libcurl's reason."""
        self.assertTrue(err.startswith(error_prefix()) and err.endswith(b"\n"), err)
        self.assertEqual(err.count(b"\n"), 1, err)
        self.assertRegex(err[len(error_prefix()):], reason_pattern)

    def assertPartialPrefix(self):
        """The partial file holds a prefix of the package, and nothing is published."""
        kept = self.read(self.partial)
        self.assertEqual(kept, self.package[:len(kept)])
        self.assertFalse(os.path.exists(self.final))
        return kept

    def assertProgressOnly(self, out, remaining=BYTES):
        """What a transfer that stopped part-way printed: the announcement and progress."""
        start = announcement(remaining)
        self.assertTrue(out.startswith(start), out)
        progress_counts(out[len(start):])


def keepalive_timers(port=443):
    """The timers that `ss` shows for the established connections to `port`."""
    shown = subprocess.run(["ss", "-tnoi", "state", "established", "( dport = :%d )" % port],
                           check=True, capture_output=True, text=True).stdout
    return re.findall(r"timer:\((\w+),(\d+)(ms|sec|min),\d+\)", shown)

