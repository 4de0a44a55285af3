"""A scriptable HTTPS artifact server for the download tests.

It listens on 127.0.0.1 (port 443 inside the tests' private network
namespace) with a certificate for the test host signed by a CA made at test
time with the openssl command. Each test gives it a handler, a function from
the recorded `Request` to a `Response`; a response says exactly which status
line, headers and body bytes go out, where the sender pauses, and whether the
connection ends with a TLS close or is cut.

Run as a program, it serves one package for the unit tests (see `_serve`).
"""

import argparse
import http.server
import ipaddress
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

AUTO = object()  # Content-Length from the body's size


def make_certificates(directory, host, name="server"):
    """Makes (once per directory) a test CA and a certificate for `host` (a
    name or an IP address) signed by it. Returns (ca_pem, cert_pem, key_pem)."""
    os.makedirs(directory, exist_ok=True)
    ca_key, ca_pem = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr = os.path.join(directory, name + ".key"), os.path.join(directory, name + ".csr")
    cert, ext = os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".ext")

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True)

    if not os.path.exists(ca_pem):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2",
                "-subj", "/CN=KALVO test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    if not os.path.exists(cert):
        with open(ext, "w") as f:
            f.write("subjectAltName=%s:%s\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                    % ("IP" if _is_address(host) else "DNS", host))
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", csr, "-subj", "/CN=" + host)
        openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
                "-out", cert, "-days", "2", "-extfile", ext)
    return ca_pem, cert, key


def _is_address(host):
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        return False


