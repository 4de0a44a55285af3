"""The download through a real CONNECT proxy (Debian's tinyproxy on the
namespace's loopback) named by the environment, and around it when the host
is excluded; and through a SOCKS5 proxy on a Unix socket."""

import os
import subprocess
import tempfile
import time
import unittest

import kalvo_testlib as lib
from download_test import DownloadTestCase
from socks5_proxy import Socks5UnixProxy

PROXY_PORT = 8888
PROXY = "http://127.0.0.1:%d" % PROXY_PORT
DEAD_PROXY = "http://127.0.0.1:9"

CONFIG = """
Port {port}
Listen 127.0.0.1
Timeout 60
MaxClients 8
Allow 127.0.0.1
ConnectPort 443
LogFile "{work}/tinyproxy.log"
LogLevel Connect
PidFile "{work}/tinyproxy.pid"
"""


class Tinyproxy:
    """tinyproxy in the foreground with its own configuration, log and pid
    file; stopped by its pid."""

    def __init__(self):
        self.work = tempfile.mkdtemp(dir="/tmp", prefix="tinyproxy-")
        os.chmod(self.work, 0o777)  # it may drop to another user for its log
        self.config = os.path.join(self.work, "tinyproxy.conf")
        with open(self.config, "w") as f:
            f.write(CONFIG.format(port=PROXY_PORT, work=self.work))

    def __enter__(self):
        self.server = lib.ServerProcess("tinyproxy", ["tinyproxy", "-d", "-c", self.config],
                                        PROXY_PORT).__enter__()
        return self

    def __exit__(self, *exc):
        return self.server.__exit__(*exc)

    def tunnels(self):
        """The CONNECT request lines in the log so far."""
        with open(os.path.join(self.work, "tinyproxy.log"), errors="replace") as f:
            return [line.split("): ", 1)[1].strip() for line in f if "]: Request (" in line]


class ProxyTest(DownloadTestCase):
    def setUp(self):
        super().setUp()
        self.proxy = Tinyproxy()
        self.proxy.__enter__()
        self.addCleanup(self.proxy.__exit__, None, None, None)

    def test_https_proxy_carries_the_download_through_a_connect_tunnel(self):
        self.assertVerified(self.download(HTTPS_PROXY=PROXY))
        tunnels = self.proxy.tunnels()
        self.assertEqual(tunnels, ["CONNECT %s:443 HTTP/1.1" % lib.TEST_HOST])
        self.assertEqual(len(self.server.requests), 1)

    def test_https_proxy_is_preferred_to_its_lower_case_form(self):
        self.assertVerified(self.download(HTTPS_PROXY=PROXY, https_proxy=DEAD_PROXY))
        self.assertEqual(len(self.proxy.tunnels()), 1)

    def test_the_lower_case_form_alone_is_used_too(self):
        self.assertVerified(self.download(https_proxy=PROXY))
        self.assertEqual(len(self.proxy.tunnels()), 1)

    def test_a_host_in_no_proxy_is_reached_directly(self):
        self.assertVerified(self.download(HTTPS_PROXY=PROXY, NO_PROXY=lib.TEST_HOST))
        self.assertEqual(self.proxy.tunnels(), [])
        self.assertEqual(len(self.server.requests), 1)

    def test_a_resumed_download_goes_through_the_proxy_with_its_range(self):
        self.put_partial(self.package[:777])
        self.assertVerified(self.download(HTTPS_PROXY=PROXY), remaining=len(self.package) - 777)
        self.assertEqual(self.server.requests[0].header("Range"), "bytes=777-")
        self.assertEqual(len(self.proxy.tunnels()), 1)


class SocksUnixSocketTest(DownloadTestCase):
    """libcurl (7.84 on) reaches a SOCKS5 proxy on a Unix socket: the socket
    the installer connects is no TCP socket, and the TCP options it gives
    its connections must not end the download there."""

    SOCKET = "/tmp/socks5.sock"

    def setUp(self):
        super().setUp()
        self.proxy = Socks5UnixProxy(self.SOCKET).__enter__()
        self.addCleanup(self.proxy.__exit__, None, None, None)

    def test_a_socks5_proxy_on_a_unix_socket_carries_the_download(self):
        self.assertVerified(self.download(HTTPS_PROXY="socks5h://localhost" + self.SOCKET))
        # "socks5h": the proxy resolves the host name, as the tunnel asks.
        self.assertEqual(self.proxy.connects, [(lib.TEST_HOST, 443)])
        self.assertEqual(len(self.server.requests), 1)

    def test_a_resumed_download_goes_through_it_with_its_range(self):
        self.put_partial(self.package[:777])
        self.assertVerified(self.download(HTTPS_PROXY="socks5h://localhost" + self.SOCKET),
                            remaining=len(self.package) - 777)
        self.assertEqual(self.server.requests[0].header("Range"), "bytes=777-")
        self.assertEqual(len(self.proxy.connects), 1)


if __name__ == "__main__":
    lib.main()
