"""The command line, the modes and the final error of the built installer."""

import os
import unittest

import kalvo_testlib as lib
from kalvo_testlib import error_line, run_installer

VERIFIED_LINE = ("KALVO 0.4.39 : contrat des deux paquets vérifié. "
                 "Aucun téléchargement ni installation.\n").encode()


class CommandLineTest(unittest.TestCase):
    def test_verify_only_prints_one_line_without_touching_anything(self):
        with lib.etc_without_os_release():
            result = run_installer(["--verify-only"], env={})
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, VERIFIED_LINE)
        self.assertEqual(result.stderr, b"")

    def test_unknown_command_lines_fail_with_option_inconnue(self):
        cases = [["-h"], [""], ["--VERIFY-ONLY"], ["--verify-only=1"], ["--verify-only", "--verify-only"],
                 ["--download-only", "--install-verified"], ["install"]]
        for args in cases:
            with self.subTest(args=args):
                result = run_installer(args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, error_line("option inconnue"))

    def test_invalid_contract_fails_every_command_line(self):
        for args in [[], ["--verify-only"], ["--download-only"], ["--install-verified"], ["-h"], ["a", "b"]]:
            with self.subTest(args=args):
                result = run_installer(args, program=lib.INVALID_INSTALLER)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, error_line("contrat d’installation invalide"))

    def test_default_build_carries_the_default_contract(self):
        result = run_installer(["--verify-only"], program=lib.DEFAULT_INSTALLER)
        self.assertEqual((result.returncode, result.stdout), (0, VERIFIED_LINE))


class DetectionTest(unittest.TestCase):
    def test_missing_os_release_fails_before_any_cache_is_made(self):
        home = "/tmp/home-missing"
        os.makedirs(home, exist_ok=True)
        with lib.etc_without_os_release():
            for args in [[], ["--download-only"], ["--install-verified"]]:
                with self.subTest(args=args):
                    result = run_installer(args, env={"HOME": home})
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr, error_line(
                        "open /etc/os-release: no such file or directory"))
        self.assertEqual(os.listdir(home), [])

    def test_os_release_directory_gives_the_read_error(self):
        with lib.etc_without_os_release("directory"):
            result = run_installer(["--download-only"])
        self.assertEqual(result.stderr, error_line("read /etc/os-release: is a directory"))

    def test_unsupported_distribution_fails_before_any_cache_is_made(self):
        home = "/tmp/home-arch"
        os.makedirs(home, exist_ok=True)
        with lib.mounted_over("/etc/os-release", "ID=arch\n"):
            for args in [[], ["--download-only"], ["--install-verified"]]:
                with self.subTest(args=args):
                    result = run_installer(args, env={"HOME": home})
                    self.assertEqual(result.stderr, error_line(
                        "distribution non prise en charge par cet installateur"))
                    self.assertEqual(result.returncode, 1)
        self.assertEqual(os.listdir(home), [])

    def test_install_verified_as_ordinary_user_is_refused_without_cache(self):
        home = "/tmp/home-user"
        os.makedirs(home, exist_ok=True)
        os.chown(home, lib.TEST_UID, lib.TEST_UID)
        result = run_installer(["--install-verified"], uid=lib.TEST_UID,
                               env={"HOME": home, "PKEXEC_UID": str(lib.TEST_UID)})
        self.assertEqual(result.stderr, error_line("confirmation administrateur requise"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(os.listdir(home), [])


if __name__ == "__main__":
    lib.main()
