"""Release directories that the installer would refuse, or that cannot be
read as the build reads them, each refused with its reason before anything
else happens: by kalvo-release --validate, by kalvo-release --check before
any request, and by scripts/build-release before any Debian root is made,
with no SHA256SUMS and no kalvo-installer written."""

import os
import shutil
import subprocess
import tempfile
import unittest

import kalvo_testlib as lib
from https_server import HttpsServer, make_certificates, serve_files

CERTS = "/tmp/certs"


def build_release():
    # Read when a test runs: lib.SOURCE_DIR is the tree as the test's
    # namespace reaches it, under /mnt, only by then.
    return os.path.join(lib.SOURCE_DIR, "scripts", "build-release")


BRACKET = "commentaire entre crochets (#[…]) non pris en charge : une ligne # par commentaire"


def settings(version=lib.VERSION, host=lib.TEST_HOST, end="\n"):
    return ('set(KALVO_PINNED_VERSION "%s")%sset(KALVO_DOWNLOAD_HOST "%s")%s'
            % (version, end, host, end)).encode()


def contract_text():
    with open(os.path.join(lib.TEST_RELEASE, "contract.json"), "rb") as f:
        return f.read()


# name, {file name: bytes, or a function that makes it at a path}, the reason
# ("{}" stands for the directory).
CASES = [
    ("release.cmake is a FIFO", {"release.cmake": os.mkfifo},
     "{}/release.cmake : pas un fichier ordinaire (tube nommé)"),
    ("contract.json is a link to /dev/zero",
     {"contract.json": lambda path: os.symlink("/dev/zero", path)},
     "{}/contract.json : pas un fichier ordinaire (lien symbolique)"),
    ("contract.json of a MiB",
     {"contract.json": contract_text() + b" " * ((1 << 20) - len(contract_text()))},
     "{}/contract.json : trop grand (1048576 octets ; au plus 65536)"),
    ("a directory in place of release.cmake", {"release.cmake": os.mkdir},
     "{}/release.cmake : pas un fichier ordinaire (dossier)"),
    ("a bracket comment hiding another host",
     {"release.cmake": settings()
      + b'#[[ kept for the record:\nset(KALVO_DOWNLOAD_HOST "x.invalid")\n#]]\n'},
     "{}/release.cmake : ligne 3 : " + BRACKET),
    ("an escape in the host", {"release.cmake": settings(host="artifacts\x1b[2J.kalvo.invalid")},
     '{}/release.cmake : hôte de téléchargement invalide : "artifacts\\x1b[2J.kalvo.invalid"'),
    ("a NUL in the version", {"release.cmake": settings(version="0.4\0.39")},
     "{}/release.cmake : ligne 1 : octet nul non pris en charge"),
    ("a size of 0", {"contract.json": contract_text().replace(
        b'"bytes": %d' % lib.test_row("deb")["bytes"], b'"bytes": 0')},
     "{}/contract.json : ligne deb : taille 0 hors limites (de 1 à 2147483648)"),
    ("a host that differs", {"release.cmake": settings(host="downloads.example.org")},
     "{}/release.cmake : hôte downloads.example.org différent de celui du contrat (%s)"
     % lib.TEST_HOST),
    ("a version that differs", {"release.cmake": settings(version="0.4.40")},
     "{}/release.cmake : version 0.4.40 différente de celle du contrat (0.4.39)"),
]


def make_directory(files):
    """The test release with `files` put in place of its own."""
    directory = tempfile.mkdtemp(dir="/tmp", prefix="release-")
    for name in ("release.cmake", "contract.json"):
        made = files.get(name)
        path = os.path.join(directory, name)
        if made is None:
            shutil.copy(os.path.join(lib.TEST_RELEASE, name), path)
        elif callable(made):
            made(path)
        else:
            with open(path, "wb") as f:
                f.write(made)
    return directory


def run(command, **env):
    return subprocess.run(command, env=dict(os.environ, **env), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


class ServedReleaseTestCase(unittest.TestCase):
    """The test release's two packages, served at their URLs."""

    def setUp(self):
        ca, cert, key = make_certificates(CERTS, lib.TEST_HOST)
        self.ca = ca
        files = {}
        for kind in ("rpm", "deb"):
            with open(lib.test_package_path(kind), "rb") as f:
                files["/" + lib.test_row(kind)["url"].split("/", 3)[3]] = f.read()
        self.server = HttpsServer(cert, key, serve_files(files))
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)


