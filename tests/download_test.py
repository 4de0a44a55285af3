"""The download of the built installer ("--download-only") against the tests'
own HTTPS artifact server: every answer the server may give, what the user
reads, and what stays in the cache afterwards."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest
import urllib.parse

import kalvo_testlib as lib
from https_server import HttpsServer, Response, make_certificates, serve_package

CERTS = "/tmp/certs"
ROW = lib.test_row("deb") if lib.TEST_RELEASE else {}
URL = ROW.get("url", "")
URL_PATH = urllib.parse.urlparse(URL).path
BYTES = ROW.get("bytes", 0)

DONE = "\nPaquet vérifié.\n".encode()
DOWNLOAD_ONLY = "Téléchargement vérifié ; aucune installation.\n".encode()


def announcement(remaining):
    return ("Téléchargement de KALVO : %.1f Mo à recevoir.\n" % (remaining / 1000000)).encode()


def progress(received, total=BYTES):
    return ("\r%d / %d Mo (%d%%)" % (received // 1000000, total // 1000000,
                                     received * 100 // total)).encode()


PROGRESS_LINE = re.compile(rb"\r(\d+) / (\d+) Mo \((\d+)%\)")


def progress_counts(text):
    """The progress lines that make up `text` exactly, as (Mo, total, percent)."""
    lines = PROGRESS_LINE.findall(text)
    rebuilt = b"".join(b"\r%s / %s Mo (%s%%)" % line for line in lines)
    assert rebuilt == text, "not only progress lines: %r" % text
    return [tuple(int(x) for x in line) for line in lines]


def error_prefix(url=URL):
    """The start of a client error: the installer's prefix, Get and the quoted URL."""
    return lib.error_line('Get "%s": ' % url)[:-1]


