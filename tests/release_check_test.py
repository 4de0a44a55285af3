"""kalvo-release --check against the tests' own HTTPS server, nginx and a
CONNECT proxy: the test release passes, and each way a server can fail the
contract fails the row it touches, with the installer's own reason or what
the server answered, while the other row is still checked."""

import gzip
import hashlib
import json
import os
import re
import subprocess
import tempfile
import unittest
import urllib.parse

import kalvo_testlib as lib
from download_test import PROGRESS_LINE
from https_server import HttpsServer, Response, make_certificates, serve_files
from nginx_test import Nginx
from proxy_test import PROXY, Tinyproxy

CERTS = "/tmp/certs"
MIB = 1 << 20
ROWS = lib.test_contract()["packages"] if lib.TEST_RELEASE else []
KINDS = [row["kind"] for row in ROWS]  # in the contract's order: the order of the check

PASSED = "Vérification réussie : le serveur sert les deux paquets exactement comme le contrat le dit."


def row_of(kind):
    return next(row for row in ROWS if row["kind"] == kind)


def url_path(kind):
    return urllib.parse.urlparse(row_of(kind)["url"]).path


def tail_offset(kind):
    return max(1, row_of(kind)["bytes"] - MIB)


def failed_summary(kinds):
    if len(kinds) == 1:
        return "Vérification échouée : le paquet %s n’est pas servi comme le contrat le dit." % kinds[0]
    return ("Vérification échouée : les paquets %s et %s ne sont pas servis comme le contrat le dit."
            % tuple(kinds))


def passed_line(kind, protocol="HTTP/1.1"):
    """The pattern of a row's line on success; the time varies."""
    row = row_of(kind)
    return re.escape("%s %s : conforme (%d octets en " % (kind, row["url"], row["bytes"])) + \
        r"\d+\.\d s, " + re.escape(protocol + ")")


def failed_line(kind, reason, resumed=None):
    """The line of a row that failed: at the whole GET, or with `resumed`
    "avant" or "après", at the range GET before or after it."""
    verdict = "non conforme"
    if resumed:
        verdict += " à la reprise depuis l’octet %d demandée %s le paquet entier" % (
            tail_offset(kind), resumed)
    return "%s %s : %s : %s" % (kind, row_of(kind)["url"], verdict, reason)


def damaged(data):
    changed = bytearray(data)
    changed[len(data) // 3] ^= 0xff
    return bytes(changed)


def whole_file(data):
    """Serves `data` as a file server would serve that file, ranges included."""
    return lambda request: serve_files({request.path: data})(request)


def range_content(kind):
    row = row_of(kind)
    return "bytes %d-%d/%d" % (tail_offset(kind), row["bytes"] - 1, row["bytes"])


def range_refused(kind, served):
    """The reason for a 206 whose Content-Range is `served` (None: none)."""
    shown = "Content-Range absent" if served is None else "Content-Range : « %s »" % served
    return "reprise refusée (%s au lieu de « %s »)" % (shown, range_content(kind))


class ReleaseCheckTestCase(unittest.TestCase):
    """Both packages served at their URLs by the tests' own server; a test
    may give one kind an answer of its own."""

    def setUp(self):
        self.ca, self.cert, self.key = make_certificates(CERTS, lib.TEST_HOST)
        self.packages = {}
        for kind in KINDS:
            with open(lib.test_package_path(kind), "rb") as f:
                self.packages[kind] = f.read()
        self.answers = {}  # kind -> handler of that kind's requests
        self.server = None

    def serve(self, cert=None, key=None):
        files = {url_path(kind): data for kind, data in self.packages.items()}
        plain = serve_files(files)
        kinds = {url_path(kind): kind for kind in KINDS}

        def handle(request):
            answer = self.answers.get(kinds.get(request.path))
            return answer(request) if answer else plain(request)

        self.server = HttpsServer(cert or self.cert, key or self.key, handle)
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)

    def check(self, dossier=None, **extra):
        env = {"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": self.ca}
        env.update(extra)
        return subprocess.run([lib.RELEASE_TOOL, "--check", dossier or lib.TEST_RELEASE], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=300)

    def requests_of(self, kind):
        return [r for r in self.server.requests if r.path == url_path(kind)]

    def assertLines(self, result, patterns, code):
        """Standard output is one line per row, matching `patterns` in the
        contract's order, then the summary; the exit status is `code`."""
        lines = result.stdout.decode().split("\n")
        self.assertEqual(lines[-1], "", result.stdout)
        self.assertEqual(len(lines), len(patterns) + 1, result.stdout)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, "^" + pattern + "$")
        self.assertEqual(result.returncode, code, result.stderr)

    def assertPassed(self, result, protocol="HTTP/1.1"):
        self.assertLines(result, [passed_line(kind, protocol) for kind in KINDS] + [re.escape(PASSED)], 0)

    def assertThreeGets(self, kind):
        """The row was checked in full: its tail, the whole package, its tail again."""
        requests = self.requests_of(kind)
        tail = "bytes=%d-" % tail_offset(kind)
        self.assertEqual([r.header("Range") for r in requests], [tail, None, tail])
        self.assertEqual({r.header("Accept-Encoding") for r in requests}, {"identity"})

    def assertNothingKept(self, result):
        """The tool keeps no file, and says none is kept."""
        self.assertNotIn("conservé", (result.stdout + result.stderr).decode())


