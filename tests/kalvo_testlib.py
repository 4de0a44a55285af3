"""Shared fixtures of the system tests: private namespaces, file overlays and
runs of the built installer, as root or as an ordinary test user.

Every test file calls `main()`: it re-runs itself inside private mount and
network namespaces (`unshare -m -n`), so that what a test puts over
/etc/os-release, /etc/hosts, /var/tmp or /usr/bin/pkexec, and every server it
starts on a loopback port, stays invisible to the host and ends with it.
"""

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

INSTALLER = os.environ.get("KALVO_INSTALLER", "")
DEFAULT_INSTALLER = os.environ.get("KALVO_DEFAULT_INSTALLER", "")
INVALID_INSTALLER = os.environ.get("KALVO_INVALID_INSTALLER", "")
RELEASE_TOOL = os.environ.get("KALVO_RELEASE_TOOL", "")
TEST_PACKAGES = os.environ.get("KALVO_TEST_PACKAGES", "")
TEST_RELEASE = os.environ.get("KALVO_TEST_RELEASE", "")
# The large test release: packages of more than 16 MiB, and its installer.
LARGE_INSTALLER = os.environ.get("KALVO_LARGE_INSTALLER", "")
LARGE_PACKAGES = os.environ.get("KALVO_LARGE_PACKAGES", "")
LARGE_RELEASE = os.environ.get("KALVO_LARGE_RELEASE", "")
SOURCE_DIR = os.environ.get("KALVO_SOURCE_DIR", os.path.dirname(os.path.dirname(__file__)))
RELEASE_OUT = os.environ.get("KALVO_RELEASE_OUT", "")  # what scripts/build-release wrote
LIBCURL761 = os.environ.get("KALVO_LIBCURL761", "")  # tests/userland/libcurl761.c, built
# The Debian root tarballs that tests/userland/make_root.sh makes once.
ROOTS_DIR = os.environ.get("KALVO_ROOTS", "/var/cache/kalvo-installer/roots")

TEST_HOST = "artifacts.kalvo.invalid"
TEST_UID = 4242  # an ordinary user with no passwd entry unless a test adds one
VERSION = "0.4.39"
SKIP = 77  # ctest's SKIP_RETURN_CODE

DEBIAN_OS_RELEASE = 'PRETTY_NAME="Debian GNU/Linux 12"\nID=debian\n'
FEDORA_OS_RELEASE = 'NAME="Fedora Linux"\nID=fedora\n'

_MARK = "KALVO_IN_PRIVATE_NAMESPACE"


