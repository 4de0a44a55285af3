"""A SOCKS5 proxy on a Unix socket, for the downloads that go through one
(libcurl takes "socks5h://localhost/<socket path>" since 7.84).

It speaks the part of RFC 1928 that a client of a proxy without
authentication uses: the greeting, one CONNECT to an IPv4 address, an IPv6
address or a host name (resolved here, as "socks5h" asks), then the bytes
both ways until either side closes. It records the host and port of each
CONNECT.

Run as a program, it serves for the unit tests (see `_serve`).
"""

import argparse
import os
import socket
import struct
import sys
import threading

NO_AUTHENTICATION = 0x00
NO_ACCEPTABLE_METHOD = 0xFF
CONNECT = 0x01
IPV4, DOMAIN, IPV6 = 0x01, 0x03, 0x04
SUCCEEDED, GENERAL_FAILURE, COMMAND_NOT_SUPPORTED = 0x00, 0x01, 0x07


def _read_exactly(conn, count):
    data = b""
    while len(data) < count:
        piece = conn.recv(count - len(data))
        if not piece:
            raise ConnectionError("the client closed during the handshake")
        data += piece
    return data


def _read_destination(conn):
    """The host and port of a CONNECT request; None for another command."""
    version, command, _, kind = _read_exactly(conn, 4)
    if version != 5:
        raise ConnectionError("not SOCKS5")
    if kind == IPV4:
        host = socket.inet_ntop(socket.AF_INET, _read_exactly(conn, 4))
    elif kind == IPV6:
        host = socket.inet_ntop(socket.AF_INET6, _read_exactly(conn, 16))
    elif kind == DOMAIN:
        host = _read_exactly(conn, _read_exactly(conn, 1)[0]).decode("ascii")
    else:
        raise ConnectionError("address type %d" % kind)
    port = struct.unpack("!H", _read_exactly(conn, 2))[0]
    return (host, port) if command == CONNECT else None


def _reply(conn, status):
    conn.sendall(bytes([5, status, 0, IPV4, 0, 0, 0, 0, 0, 0]))


def _relay(source, target):
    """Copies until `source` ends, then ends the sending half of `target`."""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    try:
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class Socks5UnixProxy:
    """The proxy listening on the Unix socket `path` while the `with` block runs."""

    def __init__(self, path, on_connect=None):
        self.path = path
        self.connects = []  # (host, port) of each CONNECT, in order
        self._on_connect = on_connect
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._thread = None

    def __enter__(self):
        if os.path.exists(self.path):
            os.unlink(self.path)
        self._listener.bind(self.path)
        self._listener.listen(8)
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        # shutdown wakes the accept; close alone would leave it waiting.
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._thread.join()
        os.unlink(self.path)
        return False

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return  # the listener was shut down
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with conn:
            try:
                upstream = self._connect(conn)
            except (OSError, ConnectionError):
                return
            if upstream is None:
                return
            with upstream:
                back = threading.Thread(target=_relay, args=(upstream, conn), daemon=True)
                back.start()
                _relay(conn, upstream)
                back.join()

    def _connect(self, conn):
        """The greeting and the request; the connection to the destination, or None."""
        version, count = _read_exactly(conn, 2)
        methods = _read_exactly(conn, count)
        if version != 5 or NO_AUTHENTICATION not in methods:
            conn.sendall(bytes([5, NO_ACCEPTABLE_METHOD]))
            return None
        conn.sendall(bytes([5, NO_AUTHENTICATION]))
        destination = _read_destination(conn)
        if destination is None:
            _reply(conn, COMMAND_NOT_SUPPORTED)
            return None
        self.connects.append(destination)
        if self._on_connect:
            self._on_connect(*destination)
        try:
            upstream = socket.create_connection(destination, timeout=30)
        except OSError:
            _reply(conn, GENERAL_FAILURE)
            return None
        upstream.settimeout(None)
        _reply(conn, SUCCEEDED)
        return upstream


def _serve():
    """Serves on the Unix socket --socket until standard input closes (its
    owner ended or died). Prints "ready" once it listens, then
    "connect <host> <port>" for each CONNECT."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    args = parser.parse_args()

    def report(host, port):
        print("connect", host, port, flush=True)

    with Socks5UnixProxy(args.socket, report):
        print("ready", flush=True)
        sys.stdin.buffer.read()


if __name__ == "__main__":
    _serve()