class DownloadTestCase(unittest.TestCase):
    """A fresh cache base, the package served at its URL by default, and
    helpers for the files and the run."""

    def setUp(self):
        self.ca, self.cert, self.key = make_certificates(CERTS, lib.TEST_HOST)
        with open(lib.test_package_path("deb"), "rb") as f:
            self.package = f.read()
        self.base = tempfile.mkdtemp(dir="/tmp", prefix="cache-")
        self.final = lib.final_path(self.base)
        self.partial = self.final + ".partial"
        self.server = None
        self.start_server(self.cert, self.key)
        self.addCleanup(self.stop_server)

    def start_server(self, cert, key):
        """Serves the package at its URL; tests change `self.server.handler`."""
        self.server = HttpsServer(cert, key, serve_package(self.package, URL_PATH))
        self.server.__enter__()

    def stop_server(self):
        if self.server:
            self.server.__exit__(None, None, None)
            self.server = None

    def env(self, **extra):
        env = {"PATH": "/usr/bin:/bin", "XDG_CACHE_HOME": self.base, "SSL_CERT_FILE": self.ca}
        env.update(extra)
        return env

    def download(self, **extra):
        return lib.run_installer(["--download-only"], env=self.env(**extra))

    def put_partial(self, data):
        os.makedirs(lib.cache_dir(self.base), mode=0o700, exist_ok=True)
        with open(os.open(self.partial, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
            f.write(data)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def assertFailed(self, result, text):
        self.assertEqual(result.stderr, lib.error_line(text))
        self.assertEqual(result.returncode, 1)

    def assertVerified(self, result, remaining=BYTES):
        """A whole transfer of `remaining` bytes: announcement, progress, the
        verification line, and the package at the final path alone."""
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)
        out = result.stdout
        start, end = announcement(remaining), DONE + DOWNLOAD_ONLY
        self.assertTrue(out.startswith(start) and out.endswith(end), out)
        lines = progress_counts(out[len(start):-len(end)])
        self.assertGreaterEqual(len(lines), 1)
        self.assertTrue(all(total == BYTES // 1000000 for _, total, _ in lines))
        self.assertEqual(self.read(self.final), self.package)
        self.assertFalse(os.path.exists(self.partial))

    def assertPartialIs(self, data):
        self.assertEqual(self.read(self.partial), data)
        self.assertFalse(os.path.exists(self.final))


class FreshDownloadTest(DownloadTestCase):
    def test_fresh_download_is_one_plain_get_and_publishes_the_verified_package(self):
        os.umask(0o022)
        result = self.download()
        self.assertVerified(result)
        self.assertEqual(len(self.server.requests), 1)
        request = self.server.requests[0]
        self.assertEqual((request.method, request.path), ("GET", URL_PATH))
        self.assertEqual(request.header("Accept-Encoding"), "identity")
        self.assertIsNone(request.header("Range"))
        self.assertNotIn("cookie", request.header_names())
        self.assertEqual(stat.S_IMODE(os.stat(self.final).st_mode), 0o600)

    def test_a_second_run_reuses_the_verified_copy_without_a_request(self):
        self.assertVerified(self.download())
        result = self.download()
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, DOWNLOAD_ONLY, b""))
        self.assertEqual(len(self.server.requests), 1)

    def test_an_ordinary_user_downloads_into_a_cache_of_their_own(self):
        os.chown(self.base, lib.TEST_UID, lib.TEST_UID)
        result = lib.run_installer(["--download-only"], uid=lib.TEST_UID, env=self.env())
        self.assertVerified(result)
        self.assertEqual(os.stat(self.final).st_uid, lib.TEST_UID)

    def test_an_empty_partial_file_is_a_fresh_start(self):
        self.put_partial(b"")
        self.assertVerified(self.download())
        self.assertIsNone(self.server.requests[0].header("Range"))

    def test_a_body_without_declared_length_is_read_to_its_end(self):
        self.server.handler = lambda request: Response(200, self.package, length=None)
        self.assertVerified(self.download())

    def test_identity_and_empty_content_codings_are_accepted(self):
        for coding in ["identity", ""]:
            with self.subTest(coding=coding):
                os.unlink(self.final) if os.path.exists(self.final) else None
                self.server.handler = lambda request: Response(
                    200, self.package, headers=[("Content-Encoding", coding)])
                self.assertVerified(self.download())


class ResumeTest(DownloadTestCase):
    def test_resume_asks_for_the_rest_and_accepts_the_exact_range(self):
        self.put_partial(self.package[:1000000])
        result = self.download()
        self.assertVerified(result, remaining=BYTES - 1000000)
        request = self.server.requests[0]
        self.assertEqual(request.header("Range"), "bytes=1000000-")
        self.assertEqual(request.header("Accept-Encoding"), "identity")
        # Progress counts the whole package, the resumed prefix included.
        first = progress_counts(result.stdout[len(announcement(BYTES - 1000000)):].split(b"\n")[0])[0]
        self.assertGreaterEqual(first[0], 1)

    def test_a_range_answer_without_declared_length_is_accepted(self):
        content_range = "bytes 1000-%d/%d" % (BYTES - 1, BYTES)
        self.server.handler = lambda request: Response(
            206, self.package[1000:], headers=[("Content-Range", content_range)], length=None)
        self.put_partial(self.package[:1000])
        self.assertVerified(self.download(), remaining=BYTES - 1000)

    def test_answers_that_do_not_continue_the_prefix_are_refused_and_the_files_kept(self):
        prefix = 1000000
        good_range = "bytes %d-%d/%d" % (prefix, BYTES - 1, BYTES)
        cases = {
            "asterisk total": Response(206, self.package[prefix:], headers=[
                ("Content-Range", "bytes %d-%d/*" % (prefix, BYTES - 1))]),
            "whole body": Response(200, self.package),
            "whole body with a range header": Response(200, self.package, headers=[
                ("Content-Range", good_range)]),
            "another start": Response(206, self.package[prefix - 1:], headers=[
                ("Content-Range", "bytes %d-%d/%d" % (prefix - 1, BYTES - 1, BYTES))]),
            "no content range": Response(206, self.package[prefix:]),
            "padded": Response(206, self.package[prefix:], headers=[
                ("Content-Range", "bytes 01000000-%d/%d" % (BYTES - 1, BYTES))]),
            "second header only is right": Response(206, self.package[prefix:], headers=[
                ("Content-Range", "bytes 0-%d/%d" % (BYTES - 1, BYTES)), ("Content-Range", good_range)]),
        }
        for name, response in cases.items():
            with self.subTest(name):
                self.server.handler = lambda request, response=response: response
                self.put_partial(self.package[:prefix])
                result = self.download()
                self.assertFailed(result, "reprise du téléchargement refusée ; fichiers conservés")
                self.assertEqual(result.stdout, b"")
                self.assertPartialIs(self.package[:prefix])


class AnswerCheckTest(DownloadTestCase):
    """Answers refused before a byte of their body is written."""

    def check_refused(self, response, text, partial=b""):
        self.server.handler = lambda request: response
        if partial:
            self.put_partial(partial)
        result = self.download()
        self.assertFailed(result, text)
        self.assertEqual(result.stdout, b"")
        self.assertPartialIs(partial)
        return result

    def test_a_fresh_request_wants_exactly_200(self):
        cases = [
            (206, [("Content-Range", "bytes 0-%d/%d" % (BYTES - 1, BYTES))], self.package),
            (404, [], b"not found\n"),
            (500, [], b""),
            (302, [], b"moved, but no Location\n"),
            (301, [("Location", "")], b""),
        ]
        for status, headers, body in cases:
            with self.subTest(status=status, headers=headers):
                self.check_refused(Response(status, body, headers=headers),
                                   "paquet indisponible (HTTP %d)" % status)

    def test_redirects_are_refused_with_the_location_as_received(self):
        locations = [
            (301, "https://mirror.invalid/kalvo.deb", '"https://mirror.invalid/kalvo.deb"'),
            (302, "/elsewhere", '"/elsewhere"'),
            (303, 'https://m.invalid/a"b\\c', '"https://m.invalid/a\\"b\\\\c"'),
            (307, "../x\x01y", '"../x\\x01y"'),
            (308, "/caf\u00e9".encode().decode("latin-1"), '"/caf\u00e9"'),
        ]
        for status, location, quoted in locations:
            with self.subTest(status=status):
                self.server.requests.clear()
                result = self.check_refused(Response(status, b"", headers=[("Location", location)]),
                                            "Get %s: redirection refusée" % quoted)
                self.assertEqual(len(self.server.requests), 1)

    def test_content_codings_other_than_identity_are_refused_before_the_status(self):
        for coding, status in [("gzip", 200), ("Identity", 200), ("gzip", 404), ("identity, gzip", 200)]:
            with self.subTest(coding=coding, status=status):
                self.check_refused(Response(status, self.package, headers=[("Content-Encoding", coding)]),
                                   "encodage de téléchargement inattendu")

    def test_a_declared_length_off_by_one_is_refused(self):
        for declared in [BYTES - 1, BYTES + 1]:
            with self.subTest(declared=declared):
                self.check_refused(Response(200, self.package[:declared], length=declared),
                                   "taille HTTP différente du paquet attendu")
        content_range = [("Content-Range", "bytes 10-%d/%d" % (BYTES - 1, BYTES))]
        for declared in [BYTES - 11, BYTES - 9]:
            with self.subTest(resumed=True, declared=declared):
                self.check_refused(Response(206, self.package[10:], headers=content_range, length=declared),
                                   "taille HTTP différente du paquet attendu", partial=self.package[:10])


class BodyTest(DownloadTestCase):
    """What the body brings, read by read."""

    def test_a_body_one_byte_too_long_fails_before_writing_the_excess(self):
        self.server.handler = lambda request: Response(200, self.package + b"x", length=None)
        result = self.download()
        self.assertFailed(result, "paquet trop volumineux")
        self.assertFalse(os.path.exists(self.final))
        kept = self.read(self.partial)
        self.assertLess(len(kept), BYTES)
        self.assertEqual(kept, self.package[:len(kept)])

    def test_an_excess_after_the_whole_package_keeps_the_package_for_the_next_run(self):
        self.server.handler = lambda request: Response(200, [self.package, 0.3, b"x"], length=None)
        result = self.download()
        self.assertFailed(result, "paquet trop volumineux")
        self.assertPartialIs(self.package)
        again = self.download()
        self.assertEqual((again.returncode, again.stdout, again.stderr), (0, DONE + DOWNLOAD_ONLY, b""))
        self.assertEqual(len(self.server.requests), 1)
        self.assertEqual(self.read(self.final), self.package)

    def test_a_body_one_byte_short_is_resumed_for_its_last_byte(self):
        self.server.handler = lambda request: Response(200, self.package[:-1], length=None)
        result = self.download()
        self.assertFailed(result, "téléchargement interrompu ; reprise disponible")
        self.assertTrue(result.stdout.startswith(announcement(BYTES)))
        self.assertFalse(result.stdout.endswith(b"\n"))
        self.assertPartialIs(self.package[:-1])

        self.server.handler = serve_package(self.package, URL_PATH)
        self.assertVerified(self.download(), remaining=1)
        self.assertEqual(self.server.requests[1].header("Range"), "bytes=%d-" % (BYTES - 1))

    def test_a_connection_cut_before_the_declared_length_keeps_every_byte_received(self):
        half = BYTES // 2
        self.server.handler = lambda request: Response(200, self.package[:half], length=BYTES, cut=True)
        result = self.download()
        self.assertTrue(result.stderr.startswith(error_prefix()), result.stderr)
        self.assertTrue(result.stderr.endswith(b"\n") and result.returncode == 1)
        self.assertTrue(result.stdout.startswith(announcement(BYTES)))
        self.assertPartialIs(self.package[:half])

    def test_a_package_with_another_digest_is_removed(self):
        damaged = bytearray(self.package)
        damaged[BYTES // 3] ^= 0xff
        self.server.handler = lambda request: Response(200, bytes(damaged))
        result = self.download()
        self.assertFailed(result, "intégrité du paquet refusée ; fichier invalide retiré")
        self.assertTrue(result.stdout.startswith(announcement(BYTES)))
        self.assertFalse(os.path.exists(self.partial))
        self.assertFalse(os.path.exists(self.final))

    def test_progress_comes_first_at_once_then_at_most_once_a_second(self):
        # Pauses of 2.5 s between bursts; within a burst, pieces 0.2 s apart.
        # A small piece right after each long pause makes the count of the
        # line it prints known.
        half = BYTES // 2
        p = self.package
        body = [p[:1], 2.5, p[1:101], 0.2, p[101:half], 2.5, p[half:half + 100], 0.2, p[half + 100:]]
        self.server.handler = lambda request: Response(200, body)
        result = self.download()
        self.assertEqual(result.stdout, announcement(BYTES) + progress(1) + progress(101)
                         + progress(half + 100) + DONE + DOWNLOAD_ONLY)
        self.assertEqual(progress(half + 100), b"\r1 / 3 Mo (50%)")
        self.assertEqual(self.read(self.final), self.package)


class ClientErrorTest(DownloadTestCase):
    """Failures of the exchange itself: Get, the quoted URL and a reason."""

    def check_client_error(self, reason_pattern, **env):
        result = self.download(**env)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(error_prefix()), result.stderr)
        self.assertRegex(result.stderr[len(error_prefix()):], reason_pattern)
        self.assertEqual(result.stdout, b"")
        self.assertPartialIs(b"")
        return result

    def test_a_server_certificate_from_an_untrusted_authority_is_refused(self):
        self.check_client_error(rb"certificate", SSL_CERT_FILE="/etc/ssl/certs/ca-certificates.crt")
        self.assertEqual(self.server.requests, [])

    def test_the_trusted_roots_may_come_from_a_directory(self):
        directory = tempfile.mkdtemp(dir="/tmp", prefix="roots-")
        os.symlink(self.ca, os.path.join(directory, "test-ca.pem"))
        import subprocess
        subprocess.run(["openssl", "rehash", directory], check=True, capture_output=True)
        env = self.env(SSL_CERT_DIR=directory)
        del env["SSL_CERT_FILE"]
        self.assertVerified(lib.run_installer(["--download-only"], env=env))

    def test_a_directory_of_roots_is_enough_without_the_built_in_bundle_file(self):
        """libcurl's built-in bundle file missing, as where the host keeps its
        roots elsewhere: the directory named by SSL_CERT_DIR still serves."""
        directory = tempfile.mkdtemp(dir="/tmp", prefix="roots-")
        shutil.copy(self.ca, os.path.join(directory, "test-ca.pem"))
        subprocess.run(["openssl", "rehash", directory], check=True, capture_output=True)
        env = self.env(SSL_CERT_DIR=directory)
        del env["SSL_CERT_FILE"]
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/etc/ssl/certs"], check=True)
        try:
            self.assertFalse(os.path.exists("/etc/ssl/certs/ca-certificates.crt"))
            self.assertVerified(lib.run_installer(["--download-only"], env=env))
        finally:
            lib.unmount("/etc/ssl/certs")

    def test_a_host_without_libcrypto_stops_before_creating_anything(self):
        with lib.libcrypto_hidden():
            result = self.download()
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, rb"^KALVO : dlopen [^\n]*libcrypto\.so\.3, libcrypto\.so\.1\.1: "
                                        rb"[^\n]*\n$|^KALVO : dlopen libcurl[^\n]*\n$")
        self.assertEqual(result.stdout, b"")
        self.assertEqual(os.listdir(lib.cache_dir(self.base)), ["installer.lock"])
        self.assertEqual(self.server.requests, [])

    def test_a_certificate_for_another_host_is_refused(self):
        _, cert, key = make_certificates(CERTS, "other.kalvo.invalid", name="other")
        self.stop_server()
        self.start_server(cert, key)
        self.check_client_error(rb"(?i)name|host")
        self.assertEqual(self.server.requests, [])

    def test_no_server_listening(self):
        self.stop_server()
        self.check_client_error(rb"(?i)connect")

    def test_a_host_that_does_not_resolve(self):
        with lib.mounted_over("/etc/hosts", "127.0.0.1 localhost\n"):
            self.check_client_error(rb"(?i)resolve")


