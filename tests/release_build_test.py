#!/usr/bin/env python3
"""The portable release file: what it needs from a host, and that it is
reproducible.

KALVO_RELEASE_OUT holds the file that ctest's release/build made from this
tree with the tests' release data (scripts/build-release).
"""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import kalvo_testlib as lib

# RHEL 8's C library: the oldest host the file must load on.
GLIBC_FLOOR = (2, 28)
# What every target host has besides the C library: libgcc_s of GCC 4.2 on.
GCC_FLOOR = (4, 2, 0)
ALLOWED_NEEDED = {"libc.so.6", "libdl.so.2", "libgcc_s.so.1", "ld-linux-x86-64.so.2"}


def release_file():
    return os.path.join(lib.RELEASE_OUT, "kalvo-installer")


def release_page():
    return os.path.join(lib.RELEASE_OUT, "kalvo-installer.1")


def version_needs(path):
    """{library: {version name, ...}} from the file's version needs."""
    text = subprocess.run(["readelf", "-V", "--wide", path], check=True, capture_output=True,
                          text=True).stdout
    needs, library = {}, None
    for line in text.splitlines():
        file_line = re.search(r"File: (\S+)", line)
        if file_line:
            library = file_line.group(1)
            needs.setdefault(library, set())
        name = re.search(r"Name: (\S+)", line)
        if name and library and "Flags" in line:
            needs[library].add(name.group(1))
    return needs


def numbers(version_name):
    return tuple(int(n) for n in re.findall(r"\d+", version_name))


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class HostNeedsTest(unittest.TestCase):
    def test_needs_no_c_library_version_above_the_floor(self):
        needs = version_needs(release_file())
        glibc = {v for versions in needs.values() for v in versions if v.startswith("GLIBC_")}
        self.assertTrue(glibc, needs)
        too_new = sorted(v for v in glibc if numbers(v) > GLIBC_FLOOR)
        self.assertEqual(too_new, [], "the file would not load on glibc %d.%d" % GLIBC_FLOOR)

    def test_needs_only_the_c_library_and_an_old_libgcc(self):
        needs = version_needs(release_file())
        gcc = {v for versions in needs.values() for v in versions if v.startswith("GCC_")}
        self.assertEqual(sorted(v for v in gcc if numbers(v) > GCC_FLOOR), [])
        others = {v for versions in needs.values() for v in versions
                  if not v.startswith(("GLIBC_", "GCC_"))}
        self.assertEqual(others, set(), "no libstdc++ or other versioned library")
        dynamic = subprocess.run(["readelf", "-d", "--wide", release_file()], check=True,
                                 capture_output=True, text=True).stdout
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
        self.assertLessEqual(needed, ALLOWED_NEEDED)

    def test_loads_libcurl_and_libcrypto_only_at_run_time(self):
        dynamic = subprocess.run(["readelf", "-d", "--wide", release_file()], check=True,
                                 capture_output=True, text=True).stdout
        self.assertNotIn("libcurl", dynamic)
        self.assertNotIn("libcrypto", dynamic)
        with open(release_file(), "rb") as f:
            data = f.read()
        for soname in (b"libcurl.so.4", b"libcurl-gnutls.so.4", b"libcrypto.so.3",
                       b"libcrypto.so.1.1"):
            self.assertIn(soname + b"\0", data)


def readelf(*options):
    return subprocess.run(["readelf", "--wide"] + list(options) + [release_file()], check=True,
                          capture_output=True, text=True).stdout


def segment_flags(program_headers, segment_type):
    """The flags ("RW", "R E") of the first segment of that type, or None."""
    for line in program_headers.splitlines():
        fields = line.split()
        if fields and fields[0] == segment_type:
            # Type, offset, two addresses, two sizes, the flags, the alignment.
            return "".join(fields[6:-1])
    return None


