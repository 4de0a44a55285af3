"""kalvo-release --check behind a real cache from Debian's archive: varnish,
with haproxy in front for TLS, in front of the tests' own server. Configured
as CDN edges that cache whole objects are, it answers a range request that
misses with 200 and the whole object, and ranges only from complete objects.
A user's first resume from a cold edge fails there; so must the check, which
asks for the range before anything can have filled the cache. Once the cache
holds both packages, the check passes."""

import http.client
import os
import re
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import kalvo_testlib as lib
from https_server import HttpsServer, Response, serve_files
from release_check_test import (KINDS, ReleaseCheckTestCase, failed_line, failed_summary,
                                passed_line, tail_offset, url_path)

ORIGIN_PORT = 8080
VARNISH_PORT = 6081

VCL = """vcl 4.1;
backend default {{ .host = "127.0.0.1"; .port = "{origin}"; }}
# Ranges only from complete objects: while the object is still on its way
# from the origin, a range request gets 200 and the whole body.
sub vcl_deliver {{ if (resp.is_streaming) {{ unset req.http.Range; }} }}
"""

HAPROXY = """global
    maxconn 64
defaults
    mode http
    timeout connect 10s
    timeout client 60s
    timeout server 60s
frontend tls
    bind 127.0.0.1:443 ssl crt {pem} alpn h2,http/1.1
    default_backend cache
backend cache
    server varnish 127.0.0.1:{varnish}
"""


class CacheInFront:
    """varnish on 127.0.0.1:6081 with a fresh, empty malloc store, in front
    of an origin on 127.0.0.1:8080, and haproxy on 127.0.0.1:443 ending TLS
    for it; both in the foreground with their own files, stopped by pid."""

    def __init__(self, cert, key):
        self.work = tempfile.mkdtemp(dir="/tmp", prefix="cache-")
        self.vcl = os.path.join(self.work, "default.vcl")
        with open(self.vcl, "w") as f:
            f.write(VCL.format(origin=ORIGIN_PORT))
        pem = os.path.join(self.work, "server.pem")
        with open(pem, "w") as f:
            for part in (cert, key):
                with open(part) as p:
                    f.write(p.read())
        self.config = os.path.join(self.work, "haproxy.cfg")
        with open(self.config, "w") as f:
            f.write(HAPROXY.format(pem=pem, varnish=VARNISH_PORT))

    def __enter__(self):
        # -j none: no separate users for its processes; -T none: no
        # management port.
        self.varnish = lib.ServerProcess(
            "varnishd", ["varnishd", "-F", "-a", "127.0.0.1:%d" % VARNISH_PORT, "-f", self.vcl,
                         "-n", os.path.join(self.work, "varnish"), "-s", "malloc,64m",
                         "-T", "none", "-j", "none"],
            VARNISH_PORT, log=os.path.join(self.work, "varnish.log"), output=True,
            cwd=self.work).__enter__()
        try:
            self.haproxy = lib.ServerProcess(
                "haproxy", ["haproxy", "-db", "-f", self.config], 443,
                log=os.path.join(self.work, "haproxy.log"), output=True,
                cwd=self.work).__enter__()
        except BaseException:
            self.varnish.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        self.haproxy.__exit__(*exc)
        self.varnish.__exit__(*exc)
        return False


class CacheTest(ReleaseCheckTestCase):
    def setUp(self):
        super().setUp()
        # Each whole answer of the origin waits, after its first bytes,
        # until the check shows progress of that package's whole GET: the
        # cache is then still fetching the object when the range GET
        # before it is answered, however slow the machine.
        self.released = {kind: threading.Event() for kind in KINDS}
        files = {url_path(kind): data for kind, data in self.packages.items()}
        kinds = {url_path(kind): kind for kind in KINDS}
        ranges = serve_files(files)

        def handle(request):
            kind = kinds.get(request.path)
            if kind is None or request.header("Range") is not None:
                return ranges(request)
            data = self.packages[kind]
            return Response(200, [data[:65536], lambda: self.released[kind].wait(60), data[65536:]])

        self.origin = HttpsServer(None, None, handle, port=ORIGIN_PORT)
        self.origin.__enter__()
        self.addCleanup(self.origin.__exit__, None, None, None)

    def check_releasing_the_origin(self):
        """The check, with each package's origin answer let go once the
        check's progress line for that package comes."""
        env = {"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": self.ca}
        progress = []

        def watch(stream):
            for chunk in iter(lambda: stream.read1(4096), b""):
                progress.append(chunk)
                for kind in KINDS:
                    if ("\r%s : " % kind).encode() in b"".join(progress):
                        self.released[kind].set()

        with subprocess.Popen([lib.RELEASE_TOOL, "--check", lib.TEST_RELEASE], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as check:
            watcher = threading.Thread(target=watch, args=(check.stderr,))
            watcher.start()
            stdout = check.stdout.read()
            check.wait(timeout=300)
            watcher.join(timeout=60)
        return subprocess.CompletedProcess(check.args, check.returncode, stdout, b"".join(progress))

    def wait_until_cached(self, kind):
        """Until the cache answers a range of `kind` with 206: the object is
        complete in it."""
        context = ssl.create_default_context(cafile=self.ca)
        for _ in range(300):
            connection = http.client.HTTPSConnection(lib.TEST_HOST, 443, context=context, timeout=30)
            connection.request("GET", url_path(kind),
                               headers={"Range": "bytes=%d-" % tail_offset(kind)})
            response = connection.getresponse()
            response.read()
            connection.close()
            if response.status == 206:
                return
            time.sleep(0.1)
        self.fail("the cache never held the complete %s" % kind)

    def test_a_cold_cache_fails_both_rows_at_the_first_range_and_a_warm_one_passes(self):
        with CacheInFront(self.cert, self.key):
            cold = self.check_releasing_the_origin()
            self.assertLines(cold, [
                re.escape(failed_line(kind, "reprise refusée (HTTP 200)", "avant")) for kind in KINDS
            ] + [re.escape(failed_summary(KINDS))], 1)
            self.assertNotIn("conservé", (cold.stdout + cold.stderr).decode())

            for kind in KINDS:
                self.wait_until_cached(kind)
            fetched = len(self.origin.requests)
            warm = self.check()
            self.assertPassed(warm, protocol="HTTP/2")
            # All of it from the cache.
            self.assertEqual(len(self.origin.requests), fetched)


if __name__ == "__main__":
    lib.main(own_processes=True)
