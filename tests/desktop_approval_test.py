"""The approval as a desktop user gives it: the release file, run in an xterm
of a logged-in session on a booted Debian 12 desktop, asks through the real
pkexec and polkitd, and the user answers the GNOME polkit agent's dialog by
typing their password, a wrong one, or Escape.

One boot serves every case; before each, KALVO is purged and the user's
cache emptied, so that each case starts from a machine that never had it.
"""

import hashlib
import os
import tempfile
import unittest
import urllib.parse

import kalvo_testlib as lib
import desktop_fixture
from desktop_fixture import HOME
from https_server import make_certificates
from userland_test import release_binary

CONFIRM = "Confirmez l’installation de KALVO dans la demande administrateur."
INSTALLED = ("KALVO est installé. Ouvrez-le depuis les applications. "
             "Vos données personnelles sont conservées.")
KEPT = "KALVO : installation à vérifier, téléchargement conservé : exit status %d"
DOWNLOADING = "à recevoir"
# pkexec's status when the GNOME agent's dialog is dismissed.
DISMISSED = 126

DESKTOP = None


def setUpModule():
    global DESKTOP
    if not os.path.isfile(release_binary()):
        raise RuntimeError("no release build at %r: run scripts/build-release into "
                           "$KALVO_RELEASE_OUT first" % release_binary())
    ca, cert, key = make_certificates("/tmp/certs", lib.TEST_HOST)
    work = tempfile.mkdtemp(dir="/tmp", prefix="desktop-")
    url_path = urllib.parse.urlparse(lib.test_row("deb")["url"]).path
    DESKTOP = desktop_fixture.Desktop(work, release_binary(), lib.test_package_path("deb"),
                                      lib.TEST_HOST, url_path, ca, cert, key)
    DESKTOP.start()


def tearDownModule():
    if DESKTOP:
        DESKTOP.stop()


class DesktopApproval(unittest.TestCase):

    def setUp(self):
        DESKTOP.inside(["dpkg", "--purge", "kalvo"], check=True)
        DESKTOP.inside(["rm", "-rf", HOME + "/.cache/Torvanel"], check=True)
        self.addCleanup(self.assert_password_kept_secret)

    # What the machine shows.
    def installed(self):
        return DESKTOP.inside(["dpkg", "-s", "kalvo"]).returncode == 0

    def cached(self):
        """The files in the user's release cache."""
        directory = DESKTOP.path(lib.cache_dir(HOME + "/.cache"))
        return sorted(os.listdir(directory)) if os.path.isdir(directory) else []

    def downloads(self):
        """The GET requests that nginx has served so far."""
        with open(DESKTOP.path("/var/log/nginx/kalvo-access.log")) as f:
            return f.read().count('"GET ')

    def assert_password_kept_secret(self):
        # A dialog without the keyboard focus would leave the typed password
        # in the xterm, on the screen and in its record.
        secret = DESKTOP.password()
        for what, text in [("console", DESKTOP.console()), ("terminal", DESKTOP.terminal_text()),
                           ("journal", DESKTOP.journal())]:
            self.assertNotIn(secret, text, "the password appears in the %s" % what)

    def assert_installed_by(self, run):
        self.assertEqual(run.status, 0, run.text)
        lines = run.text.splitlines()
        self.assertIn(CONFIRM, lines, run.text)
        self.assertEqual(lines[-1], INSTALLED, run.text)
        status = DESKTOP.inside(["dpkg", "-s", "kalvo"])
        self.assertIn("\nStatus: install ok installed\n", status.stdout, status.stderr)
        self.assertEqual(DESKTOP.inside(["/opt/kalvo/bin/kalvo"]).stdout, "KALVO\n")
        self.assertEqual(self.cached(), ["installer.lock"])

    def assert_kept_after(self, run, status):
        """The run ended with the approval refused: KALVO is not installed,
        and the verified download waits in the cache."""
        self.assertEqual(run.status, 1, run.text)
        self.assertEqual(run.last_line(), KEPT % status, run.text)
        self.assertFalse(self.installed())
        final = DESKTOP.path(lib.final_path(HOME + "/.cache"))
        with open(final, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), lib.test_row("deb")["sha256"])

    def run_answered(self, **answer):
        DESKTOP.start_installer()
        DESKTOP.answer_dialog(**answer)
        return DESKTOP.wait_for_end_of_run()

    # The cases.
    def test_the_right_password_installs(self):
        run = self.run_answered()
        self.assert_installed_by(run)
        self.assertIn(DOWNLOADING, run.text)
        self.assertLess(run.text.index(CONFIRM), run.text.index(INSTALLED))

    def test_escape_leaves_kalvo_uninstalled_and_the_download_cached(self):
        run = self.run_answered(escape=True)
        self.assert_kept_after(run, DISMISSED)
        self.assertEqual(run.text.splitlines().count(CONFIRM), 1, run.text)

    def refusals(self):
        """The passwords that PAM has refused to the agent's helper."""
        return DESKTOP.journal("--identifier=polkit-agent-helper-1").count(
            "pam_unix(polkit-1:auth): authentication failure")

    def test_a_wrong_password_is_refused(self):
        refused = self.refusals()
        DESKTOP.start_installer()
        DESKTOP.answer_dialog(password="not-" + DESKTOP.password())
        # PAM refuses it; the agent then asks again, and the installer still
        # waits, with nothing installed.
        DESKTOP.until("PAM's refusal", lambda: self.refusals() > refused)
        self.assertFalse(self.installed())
        DESKTOP.answer_dialog(escape=True)
        self.assert_kept_after(DESKTOP.wait_for_end_of_run(), DISMISSED)

    def test_after_a_refusal_the_next_run_installs_without_downloading(self):
        self.assert_kept_after(self.run_answered(escape=True), DISMISSED)
        served = self.downloads()
        run = self.run_answered()
        self.assert_installed_by(run)
        self.assertNotIn(DOWNLOADING, run.text)
        self.assertEqual(self.downloads(), served)


if __name__ == "__main__":
    lib.main(own_processes=True, roots=[desktop_fixture.ROOT])