class RefusedDirectoryTest(ServedReleaseTestCase):
    def assertRefused(self, result, reason, stdout=b""):
        self.assertEqual((result.returncode, result.stdout), (1, stdout))
        self.assertEqual(result.stderr.decode(), "kalvo-release : %s\n" % reason)

    def test_the_tool_refuses_each_before_any_request(self):
        for name, files, reason in CASES:
            with self.subTest(name):
                directory = make_directory(files)
                for mode in ("--validate", "--check"):
                    result = run([lib.RELEASE_TOOL, mode, directory], SSL_CERT_FILE=self.ca)
                    self.assertRefused(result, reason.format(directory))
                self.assertEqual(self.server.requests, [])

    def test_the_build_refuses_each_before_any_root_is_made(self):
        for name, files, reason in CASES:
            with self.subTest(name):
                directory = make_directory(files)
                out = tempfile.mkdtemp(dir="/tmp", prefix="out-")
                # What an earlier run left: gone, so that nothing is taken for this run's result.
                for stale in ("kalvo-installer", "SHA256SUMS"):
                    with open(os.path.join(out, stale), "w") as f:
                        f.write("an earlier run\n")
                roots, sysroot = (tempfile.mkdtemp(dir="/tmp") for _ in range(2))
                result = run([build_release(), directory, out], KALVO_RELEASE_TOOL=lib.RELEASE_TOOL,
                             KALVO_ROOTS=roots, KALVO_SYSROOT=os.path.join(sysroot, "sysroot"))
                self.assertRefused(result, reason.format(directory))
                self.assertEqual(os.listdir(out), [])
                self.assertEqual((os.listdir(roots), os.listdir(sysroot)), ([], []))


    def test_a_directory_changed_after_its_validation_is_not_built(self):
        """The build reads a copy, validated again: a size of 0 written into
        the directory just after the first validation stops it all the same."""
        directory = make_directory({})
        work = tempfile.mkdtemp(dir="/tmp")
        out, roots = os.path.join(work, "out"), os.path.join(work, "roots")
        os.mkdir(roots)
        size_0 = os.path.join(work, "size-0.json")
        with open(size_0, "wb") as f:
            f.write(dict((name, files) for name, files, _ in CASES)["a size of 0"]["contract.json"])
        tool = os.path.join(work, "changing-release-tool")
        with open(tool, "w") as f:
            f.write('#!/bin/sh\n"%s" "$@" || exit\n[ "$2" != "%s" ] || cp "%s" "%s/contract.json"\n'
                    % (lib.RELEASE_TOOL, directory, size_0, directory))
        os.chmod(tool, 0o755)
        result = run([build_release(), directory, out], KALVO_RELEASE_TOOL=tool, KALVO_ROOTS=roots,
                     KALVO_SYSROOT=os.path.join(roots, "sysroot"))
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.decode().endswith(
            "scripts/build-release: %s changed while it was read; nothing was built\n" % directory),
            result.stderr)
        self.assertEqual((os.listdir(out), os.listdir(roots)), ([], []))


class AcceptedDirectoryTest(ServedReleaseTestCase):
    def test_crlf_line_ends_and_a_byte_order_mark_are_read_as_cmake_reads_them(self):
        """The same settings as the test release's (that CMake reads them so
        too, tests/release_build_test.py shows: the same file is built)."""
        directory = make_directory({"release.cmake": b"\xef\xbb\xbf" + settings(end="\r\n")})
        result = run([lib.RELEASE_TOOL, "--validate", directory])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        rpm, deb = (lib.test_row(kind)["bytes"] for kind in ("rpm", "deb"))
        self.assertEqual(result.stdout.decode(), (
            "%s : dossier de version valide (KALVO 0.4.39, hôte %s, rpm %d octets, deb %d octets)\n"
            % (directory, lib.TEST_HOST, rpm, deb)))
        checked = run([lib.RELEASE_TOOL, "--check", directory], SSL_CERT_FILE=self.ca)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertTrue(checked.stdout.decode().endswith(
            "Vérification réussie : le serveur sert les deux paquets exactement comme le contrat "
            "le dit.\n"), checked.stdout)
        # Each row: a range, the whole package, the range again.
        self.assertEqual(len(self.server.requests), 6)


if __name__ == "__main__":
    lib.main()