class HardeningTest(unittest.TestCase):
    """The elevated run is a root process reading a file an ordinary user
    handed over: the file carries what distributions build their own
    programs with."""

    def test_the_file_has_every_protection(self):
        headers = readelf("--file-header", "--program-headers")
        dynamic = readelf("--dynamic")
        symbols = readelf("--dyn-syms")
        flags = set(" ".join(re.findall(r"\((?:FLAGS|FLAGS_1)\)\s+(?:Flags:)?(.*)", dynamic)).split())
        stack = segment_flags(headers, "GNU_STACK")
        cases = [
            ("position-independent: type DYN with FLAGS_1 PIE",
             re.search(r"Type:\s+DYN\b", headers) is not None and "PIE" in flags),
            ("a GNU_RELRO segment", segment_flags(headers, "GNU_RELRO") is not None),
            ("BIND_NOW, so that all of RELRO is read-only before main",
             "BIND_NOW" in flags or "NOW" in flags),
            ("a stack that is not executable", stack is not None and "E" not in stack),
            ("the stack protector", re.search(r" __stack_chk_fail@", symbols)),
            ("fortified C library calls", re.search(r" __\w+_chk@", symbols)),
        ]
        for what, present in cases:
            with self.subTest(what):
                self.assertTrue(present, "missing: %s\n%s%s" % (what, headers, dynamic))


def copy_of_tree(work):
    """A copy of the tree's files (committed or not, as git lists them)
    under a long path in `work`."""
    source = lib.SOURCE_DIR
    files = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                            "--exclude-standard"], check=True, capture_output=True).stdout
    copy = os.path.join(work, "another", "much", "longer", "clone")
    os.makedirs(copy)
    for name in files.decode().split("\0"):
        if name and os.path.isfile(os.path.join(source, name)):
            os.makedirs(os.path.join(copy, os.path.dirname(name)), exist_ok=True)
            shutil.copy2(os.path.join(source, name), os.path.join(copy, name))
    return copy