class PassingReleaseTest(ReleaseCheckTestCase):
    def test_the_test_release_passes_with_three_gets_a_row_and_progress_on_standard_error(self):
        self.serve()
        result = self.check()
        self.assertPassed(result)
        for kind in KINDS:
            self.assertThreeGets(kind)
        # Each row's progress lines, then a line feed that ends them.
        rows = result.stderr.decode().split("\n")
        self.assertEqual(len(rows), 3, result.stderr)
        for kind, text in zip(KINDS, rows):
            self.assertTrue(text.startswith("\r%s : " % kind), text)
            shown = re.sub(r"\r%s : " % kind, "\r", text).encode()
            lines = PROGRESS_LINE.findall(shown)
            self.assertEqual(b"".join(b"\r%s / %s Mo (%s%%)" % line for line in lines), shown)
            self.assertGreaterEqual(len(lines), 1)

    def test_progress_comes_first_at_once_then_at_most_once_a_second(self):
        kind = KINDS[0]
        p = self.packages[kind]
        half = len(p) // 2
        paced = [p[:1], 2.5, p[1:101], 0.2, p[101:half], 2.5, p[half:half + 100], 0.2, p[half + 100:]]
        self.answers[kind] = lambda request: (
            Response(200, paced) if request.header("Range") is None else whole_file(p)(request))
        self.serve()
        result = self.check()
        self.assertPassed(result)
        progress = result.stderr.decode().split("\n")[0]
        total = len(p)
        expected = "".join("\r%s : %d / %d Mo (%d%%)" % (kind, n // 1000000, total // 1000000,
                                                          n * 100 // total)
                           for n in (1, 101, half + 100))
        self.assertEqual(progress, expected)

    def test_through_the_proxy_of_https_proxy(self):
        self.serve()
        with Tinyproxy() as proxy:
            result = self.check(HTTPS_PROXY=PROXY)
            tunnels = proxy.tunnels()
        self.assertPassed(result)
        self.assertEqual(tunnels, ["CONNECT %s:443 HTTP/1.1" % lib.TEST_HOST] * 6)

    def test_nginx_over_http2_passes_and_the_line_says_so(self):
        with Nginx(self.cert, self.key, http2=True):
            result = self.check()
        self.assertPassed(result, protocol="HTTP/2")


class FaultyRowTest(ReleaseCheckTestCase):
    """One row's server fault at a time, half of them on the first row so
    that the second is seen checked after it; the other row must pass."""

    def cases(self):
        first, second = KINDS
        data = self.packages
        growing = lambda kind: data[kind][:len(data[kind]) // 2]
        return [
            # name, faulty kind, its answer, its reason, the range GET it fails at (None: the whole)
            ("one byte changed", first, whole_file(damaged(data[first])),
             "intégrité du paquet refusée (SHA-256 servi : %s)"
             % hashlib.sha256(damaged(data[first])).hexdigest(), None),
            ("one byte short", second, whole_file(data[second][:-1]),
             "taille HTTP différente du paquet attendu", None),
            ("still growing, no length declared", first,
             lambda request: Response(200, growing(first), length=None),
             "téléchargement interrompu (%d octets reçus sur %d)"
             % (len(growing(first)), len(data[first])), None),
            ("one byte too many, no length declared", second,
             lambda request: Response(200, data[second] + b"x", length=None),
             "paquet trop volumineux", None),
            ("404", first, lambda request: Response(404, b"not found\n"),
             "paquet indisponible (HTTP 404)", None),
            ("301 to the right file", second,
             lambda request: Response(301, headers=[("Location", "https://cdn.kalvo.invalid" + request.path)]),
             'Get "https://cdn.kalvo.invalid%s": redirection refusée' % url_path(second), None),
            ("308 to the right file", first,
             lambda request: Response(308, headers=[("Location", "/mirror" + request.path)]),
             'Get "/mirror%s": redirection refusée' % url_path(first), None),
            ("gzip", second,
             lambda request: Response(200, gzip.compress(data[second]), headers=[("Content-Encoding", "gzip")]),
             "encodage de téléchargement inattendu", None),
            ("unknown total in Content-Range", second,
             lambda request: self.tail_answer(request, second, headers=[
                 ("Content-Range", range_content(second).rsplit("/", 1)[0] + "/*")]),
             range_refused(second, range_content(second).rsplit("/", 1)[0] + "/*"), "avant"),
            ("Content-Range one byte off", first,
             lambda request: self.tail_answer(request, first, start=tail_offset(first) - 1, headers=[
                 ("Content-Range", "bytes %d-%d/%d" % (tail_offset(first) - 1, len(data[first]) - 1,
                                                       len(data[first])))]),
             range_refused(first, "bytes %d-%d/%d" % (tail_offset(first) - 1, len(data[first]) - 1,
                                                     len(data[first]))), "avant"),
            ("206 without Content-Range", second,
             lambda request: self.tail_answer(request, second, headers=[]),
             range_refused(second, None), "avant"),
            ("Content-Range with a control character", first,
             lambda request: self.tail_answer(request, first, headers=[
                 ("Content-Range", range_content(first) + "\x1b[2J")]),
             range_refused(first, range_content(first) + "\\x1b[2J"), "avant"),
            ("range from another file", second,
             lambda request: self.tail_answer(request, second, data=damaged(data[second][::-1])),
             "reprise différente de la fin du paquet", "avant"),
            ("range one byte short, no length declared", first,
             lambda request: self.tail_answer(request, first, cut=1),
             "téléchargement interrompu (%d octets reçus sur %d)" % (MIB - 1, MIB), "avant"),
            ("range after the whole package from another file", second,
             self.after_whole(second, lambda request: self.tail_answer(
                 request, second, data=damaged(data[second][::-1]))),
             "reprise différente de la fin du paquet", "après"),
            ("range after the whole package cut short", first,
             self.after_whole(first, lambda request: self.tail_answer(request, first, cut=1)),
             "téléchargement interrompu (%d octets reçus sur %d)" % (MIB - 1, MIB), "après"),
        ]

    def tail_answer(self, request, kind, data=None, start=None, headers=None, cut=0):
        """The whole package for a plain GET; for the Range, the bytes of
        `data` from `start` on, less `cut` at the end, with `headers` (by
        default the right Content-Range)."""
        package = self.packages[kind]
        if request.header("Range") is None:
            return Response(200, package)
        data = package if data is None else data
        start = tail_offset(kind) if start is None else start
        body = data[start:len(data) - cut]
        headers = [("Content-Range", range_content(kind))] if headers is None else headers
        return Response(206, body, headers=headers, length=None if cut else len(body))

    def after_whole(self, kind, answer):
        """`answer` once the whole package was asked for, before that the
        package as a file server serves it: what a cache filled by the
        whole GET with other bytes than the origin's would do."""
        plain = whole_file(self.packages[kind])

        def handle(request):
            asked = any(r.header("Range") is None for r in self.requests_of(kind))
            return answer(request) if asked else plain(request)
        return handle

    def test_each_fault_fails_its_row_with_its_reason_and_the_other_row_passes(self):
        self.serve()
        for name, kind, answer, reason, resumed in self.cases():
            with self.subTest(name):
                self.answers = {kind: answer}
                self.server.requests.clear()
                result = self.check()
                patterns = [re.escape(failed_line(k, reason, resumed)) if k == kind else passed_line(k)
                            for k in KINDS]
                self.assertLines(result, patterns + [re.escape(failed_summary([kind]))], 1)
                other = KINDS[1 - KINDS.index(kind)]
                self.assertThreeGets(other)
                # A fault at the first range GET or at the whole one ends
                # the row after the whole GET.
                self.assertEqual(len(self.requests_of(kind)), 3 if resumed == "après" else 2)

    def test_a_range_refused_shows_its_status_and_no_kept_file(self):
        """Each status a server, a CDN or a firewall rule gives a Range it
        will not serve, at the first range GET; the whole GET passes."""
        kind = KINDS[0]
        self.serve()
        for status in (200, 403, 416, 500):
            with self.subTest(status):
                self.answers = {kind: lambda request, status=status: (
                    Response(status, self.packages[kind] if status == 200 else b"refused\n")
                    if request.header("Range") else Response(200, self.packages[kind]))}
                self.server.requests.clear()
                result = self.check()
                self.assertLines(result, [
                    re.escape(failed_line(kind, "reprise refusée (HTTP %d)" % status, "avant")),
                    passed_line(KINDS[1]), re.escape(failed_summary([kind]))], 1)
                self.assertNothingKept(result)


class FaultyServerTest(ReleaseCheckTestCase):
    """Faults of the whole server or of the release: both rows fail, each
    on its own line."""

    def assertBothFailed(self, result, reason_pattern, resumed=None):
        patterns = [re.escape(failed_line(kind, "", resumed)) + reason_pattern for kind in KINDS]
        self.assertLines(result, patterns + [re.escape(failed_summary(KINDS))], 1)

    def test_a_certificate_for_another_host(self):
        _, cert, key = make_certificates(CERTS, "other.kalvo.invalid", name="other")
        self.serve(cert, key)
        result = self.check()
        reasons = [re.escape('Get "%s": ' % row_of(kind)["url"]) for kind in KINDS]
        self.assertLines(result, [re.escape(failed_line(kind, "")) + reason + r"(?i:.*(name|host).*)"
                                  for kind, reason in zip(KINDS, reasons)]
                         + [re.escape(failed_summary(KINDS))], 1)
        self.assertEqual(self.server.requests, [])

    def test_nginx_without_ranges(self):
        with Nginx(self.cert, self.key, "max_ranges 0;") as nginx:
            result = self.check()
            log = nginx.requests(4)
        self.assertBothFailed(result, re.escape("reprise refusée (HTTP 200)"), resumed="avant")
        self.assertNothingKept(result)
        self.assertEqual(len(log), 4, log)

    def test_a_port_with_leading_zeros_is_refused_by_every_row(self):
        """libcurl reads "host:0443" back as "host:443": the installer of such
        a release would take every answer for a redirect."""
        host = lib.TEST_HOST + ":0443"
        dossier = tempfile.mkdtemp(dir="/tmp", prefix="release-")
        release = lib.test_contract()
        for row in release["packages"]:
            row["url"] = row["url"].replace(lib.TEST_HOST, host, 1)
        with open(os.path.join(dossier, "contract.json"), "w") as f:
            json.dump(release, f, indent=2)
        with open(os.path.join(dossier, "release.cmake"), "w") as f:
            f.write('set(KALVO_PINNED_VERSION "%s")\nset(KALVO_DOWNLOAD_HOST "%s")\n'
                    % (lib.VERSION, host))
        self.serve()
        result = self.check(dossier)
        lines = ["%s %s : non conforme : redirection refusée (URL relue : %s)"
                 % (row["kind"], row["url"], row["url"].replace(host, lib.TEST_HOST + ":443", 1))
                 for row in release["packages"]]
        self.assertLines(result, [re.escape(line) for line in lines]
                         + [re.escape(failed_summary(KINDS))], 1)
        # Each row: its first range GET, then the whole GET whose fault it reports.
        self.assertEqual(len(self.server.requests), 4)

    def test_a_release_directory_that_fails_validation_sends_nothing(self):
        dossier = tempfile.mkdtemp(dir="/tmp", prefix="release-")
        with open(os.path.join(lib.TEST_RELEASE, "contract.json"), "rb") as f:
            document = f.read()
        with open(os.path.join(dossier, "contract.json"), "wb") as f:
            f.write(document)
        with open(os.path.join(dossier, "release.cmake"), "w") as f:
            f.write('set(KALVO_PINNED_VERSION "0.4.40")\nset(KALVO_DOWNLOAD_HOST "%s")\n' % lib.TEST_HOST)
        self.serve()
        result = self.check(dossier)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertEqual(result.stderr, ("kalvo-release : %s/release.cmake : version 0.4.40 "
                                         "différente de celle du contrat (0.4.39)\n"
                                         % dossier).encode())
        self.assertEqual(self.server.requests, [])


if __name__ == "__main__":
    lib.main()
