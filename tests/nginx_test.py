"""The download from a real web server: Debian's nginx serving the test
package over HTTPS on the namespace's loopback, as an artifact server would."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

import kalvo_testlib as lib
from download_test import (BYTES, CERTS, DONE, DOWNLOAD_ONLY, URL, URL_PATH, announcement,
                           progress_counts)
from https_server import make_certificates

ACCESS_LOG = """log_format ranges '$request $status $body_bytes_sent "$http_range" "$http_accept_encoding"';
    access_log {work}/access.log ranges;"""


class Nginx:
    """nginx in the foreground with its own configuration, pid file and logs,
    serving both packages of the test release under their digests; stopped
    by its pid."""

    def __init__(self, cert, key, extra="", http2=False):
        self.work = tempfile.mkdtemp(dir="/tmp", prefix="nginx-")
        os.chmod(self.work, 0o755)  # the worker runs as nobody
        os.mkdir(os.path.join(self.work, "objects"))
        for kind in ("deb", "rpm"):
            os.symlink(lib.test_package_path(kind),
                       os.path.join(self.work, "objects", lib.test_row(kind)["sha256"]))
        self.config = os.path.join(self.work, "nginx.conf")
        with open(self.config, "w") as f:
            f.write(lib.nginx_config(self.work, lib.TEST_HOST, cert, key,
                                     URL_PATH.rsplit("/", 1)[0] + "/",
                                     access_log=ACCESS_LOG.format(work=self.work), extra=extra,
                                     http2=http2))

    def __enter__(self):
        self.server = lib.ServerProcess(
            "nginx", ["nginx", "-p", self.work, "-e", self.work + "/error.log", "-c", self.config],
            443, log=self.work + "/error.log").__enter__()
        return self

    def __exit__(self, *exc):
        return self.server.__exit__(*exc)

    def log(self, name="access.log"):
        with open(os.path.join(self.work, name)) as f:
            return f.read()

    def requests(self, count):
        """The access log's lines once it holds `count` of them: nginx writes
        a line when it is done with a request, which can be a little after
        the client has gone."""
        for _ in range(200):
            lines = self.log().splitlines()
            if len(lines) >= count:
                return lines
            time.sleep(0.05)
        return self.log().splitlines()


class NginxTestCase(unittest.TestCase):
    """A fresh cache base and certificates for nginx, and the check of a
    verified download; no tests of its own."""

    def setUp(self):
        self.ca, self.cert, self.key = make_certificates(CERTS, lib.TEST_HOST)
        with open(lib.test_package_path("deb"), "rb") as f:
            self.package = f.read()
        self.base = tempfile.mkdtemp(dir="/tmp", prefix="cache-")
        self.env = {"PATH": "/usr/bin:/bin", "XDG_CACHE_HOME": self.base, "SSL_CERT_FILE": self.ca}
        self.final = lib.final_path(self.base)
        self.partial = self.final + ".partial"

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def put_partial(self, data):
        os.makedirs(lib.cache_dir(self.base), mode=0o700, exist_ok=True)
        with open(os.open(self.partial, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
            f.write(data)

    def assertVerified(self, result, remaining):
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        start, end = announcement(remaining), DONE + DOWNLOAD_ONLY
        self.assertTrue(result.stdout.startswith(start) and result.stdout.endswith(end), result.stdout)
        progress_counts(result.stdout[len(start):-len(end)])
        self.assertEqual(self.read(self.final), self.package)
        self.assertFalse(os.path.exists(self.partial))


class NginxTest(NginxTestCase):
    def test_an_interrupted_download_is_resumed_by_the_next_run(self):
        with Nginx(self.cert, self.key, "limit_rate 1m;") as nginx:
            first = subprocess.Popen([lib.INSTALLER, "--download-only"], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
            while not (os.path.exists(self.partial) and os.path.getsize(self.partial) >= 300000):
                self.assertIsNone(first.poll(), "the first run ended before it was interrupted")
                time.sleep(0.05)
            first.send_signal(signal.SIGINT)  # what ^C does: no signal is caught
            out, _ = first.communicate(timeout=60)
            self.assertEqual(first.returncode, -signal.SIGINT)
            self.assertTrue(out.startswith(announcement(BYTES)))
            kept = self.read(self.partial)
            self.assertEqual(kept, self.package[:len(kept)])
            self.assertLess(len(kept), BYTES)

            second = lib.run_installer(["--download-only"], env=self.env)
            self.assertVerified(second, remaining=BYTES - len(kept))
            log = nginx.requests(2)
        self.assertEqual(len(log), 2, log)
        self.assertIn('GET %s HTTP/1.1 200 ' % URL_PATH, log[0])
        self.assertIn('"-" "identity"', log[0])
        self.assertIn('GET %s HTTP/1.1 206 %d "bytes=%d-" "identity"' % (URL_PATH, BYTES - len(kept),
                                                                          len(kept)), log[1])

    def test_a_server_without_ranges_is_refused_and_the_partial_file_kept(self):
        prefix = self.package[:12345]
        self.put_partial(prefix)
        with Nginx(self.cert, self.key, "max_ranges 0;") as nginx:
            result = lib.run_installer(["--download-only"], env=self.env)
            log = "\n".join(nginx.requests(1))
        self.assertEqual(result.stderr, lib.error_line(
            "reprise du téléchargement refusée ; fichiers conservés"))
        self.assertEqual(result.stdout, b"")
        self.assertEqual(self.read(self.partial), prefix)
        self.assertIn('"bytes=12345-"', log)

    def test_a_whole_download_then_a_reuse(self):
        with Nginx(self.cert, self.key) as nginx:
            self.assertVerified(lib.run_installer(["--download-only"], env=self.env), BYTES)
            again = lib.run_installer(["--download-only"], env=self.env)
            requests = nginx.requests(1)
        self.assertEqual((again.returncode, again.stdout, again.stderr), (0, DOWNLOAD_ONLY, b""))
        self.assertEqual(len(requests), 1)
        self.assertTrue(URL.endswith(URL_PATH))


if __name__ == "__main__":
    lib.main()