def build_release(tree, release, out):
    """scripts/build-release of `tree`, with the commit time of this one."""
    epoch = subprocess.run(["git", "-C", lib.SOURCE_DIR, "log", "-1", "--format=%ct"],
                           capture_output=True, text=True).stdout.strip() or "0"
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch, KALVO_RELEASE_TOOL=lib.RELEASE_TOOL)
    return subprocess.run([os.path.join(tree, "scripts", "build-release"), release, out], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def edit(path, old, new):
    with open(path) as f:
        text = f.read()
    assert old in text, (path, old)
    with open(path, "w") as f:
        f.write(text.replace(old, new, 1))


class ManualPageTest(unittest.TestCase):
    """The page published beside the file describes the release built into it."""

    def test_names_the_built_version_and_no_other(self):
        with open(release_page(), encoding="utf-8") as f:
            page = f.read()
        self.assertEqual(re.findall(r"^\.TH .*", page, re.M),
                         ['.TH KALVO-INSTALLER 1 "" "kalvo-installer %s" "User Commands"' % lib.VERSION])
        # KALVO's version wherever the page names one: the title, the cache,
        # the package files, the line of --verify-only.
        versions = re.findall(r"(?:installer|kalvo|KALVO)(?:\\-| )(\d+\.\d+\.\d+)", page)
        self.assertGreater(len(versions), 10)
        self.assertEqual(set(versions), {lib.VERSION})

    def test_names_the_packages_of_the_release(self):
        with open(release_page(), encoding="utf-8") as f:
            page = f.read().replace("\\-", "-")
        for kind in ("deb", "rpm"):
            row = lib.test_row(kind)
            with self.subTest(kind):
                self.assertIn(row["url"], page)
                self.assertIn("installer-%s/%s.%s" % (lib.VERSION, row["sha256"], kind), page)


class ReproducibleTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kalvo-repro-")
        self.addCleanup(shutil.rmtree, self.work)
        self.out = os.path.join(self.work, "out")

    def test_another_copy_at_another_path_builds_the_same_file_without_a_warning(self):
        """A copy of the tree under a longer path, built later, with the same
        commit time: byte for byte the file ctest's release build made."""
        built = build_release(copy_of_tree(self.work), lib.TEST_RELEASE, self.out)
        self.assertEqual(built.returncode, 0, built.stderr)
        self.assertEqual(sha256(os.path.join(self.out, "kalvo-installer")), sha256(release_file()))
        self.assertEqual(sha256(os.path.join(self.out, "kalvo-installer.1")), sha256(release_page()))
        self.assertNotIn("warning", built.stderr)
        # Its last line: the check of the server, as a command to copy.
        self.assertEqual(built.stderr.splitlines()[-1],
                         "Before you publish, check that the server serves both packages as the "
                         "contract says: %s --check %s" % (lib.RELEASE_TOOL, lib.TEST_RELEASE))
        with open(os.path.join(self.out, "SHA256SUMS")) as f:
            sums = f.read()
        self.assertEqual(sums, "%s  kalvo-installer\n%s  kalvo-installer.1\n"
                         % (sha256(release_file()), sha256(release_page())))
        self.assertEqual(built.stdout, sums)

    def test_settings_with_crlf_line_ends_build_the_same_file(self):
        """CMake reads CRLF line ends and a byte-order mark as the release
        tool does: the same settings, the same file."""
        release = os.path.join(self.work, "release")
        os.mkdir(release)
        shutil.copy(os.path.join(lib.TEST_RELEASE, "contract.json"), release)
        with open(os.path.join(lib.TEST_RELEASE, "release.cmake"), "rb") as f:
            settings = f.read()
        with open(os.path.join(release, "release.cmake"), "wb") as f:
            f.write(b"\xef\xbb\xbf" + settings.replace(b"\n", b"\r\n"))
        built = build_release(lib.SOURCE_DIR, release, self.out)
        self.assertEqual(built.returncode, 0, built.stderr)
        self.assertEqual(sha256(os.path.join(self.out, "kalvo-installer")), sha256(release_file()))


class RefusedBuildTest(unittest.TestCase):
    """Builds that must publish nothing: no file, no SHA256SUMS."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kalvo-refused-")
        self.addCleanup(shutil.rmtree, self.work)
        self.tree = copy_of_tree(self.work)
        self.out = os.path.join(self.work, "out")

    def test_a_compiler_warning_fails_the_build(self):
        edit(os.path.join(self.tree, "src", "main.cc"), "\nint main(",
             "\nstatic int unusedInTheReleaseBuild() { return 0; }\nint main(")
        built = build_release(self.tree, lib.TEST_RELEASE, self.out)
        self.assertNotEqual(built.returncode, 0)
        self.assertIn("[-Werror=unused-function]", built.stderr)
        self.assertEqual({"kalvo-installer", "kalvo-installer.1", "SHA256SUMS"}
                         & set(os.listdir(self.out)), set())

    def test_a_file_that_fails_its_own_verify_only_is_removed(self):
        # The build's pinned version no longer that of the contract.
        edit(os.path.join(self.tree, "src", "release_data.cc.in"),
             'return "@KALVO_PINNED_VERSION@";', 'return "9.9.9";')
        built = build_release(self.tree, lib.TEST_RELEASE, self.out)
        self.assertEqual((built.returncode, built.stdout), (1, ""))
        self.assertTrue(built.stderr.endswith(
            "KALVO : contrat d’installation invalide\n"
            "scripts/build-release: the built kalvo-installer fails --verify-only; it was removed "
            "and nothing is to be published\n"), built.stderr)
        self.assertEqual(os.listdir(self.out), [])


if __name__ == "__main__":
    # The second build below needs the Debian 11 root, and cannot fetch it
    # from inside the namespace.
    lib.main(roots=["bullseye-build"])