class Request:
    """One request as received: method, target and header lines in order."""

    def __init__(self, method, path, headers):
        self.method = method
        self.path = path
        self.headers = headers  # [(name, value), ...]

    def header(self, name):
        """The first value of header `name` (any letter case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_names(self):
        return [key.lower() for key, _ in self.headers]


class Response:
    """What the server sends back.

    `body`: bytes, or a list of bytes, numbers and callables (a number is a
    pause in seconds; a callable is called with no argument before the next
    item goes out, for a test's own pacing; each bytes item goes out in one
    write). `length`: AUTO for the body's size, None for no Content-Length
    (the body then ends when the connection does), or a number to declare.
    `cut`: end with an abrupt close instead of a TLS close_notify.
    """

    def __init__(self, status=200, body=b"", headers=(), length=AUTO, reason=None, cut=False):
        self.status = status
        self.reason = reason if reason is not None else http.server.BaseHTTPRequestHandler.responses.get(
            status, ("Status",))[0]
        self.parts = body if isinstance(body, list) else [body]
        self.headers = list(headers)
        self.length = length
        self.cut = cut

    def body_size(self):
        return sum(len(p) for p in self.parts if isinstance(p, (bytes, bytearray)))


def serve_package(data, path, cut_after=None, end_after=None, ignore_range=False):
    """A handler that serves `data` at `path` like an ordinary file server:
    200 for a plain GET, 206 with a Content-Range for "Range: bytes=N-".
    With `cut_after`, each answer declares its whole length but its
    connection is cut once that many bytes of the body went out. With
    `end_after`, each answer declares no length and ends with a TLS close
    once that many bytes of the body went out. With `ignore_range`, a Range
    request gets 200 and the whole body."""
    return serve_files({path: data}, cut_after, end_after, ignore_range)


def serve_files(files, cut_after=None, end_after=None, ignore_range=False):
    """serve_package for several files: `files` maps each path to its data."""

    def handle(request):
        data = files.get(request.path)
        if data is None:
            return Response(404, b"not found\n")
        wanted = None if ignore_range else request.header("Range")
        start = 0 if wanted is None else int(wanted[len("bytes="):-1])
        body = data[start:]
        headers = [] if wanted is None else [
            ("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))]
        status = 200 if wanted is None else 206
        if end_after is not None:
            return Response(status, body[:end_after], headers=headers, length=None)
        sent = body if cut_after is None else body[:cut_after]
        return Response(status, sent, headers=headers, length=len(body), cut=cut_after is not None)

    return handle


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # The handshake runs here, in the connection's own thread, so that a
        # client refusing the certificate cannot hold up the others.
        self.request.settimeout(30)
        if self.server.tls:
            self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        super().setup()

    def finish(self):
        try:
            super().finish()
        finally:
            self.request.close()  # the TLS socket, which the server does not know of

    def log_message(self, *args):
        pass

    def do_GET(self):
        request = Request(self.command, self.path, list(self.headers.items()))
        self.server.record(request)
        response = self.server.handler(request)
        head = "HTTP/1.1 %d %s\r\n" % (response.status, response.reason)
        for name, value in response.headers:
            head += "%s: %s\r\n" % (name, value)
        if response.length is AUTO:
            head += "Content-Length: %d\r\n" % response.body_size()
        elif response.length is not None:
            head += "Content-Length: %d\r\n" % response.length
        head += "Connection: close\r\n\r\n"
        self.close_connection = True
        try:
            self.wfile.write(head.encode("latin-1"))
            for part in response.parts:
                if isinstance(part, (bytes, bytearray)):
                    if part:
                        self.wfile.write(part)
                elif callable(part):
                    part()
                else:
                    time.sleep(part)
            self._end(response.cut)
        except OSError:
            pass  # the client went away: nothing more to send

    def _end(self, cut):
        if cut or not self.server.tls:
            # The server then closes the TCP connection: without a TLS
            # close_notify, or with none to send.
            return
        try:
            self.request.settimeout(5)
            self.request.unwrap()
        except (OSError, ValueError):
            pass


class _Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True
    block_on_close = False

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.open_connections = 0
        self.count_lock = threading.Lock()

    def handle_error(self, request, client_address):
        pass  # refused handshakes and vanished clients are what some tests are about

    def process_request(self, request, client_address):
        # Counted from the accept on: a client cannot have sent a request
        # before its connection was accepted and its handshake answered.
        with self.count_lock:
            self.open_connections += 1
        super().process_request(request, client_address)

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            with self.count_lock:
                self.open_connections -= 1


class HttpsServer:
    """The artifact server on 127.0.0.1:`port` while the `with` block runs;
    with no `cert`, plain HTTP, for an origin behind a proxy or cache that
    ends TLS itself."""

    def __init__(self, cert, key, handler=None, port=443):
        self.handler = handler or (lambda request: Response(404))
        self.requests = []
        self._lock = threading.Lock()
        tls = None
        if cert:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(cert, key)
        self._server = _Server(("127.0.0.1", port), _Handler, bind_and_activate=True)
        self._server.tls = tls
        self._server.handler = lambda request: self.handler(request)
        self._server.record = self._record
        self._thread = None

    def _record(self, request):
        with self._lock:
            self.requests.append(request)

    def port(self):
        return self._server.server_address[1]

    def open_connections(self):
        """How many accepted connections are still being handled."""
        with self._server.count_lock:
            return self._server.open_connections

    def __enter__(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        return False


def _serve():
    """Serves the file --package at --path on 127.0.0.1, on a port of the
    system's choice, until standard input closes (its owner ended or died).
    Prints "<port> <CA file>" on one line once it listens, then one line per
    request: "range <value>" or "range -" when it had no Range header."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--certs", required=True)
    parser.add_argument("--cut-after", type=int)
    parser.add_argument("--end-after", type=int)
    parser.add_argument("--ignore-range", action="store_true")
    args = parser.parse_args()
    with open(args.package, "rb") as f:
        data = f.read()
    ca, cert, key = make_certificates(args.certs, "127.0.0.1")
    package = serve_package(data, args.path, args.cut_after, args.end_after, args.ignore_range)

    def handle(request):
        print("range", request.header("Range") or "-", flush=True)
        return package(request)

    with HttpsServer(cert, key, handle, port=0) as server:
        print(server.port(), ca, flush=True)
        sys.stdin.buffer.read()


if __name__ == "__main__":
    _serve()