class ProxyVariableTest(DownloadTestCase):
    """Which proxy variables act; a dead proxy on a loopback port tells."""

    DEAD = "http://127.0.0.1:9"

    def test_only_the_https_proxy_variables_act(self):
        for name in ["ALL_PROXY", "all_proxy", "http_proxy", "HTTP_PROXY"]:
            with self.subTest(name=name):
                if os.path.exists(self.final):
                    os.unlink(self.final)
                self.assertVerified(self.download(**{name: self.DEAD}))

    def test_https_proxy_in_either_case_is_used(self):
        for env in [{"HTTPS_PROXY": self.DEAD}, {"https_proxy": self.DEAD},
                    {"HTTPS_PROXY": "", "https_proxy": self.DEAD}]:
            with self.subTest(env=env):
                result = self.download(**env)
                self.assertTrue(result.stderr.startswith(error_prefix()), result.stderr)
                self.assertEqual(self.server.requests, [])

    def test_no_proxy_is_read_before_no_proxy_in_lower_case(self):
        result = self.download(HTTPS_PROXY=self.DEAD, NO_PROXY=lib.TEST_HOST, no_proxy="other.invalid")
        self.assertVerified(result)
        self.assertTrue(os.path.exists(self.final))
        os.unlink(self.final)
        result = self.download(HTTPS_PROXY=self.DEAD, no_proxy="." + lib.TEST_HOST.split(".", 1)[1])
        self.assertVerified(result)


if __name__ == "__main__":
    lib.main()
