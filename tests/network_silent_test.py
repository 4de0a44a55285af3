"""A server that cannot be reached, or that accepts the connection and never
speaks TLS: the connection gets 40 s, then the run ends with one error line,
and the next run, with the server back, downloads or resumes."""

import socket

import kalvo_testlib as lib
from download_test import BYTES, URL_PATH
from network_fixture import CONNECTION_BOUND, EndingTestCase
from nginx_test import Nginx


class SilentServerTest(EndingTestCase):
    def test_a_server_unreachable_from_the_start_ends_the_run_and_the_prefix_is_resumed(self):
        prefix = self.package[:1000000]
        self.put_partial(prefix)
        with Nginx(self.cert, self.key) as nginx:
            with lib.loopback_blackholed():
                out, err = self.wait_for_end(self.start(), "server unreachable", CONNECTION_BOUND)
            self.assertOneClientError(err, rb"(?i)time")
            self.assertEqual(out, b"")
            self.assertEqual(self.read(self.partial), prefix)

            self.assertVerified(lib.run_installer(["--download-only"], env=self.env),
                                remaining=BYTES - len(prefix))
            log = nginx.requests(1)
        self.assertEqual(len(log), 1, log)
        self.assertIn('GET %s HTTP/1.1 206 %d "bytes=%d-"' % (URL_PATH, BYTES - len(prefix),
                                                             len(prefix)), log[0])

    def test_a_server_that_never_speaks_tls_ends_the_run_and_the_next_run_downloads(self):
        # The kernel completes each connection in the backlog; no byte ever comes back.
        with socket.create_server(("127.0.0.1", 443)):
            out, err = self.wait_for_end(self.start(), "server silent", CONNECTION_BOUND)
        self.assertOneClientError(err, rb"(?i)time")
        self.assertEqual(out, b"")
        self.assertEqual(self.read(self.partial), b"")

        with Nginx(self.cert, self.key):
            self.assertVerified(lib.run_installer(["--download-only"], env=self.env), BYTES)


if __name__ == "__main__":
    lib.main()
