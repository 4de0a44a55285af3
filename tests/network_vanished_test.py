"""A server that vanishes in the middle of the body, without a FIN or a
reset: the download ends on its own once the keep-alive probes go
unanswered, and the next run resumes it. Waits about five minutes by nature,
so it has a file of its own and runs beside the others."""

import os
import time

import kalvo_testlib as lib
from download_test import BYTES, URL_PATH
from network_fixture import CONNECTION_BOUND, KEEPALIVE_BOUND, EndingTestCase, keepalive_timers
from nginx_test import Nginx


class VanishedServerTest(EndingTestCase):
    def test_a_server_gone_mid_body_ends_the_run_and_the_next_run_resumes(self):
        with Nginx(self.cert, self.key, "limit_rate 200k;") as nginx:
            first = self.start()
            # Bounded: a run stuck before its first bytes must fail here, not hang.
            give_up = time.monotonic() + CONNECTION_BOUND
            while not (os.path.exists(self.partial) and os.path.getsize(self.partial) >= 300000):
                self.assertIsNone(first.poll(), "the run ended before the server vanished")
                if time.monotonic() > give_up:
                    first.kill()
                    first.communicate()
                    self.fail("no 300000 bytes after %d s" % CONNECTION_BOUND)
                time.sleep(0.05)
            # The client's socket has keep-alive on, first probe within 30 s.
            timers = keepalive_timers()
            self.assertEqual([t[0] for t in timers], ["keepalive"], timers)
            self.assertLessEqual(int(timers[0][1]), 30 if timers[0][2] == "sec" else 30000, timers)
            with lib.loopback_blackholed():
                out, err = self.wait_for_end(first, "server gone mid-body", KEEPALIVE_BOUND)
            self.assertOneClientError(err, rb"(?i)timed out")
            self.assertProgressOnly(out)
            kept = self.assertPartialPrefix()
            self.assertGreaterEqual(len(kept), 300000)
            self.assertLess(len(kept), BYTES)

            self.assertVerified(lib.run_installer(["--download-only"], env=self.env),
                                remaining=BYTES - len(kept))
            log = nginx.requests(2)
        self.assertEqual(len(log), 2, log)
        self.assertIn('GET %s HTTP/1.1 206 %d "bytes=%d-"' % (URL_PATH, BYTES - len(kept), len(kept)),
                      log[1])


if __name__ == "__main__":
    lib.main()
