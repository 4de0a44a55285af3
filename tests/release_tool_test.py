"""kalvo-release as a release manager runs it, and the installer built from its output."""

import os
import shutil
import subprocess
import tempfile
import unittest

import kalvo_testlib as lib


def release(*args):
    return subprocess.run([lib.RELEASE_TOOL] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)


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
