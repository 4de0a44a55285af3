"""kalvo-release as a release manager runs it, and the installer built from its output."""

import contextlib
import os
import shutil
import subprocess
import tempfile
import unittest

import kalvo_testlib as lib

# Real packages that are not those of KALVO 0.4.39 inside, each named as if
# it were (kalvo-0.4.39.<kind>); made once for the test file.
OTHERS = "/tmp/other-packages"


def release(*args):
    return subprocess.run([lib.RELEASE_TOOL] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)


def make_packages(name, version, directory):
    """The real packages of make_packages.sh with `name` and `version`
    inside, renamed kalvo-0.4.39.<kind> in `directory`."""
    built = os.path.join(OTHERS, "built-%s-%s" % (name, version))
    subprocess.run([os.path.join(lib.SOURCE_DIR, "tests", "packages", "make_packages.sh"),
                    built, "1000", version, name], check=True)
    os.makedirs(directory)
    for kind in ("deb", "rpm"):
        os.rename(os.path.join(built, "kalvo-%s.%s" % (version, kind)),
                  os.path.join(directory, "kalvo-%s.%s" % (lib.VERSION, kind)))


def deb_with_version(version, directory):
    """The test release's deb with `version` in its control file, rebuilt by
    dpkg-deb, as kalvo-0.4.39.deb in `directory`."""
    tree = os.path.join(OTHERS, "tree")
    subprocess.run(["dpkg-deb", "-R", lib.test_package_path("deb"), tree], check=True)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        fields = f.read().replace("Version: %s\n" % lib.VERSION, "Version: %s\n" % version)
    with open(control, "w") as f:
        f.write(fields)
    os.makedirs(directory)
    subprocess.run(["dpkg-deb", "-Znone", "--root-owner-group", "-b", tree,
                    os.path.join(directory, "kalvo-%s.deb" % lib.VERSION)],
                   check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(tree)


def setUpModule():
    make_packages("kalvo", "0.4.38", os.path.join(OTHERS, "older"))
    make_packages("kalvo-beta", lib.VERSION, os.path.join(OTHERS, "beta"))
    deb_with_version("2:%s-3" % lib.VERSION, os.path.join(OTHERS, "epoch"))
    os.makedirs(os.path.join(OTHERS, "swapped"))
    for kind, other in (("deb", "rpm"), ("rpm", "deb")):
        shutil.copy(lib.test_package_path(other),
                    os.path.join(OTHERS, "swapped", "kalvo-%s.%s" % (lib.VERSION, kind)))
    os.makedirs(os.path.join(OTHERS, "neither"))
    for kind in ("deb", "rpm"):
        with open(os.path.join(OTHERS, "neither", "kalvo-%s.%s" % (lib.VERSION, kind)), "wb") as f:
            f.write(b"PK\x03\x04\x14\x00\x00\x00\x08\x00" + bytes(range(32)))


def other(group, kind):
    return os.path.join(OTHERS, group, "kalvo-%s.%s" % (lib.VERSION, kind))


@contextlib.contextmanager
def usr_bin_without(name):
    """Shows /usr/bin without `name` for as long as the block runs: a host
    where the package that has it is not installed."""
    real = tempfile.mkdtemp(dir="/tmp", prefix="real-usr-bin-")
    subprocess.run(["mount", "--bind", "/usr/bin", real], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/usr/bin"], check=True)
    try:
        for entry in os.listdir(real):
            if entry != name:
                os.symlink(os.path.join(real, entry), os.path.join("/usr/bin", entry))
        yield
    finally:
        subprocess.run([os.path.join(real, "umount"), "/usr/bin"], check=True)
        subprocess.run(["umount", real], check=True)


class ReleaseToolTest(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp(dir="/tmp")
        self.addCleanup(shutil.rmtree, self.out)

    def test_release_of_the_test_packages_matches_the_built_in_layout_and_says_what_it_wrote(self):
        result = release("--version", "0.4.39", "--host", lib.TEST_HOST,
                         "--rpm", lib.test_package_path("rpm"), "--deb", lib.test_package_path("deb"),
                         "--out", self.out)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        with open(os.path.join(self.out, "contract.json"), "rb") as f:
            written = f.read()
        with open(os.path.join(lib.TEST_RELEASE, "contract.json"), "rb") as f:
            self.assertEqual(written, f.read())
        self.assertEqual(sorted(os.listdir(self.out)), ["contract.json", "release.cmake"])
        rows = "".join("  %s : %d octets, SHA-256 %s\n" % (kind, lib.test_row(kind)["bytes"],
                                                          lib.test_row(kind)["sha256"])
                       for kind in ("rpm", "deb"))
        self.assertEqual(result.stdout.decode(), (
            "Écrit : {out}/contract.json et {out}/release.cmake (KALVO 0.4.39, hôte {host})\n"
            "{rows}"
            "Étape suivante : déposer chaque paquet à l’URL de sa ligne de contract.json, puis "
            "vérifier le serveur :\n"
            "  {tool} --check {out}\n"
            "puis construire le fichier à publier :\n"
            "  scripts/build-release {out} SORTIE\n").format(
                out=self.out, host=lib.TEST_HOST, rows=rows, tool=lib.RELEASE_TOOL))

    def test_validate_reads_a_directory_without_the_network(self):
        result = release("--validate", lib.TEST_RELEASE)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout.decode(), (
            "%s : dossier de version valide (KALVO 0.4.39, hôte %s, rpm %d octets, deb %d octets)\n"
            % (lib.TEST_RELEASE, lib.TEST_HOST, lib.test_row("rpm")["bytes"],
               lib.test_row("deb")["bytes"])))

    def test_help_prints_the_usage_on_standard_output(self):
        for option in ("--help", "-h"):
            with self.subTest(option):
                result = release(option)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(result.stdout.startswith(b"usage : kalvo-release --version "))
                for form in ("--validate DOSSIER", "--check DOSSIER", "--help"):
                    self.assertIn(("\n        kalvo-release %s\n" % form).encode(), result.stdout)

    def test_installer_built_from_its_output_accepts_the_contract(self):
        result = lib.run_installer(["--verify-only"])
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_bad_command_lines_show_the_usage(self):
        for args in [[], ["--version"], ["--name", "x"], ["--version", "0.4.39", "--version", "0.4.39"],
                     ["--check"], ["--check", self.out, "--out", self.out], ["--validate"],
                     ["--help", "--check"], ["-h", self.out]]:
            with self.subTest(args=args):
                result = release(*args)
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.startswith(b"kalvo-release : "), result.stderr)
                self.assertIn(b"\nusage : kalvo-release --version ", result.stderr)
                self.assertIn("\n        kalvo-release --check DOSSIER\n".encode(), result.stderr)
                self.assertEqual(os.listdir(self.out), [])

    def test_package_with_a_wrong_file_name_is_refused_and_nothing_is_written(self):
        renamed = os.path.join(self.out, "kalvo.deb")
        shutil.copy(lib.test_package_path("deb"), renamed)
        target = os.path.join(self.out, "release")
        os.mkdir(target)
        result = release("--version", "0.4.39", "--host", lib.TEST_HOST,
                         "--rpm", lib.test_package_path("rpm"), "--deb", renamed, "--out", target)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, ("kalvo-release : nom de fichier invalide : %s "
                                         "(attendu : kalvo-0.4.39.deb)\n" % renamed).encode())
        self.assertEqual(os.listdir(target), [])

    def test_each_package_must_be_its_kind_with_kalvos_name_and_version_inside(self):
        rpm, deb = lib.test_package_path("rpm"), lib.test_package_path("deb")
        cases = [
            # name, --rpm, --deb, the file refused, what is said of it
            ("a deb as the rpm", other("swapped", "rpm"), deb, other("swapped", "rpm"),
             "pas un paquet rpm (archive ar d’un paquet deb)"),
            ("an rpm as the deb", rpm, other("swapped", "deb"), other("swapped", "deb"),
             "pas un paquet deb (en-tête d’un paquet rpm)"),
            ("an older rpm renamed", other("older", "rpm"), deb, other("older", "rpm"),
             'version "0.4.38" dans le paquet, attendu 0.4.39'),
            ("an older deb renamed", rpm, other("older", "deb"), other("older", "deb"),
             'version "0.4.38" dans le paquet, attendu 0.4.39'),
            ("an rpm of another name", other("beta", "rpm"), deb, other("beta", "rpm"),
             'nom "kalvo-beta" dans le paquet, attendu kalvo'),
            ("a deb of another name", rpm, other("beta", "deb"), other("beta", "deb"),
             'nom "kalvo-beta" dans le paquet, attendu kalvo'),
            ("a zip as the rpm", other("neither", "rpm"), deb, other("neither", "rpm"),
             "ni deb ni rpm (début : 504b0304140000000800000102030405)"),
            ("a zip as the deb", rpm, other("neither", "deb"), other("neither", "deb"),
             "ni deb ni rpm (début : 504b0304140000000800000102030405)"),
        ]
        for name, rpm_file, deb_file, refused, found in cases:
            with self.subTest(name):
                result = release("--version", lib.VERSION, "--host", lib.TEST_HOST,
                                 "--rpm", rpm_file, "--deb", deb_file, "--out", self.out)
                self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                 (1, b"", "kalvo-release : %s : %s\n" % (refused, found)))
                self.assertEqual(os.listdir(self.out), [])

    def test_a_package_that_is_no_regular_file_is_refused_at_once(self):
        fifo = os.path.join(self.out, "pipe", "kalvo-%s.deb" % lib.VERSION)
        os.mkdir(os.path.dirname(fifo))
        os.mkfifo(fifo)
        target = os.path.join(self.out, "release")
        os.mkdir(target)
        # Nothing writes into the pipe: a tool that waited at its open would
        # hang here until the timeout.
        result = subprocess.run([lib.RELEASE_TOOL, "--version", lib.VERSION, "--host", lib.TEST_HOST,
                                 "--rpm", lib.test_package_path("rpm"), "--deb", fifo,
                                 "--out", target], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=30)
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (1, "kalvo-release : %s : pas un fichier ordinaire (tube nommé)\n" % fifo))
        self.assertEqual(os.listdir(target), [])

    def test_a_missing_tool_is_named_with_the_debian_package_that_has_it(self):
        for tool, package, kind in [("rpm", "rpm", "rpm"), ("dpkg-deb", "dpkg", "deb")]:
            with self.subTest(tool), usr_bin_without(tool):
                result = release("--version", lib.VERSION, "--host", lib.TEST_HOST,
                                 "--rpm", lib.test_package_path("rpm"),
                                 "--deb", lib.test_package_path("deb"), "--out", self.out)
            self.assertEqual(
                (result.returncode, result.stderr.decode()),
                (1, "kalvo-release : %s : /usr/bin/%s introuvable : installez le paquet Debian %s "
                    "pour lire le nom et la version du paquet\n"
                    % (lib.test_package_path(kind), tool, package)))
            self.assertEqual(os.listdir(self.out), [])

    def test_a_deb_with_an_epoch_and_a_revision_is_of_its_upstream_version(self):
        result = release("--version", lib.VERSION, "--host", lib.TEST_HOST,
                         "--rpm", lib.test_package_path("rpm"), "--deb", other("epoch", "deb"),
                         "--out", self.out)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(sorted(os.listdir(self.out)), ["contract.json", "release.cmake"])

    def test_a_port_with_leading_zeros_is_refused_and_nothing_is_written(self):
        # libcurl reads "host:0443" back as "host:443": every download of such
        # a release would be refused as a redirect.
        host = lib.TEST_HOST + ":0443"
        result = release("--version", "0.4.39", "--host", host, "--rpm", lib.test_package_path("rpm"),
                         "--deb", lib.test_package_path("deb"), "--out", self.out)
        self.assertEqual((result.returncode, result.stderr),
                         (1, ("kalvo-release : hôte de téléchargement invalide : %s\n" % host).encode()))
        self.assertEqual(os.listdir(self.out), [])


if __name__ == "__main__":
    lib.main()