def main(own_processes=False, roots=()):
    """Runs the calling test file's tests inside fresh private namespaces.

    `own_processes`: a process namespace as well, whose every process is
    killed when the test file ends, however it ends (for daemons that would
    otherwise outlive a test that fails half-way).
    `roots`: the Debian roots (tests/userland/make_root.sh names) that the
    tests unpack, made first if missing.
    """
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("system tests need root and unshare; skipped", file=sys.stderr)
        sys.exit(SKIP)
    if os.environ.get(_MARK) != "1":
        make_roots(roots)
        env = dict(os.environ, **{_MARK: "1"})
        processes = ["--pid", "--fork", "--kill-child", "--mount-proc"] if own_processes else []
        command = ["unshare", "--mount", "--net", "--propagation", "private"] + processes + [
                   sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
        sys.exit(subprocess.run(command, env=env).returncode)
    _prepare_namespace()
    unittest.main(module="__main__", verbosity=2)


def _prepare_namespace():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    _expose_build_and_sources()
    # A private /tmp keeps test files apart from the host's and from other
    # test files running at the same time.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"], check=True)
    hosts = "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 %s\n" % TEST_HOST
    overlay_file("/etc/hosts", hosts)
    overlay_file("/etc/os-release", DEBIAN_OS_RELEASE)


def _expose_build_and_sources():
    """Binds the build and source trees under /mnt and points the tests there.

    The checkout may sit under /tmp, which the private /tmp would hide, or
    under a directory that the tests' ordinary user cannot enter: under /mnt
    (a tmpfs of mode 0755 in this namespace) both stay reachable by everyone.
    """
    global INSTALLER, DEFAULT_INSTALLER, INVALID_INSTALLER, RELEASE_TOOL
    global TEST_PACKAGES, TEST_RELEASE, SOURCE_DIR, RELEASE_OUT, LIBCURL761
    global LARGE_INSTALLER, LARGE_PACKAGES, LARGE_RELEASE
    built = [p for p in (INSTALLER, DEFAULT_INSTALLER, INVALID_INSTALLER, RELEASE_TOOL,
                         TEST_PACKAGES, TEST_RELEASE, RELEASE_OUT, LIBCURL761,
                         LARGE_INSTALLER, LARGE_PACKAGES, LARGE_RELEASE) if p]
    roots = [os.path.abspath(SOURCE_DIR)]
    if built:
        roots.append(os.path.commonpath([os.path.abspath(p) for p in built]))
    # A tree inside another is reached through the outer one.
    roots = [r for r in roots if not any(o != r and r.startswith(o + "/") for o in roots)]
    roots = list(dict.fromkeys(roots))
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/mnt"], check=True)
    moved = {}
    for index, root in enumerate(roots):
        target = "/mnt/kalvo-tree-%d" % index
        os.mkdir(target)
        subprocess.run(["mount", "--bind", root, target], check=True)
        moved[root] = target

    def remap(path):
        if not path:
            return path
        path = os.path.abspath(path)
        for root, target in moved.items():
            if path == root or path.startswith(root + "/"):
                return target + path[len(root):]
        return path

    INSTALLER, DEFAULT_INSTALLER = remap(INSTALLER), remap(DEFAULT_INSTALLER)
    INVALID_INSTALLER, RELEASE_TOOL = remap(INVALID_INSTALLER), remap(RELEASE_TOOL)
    TEST_PACKAGES, TEST_RELEASE = remap(TEST_PACKAGES), remap(TEST_RELEASE)
    SOURCE_DIR, RELEASE_OUT = remap(SOURCE_DIR), remap(RELEASE_OUT)
    LIBCURL761 = remap(LIBCURL761)
    LARGE_INSTALLER, LARGE_PACKAGES = remap(LARGE_INSTALLER), remap(LARGE_PACKAGES)
    LARGE_RELEASE = remap(LARGE_RELEASE)
    for name, value in [("KALVO_INSTALLER", INSTALLER), ("KALVO_DEFAULT_INSTALLER", DEFAULT_INSTALLER),
                        ("KALVO_INVALID_INSTALLER", INVALID_INSTALLER),
                        ("KALVO_RELEASE_TOOL", RELEASE_TOOL), ("KALVO_TEST_PACKAGES", TEST_PACKAGES),
                        ("KALVO_TEST_RELEASE", TEST_RELEASE), ("KALVO_SOURCE_DIR", SOURCE_DIR),
                        ("KALVO_RELEASE_OUT", RELEASE_OUT), ("KALVO_LIBCURL761", LIBCURL761),
                        ("KALVO_LARGE_INSTALLER", LARGE_INSTALLER),
                        ("KALVO_LARGE_PACKAGES", LARGE_PACKAGES),
                        ("KALVO_LARGE_RELEASE", LARGE_RELEASE)]:
        os.environ[name] = value


def libcrypto_hidden():
    """A host without libcrypto: every flavour's file (an empty file stands
    over each one the host has), for the block's duration."""
    stack = contextlib.ExitStack()
    # Each file once: /lib is often a link to /usr/lib.
    files = {os.path.realpath(os.path.join(directory, soname))
             for soname in ("libcrypto.so.3", "libcrypto.so.1.1")
             for directory in ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu")}
    for path in sorted(files):
        if os.path.exists(path):
            stack.enter_context(mounted_over(path, b""))
    return stack


def make_root_script():
    return os.path.join(SOURCE_DIR, "tests", "userland", "make_root.sh")


def make_roots(names):
    """Makes the missing root tarballs, once each, from Debian's archive.

    Runs before the private network namespace, which reaches nothing but its
    own loopback. A root that cannot be made fails the whole test file with
    make_root.sh's own error: no test may pass, or skip, for lack of it.
    """
    for name in names:
        if subprocess.run([make_root_script(), name]).returncode != 0:
            sys.exit(1)


def root_tarball(name):
    return os.path.join(ROOTS_DIR, name + ".tar")


def unpack_root(name, target):
    """Unpacks a fresh copy of the cached Debian root `name` into `target`."""
    tarball = root_tarball(name)
    if not os.path.isfile(tarball):
        raise RuntimeError("no %s: make it with tests/userland/make_root.sh %s, or name it "
                           "in the test file's main(roots=...)" % (tarball, name))
    subprocess.run(["tar", "--numeric-owner", "-C", target, "-xf", tarball], check=True)


@contextlib.contextmanager
def loopback_blackholed():
    """For the block's duration, the namespace's loopback drops every packet,
    both ways, without a reset or an error: a peer that has vanished (a
    laptop asleep, a Wi-Fi gone)."""
    subprocess.run(["tc", "qdisc", "replace", "dev", "lo", "root", "blackhole"], check=True)
    try:
        yield
    finally:
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=True)


def overlay_file(target, content, mode=0o644):
    """Puts a file with `content` over `target` (a bind mount, for this namespace only)."""
    fd, path = tempfile.mkstemp(dir="/tmp", prefix="overlay-")
    with os.fdopen(fd, "wb") as f:
        f.write(content.encode() if isinstance(content, str) else content)
    os.chmod(path, mode)
    subprocess.run(["mount", "--bind", path, target], check=True)


def unmount(target):
    subprocess.run(["umount", target], check=True)


@contextlib.contextmanager
def mounted_over(target, content, mode=0o644):
    """A file overlay that is removed when the block ends."""
    overlay_file(target, content, mode)
    try:
        yield
    finally:
        unmount(target)


@contextlib.contextmanager
def etc_without_os_release(replacement=None):
    """Shows /etc with its os-release missing, or replaced by `replacement`
    ("directory" for an empty directory), for as long as the block runs."""
    real = tempfile.mkdtemp(dir="/tmp", prefix="real-etc-")
    subprocess.run(["mount", "--bind", "/etc", real], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/etc"], check=True)
    try:
        for name in os.listdir(real):
            if name != "os-release":
                os.symlink(os.path.join(real, name), os.path.join("/etc", name))
        if replacement == "directory":
            os.mkdir("/etc/os-release")
        yield
    finally:
        subprocess.run(["umount", "/etc"], check=True)
        subprocess.run(["umount", real], check=True)


def run_installer(args=(), program=None, uid=None, env=None, stdin=None, timeout=120, cwd=None):
    """Runs an installer and returns its CompletedProcess (bytes output).

    `uid`: run as that user id (and group id), with no supplementary groups.
    `env`: the whole environment; by default PATH and a HOME under /tmp.
    """
    program = program or INSTALLER
    command = [program] + list(args)
    if uid is not None:
        command = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + command
    if env is None:
        env = {"PATH": "/usr/bin:/bin", "HOME": "/tmp/home"}
    return subprocess.run(command, env=env, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, cwd=cwd)


def test_contract():
    """The contract of the tests' own release, decoded."""
    with open(os.path.join(TEST_RELEASE, "contract.json")) as f:
        return json.load(f)


def test_row(kind):
    return next(row for row in test_contract()["packages"] if row["kind"] == kind)


def test_package_path(kind):
    return os.path.join(TEST_PACKAGES, "kalvo-%s.%s" % (VERSION, kind))


def make_home(uid=0):
    """A fresh home directory (mode 0755) owned by `uid`, with no cache yet,
    under a parent that every user can enter."""
    top = tempfile.mkdtemp(dir="/tmp", prefix="home-")
    os.chmod(top, 0o755)
    home = os.path.join(top, "home")
    os.mkdir(home, 0o755)
    os.chown(home, uid, uid)
    return home


def cache_dir(base):
    """The release's cache directory under a cache base."""
    return os.path.join(base, "Torvanel", "KALVO", "installer-" + VERSION)


def final_path(base, kind="deb"):
    return os.path.join(cache_dir(base), "%s.%s" % (test_row(kind)["sha256"], kind))


def error_line(text):
    """What the installer writes on standard error for a final error `text`."""
    return ("KALVO : " + text + "\n").encode()


_NGINX_CONFIG = """
daemon off;
master_process on;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log notice;
events {{ worker_connections 64; }}
http {{
    {access_log}
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    types {{ }}
    default_type application/octet-stream;
    sendfile on;
    server {{
        listen 127.0.0.1:443 ssl{listen};
        server_name {host};
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location {objects} {{
            alias {work}/objects/;
            {extra}
        }}
    }}
}}
"""


def nginx_config(work, host, cert, key, objects, access_log="access_log off;", extra="",
                 http2=False):
    """An nginx configuration that serves the files of `work`/objects/ under
    the URL path `objects` over HTTPS on 127.0.0.1:443 (offering HTTP/2 too
    with `http2`), keeping its pid, logs and temporary files in `work`."""
    return _NGINX_CONFIG.format(work=work, host=host, cert=cert, key=key, objects=objects,
                                access_log=access_log, extra=extra,
                                listen=" http2" if http2 else "")


class ServerProcess:
    """A server of the test's own on a loopback port: started on entry, ready
    once the port accepts a connection, stopped on exit. `log`: the file
    shown when it does not start; with `output`, its standard output and
    error go there, and are that file. `cwd`: its working directory, for a
    server that goes back to it by name (ctest's, under a checkout in /tmp,
    is hidden by the private /tmp)."""

    def __init__(self, name, command, port, log=None, output=False, cwd=None):
        self.name, self.command, self.port, self.log_path = name, command, port, log
        self.output, self.cwd = output, cwd
        self.process = None

    def __enter__(self):
        sink = open(self.log_path, "wb") if self.output else subprocess.DEVNULL
        try:
            self.process = subprocess.Popen(self.command, stdout=sink, stderr=sink, cwd=self.cwd)
        finally:
            if self.output:
                sink.close()
        for _ in range(100):
            if self.process.poll() is not None:
                detail = ""
                if self.log_path and os.path.exists(self.log_path):
                    with open(self.log_path, errors="replace") as f:
                        detail = ": " + f.read()
                raise RuntimeError("%s did not start%s" % (self.name, detail))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.1)
        self.__exit__()
        raise RuntimeError("%s does not listen on port %d" % (self.name, self.port))

    def __exit__(self, *exc):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)
        return False
