"""The part of `scripts/demo desktop` that runs inside its private mount,
network and process namespaces (started by scripts/demo, not by hand):

    desktop.py WORK INSTALLER HOST CONTRACT PICTURES

A Debian 12 desktop boots in a container; its user logs in at the console,
starts the desktop, and runs INSTALLER (built for HOST) in an xterm twice:
first dismissing the authentication dialog with Escape, then typing the
password. WORK holds the packages, served where CONTRACT says; the pictures of the screen go to
PICTURES. The booted desktop is the tests' own (tests/desktop_fixture.py).
"""

import json
import os
import sys
import urllib.parse

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))

import desktop_fixture  # noqa: E402
from https_server import make_certificates  # noqa: E402

BOLD, PLAIN = ("\033[1m", "\033[0m") if sys.stdout.isatty() else ("", "")


def step(text):
    print("\n%s==> %s%s" % (BOLD, text, PLAIN), flush=True)


def note(*lines):
    for line in lines:
        print("    " + line, flush=True)


def show_run(run):
    """The run as the xterm showed it."""
    print("%s$ %s" % (desktop_fixture.USER, desktop_fixture.COMMAND))
    print(run.text, end="" if run.text.endswith("\n") else "\n")
    print("(exit status %d)" % run.status, flush=True)


def picture(desktop, pictures, name, what):
    path = os.path.join(pictures, name)
    desktop.screenshot(path)
    note("picture: %s (%s)" % (path, what))


def expect(condition, failure):
    if not condition:
        raise SystemExit("demo: " + failure)


def demo(desktop, pictures):
    step("5. A Debian 12 desktop: the root booted by systemd-nspawn, %s logged in at its console"
         % desktop_fixture.USER)
    desktop.start()
    note(*[line for line in desktop.console().splitlines()
           if line.endswith("login: " + desktop_fixture.USER) or line.startswith("Mot de passe")][:2])
    sessions = desktop.inside(["loginctl", "list-sessions"]).stdout.splitlines()
    note("$ loginctl list-sessions", *[line for line in sessions if line])
    note("in that session: Xvfb %s, openbox, the GNOME polkit agent, an xterm"
         % desktop_fixture.DISPLAY)
    note("nginx serves the package on the container's loopback; the container trusts the demo CA")

    step("6. ./kalvo-installer in the xterm; the dialog is dismissed with Escape")
    desktop.start_installer()
    desktop.wait_for_dialog()
    picture(desktop, pictures, "1-dialog.png", "the dialog over the xterm")
    desktop.answer_dialog(escape=True)
    run = desktop.wait_for_end_of_run()
    show_run(run)
    expect(run.status == 1, "the dismissed run ended with status %d" % run.status)
    picture(desktop, pictures, "2-dismissed.png", "the run after Escape")
    note("the verified download stays in the cache for the next run")

    step("7. ./kalvo-installer again; the user types their password")
    desktop.start_installer()
    desktop.wait_for_dialog()
    desktop.answer_dialog()
    run = desktop.wait_for_end_of_run()
    show_run(run)
    expect(run.status == 0, "the approved run ended with status %d" % run.status)
    expect("à recevoir" not in run.text, "the kept download was downloaded again")
    desktop.type_in_terminal("/opt/kalvo/bin/kalvo")
    desktop.until("KALVO's own output", lambda: "KALVO\n" in desktop.terminal_text().rsplit(
        "/opt/kalvo/bin/kalvo", 1)[-1])
    picture(desktop, pictures, "3-installed.png", "the installed result, and KALVO run")
    status = desktop.inside(["dpkg", "-s", "kalvo"], check=True).stdout
    print("# dpkg -s kalvo")
    note(*[line for line in status.splitlines()
           if line.split(":")[0] in ("Package", "Status", "Version")])


def main():
    work, installer, host, contract, pictures = sys.argv[1:6]
    with open(contract) as f:
        row = next(row for row in json.load(f)["packages"] if row["kind"] == "deb")
    url_path = urllib.parse.urlparse(row["url"]).path
    package = os.path.join(work, "packages", "kalvo-0.4.39.deb")
    step("4. A demo certificate authority, and a certificate for %s" % host)
    ca, cert, key = make_certificates(os.path.join(work, "tls"), host)
    note("CA: %s" % ca)
    desktop = desktop_fixture.Desktop(os.path.join(work, "desktop"), installer, package, host,
                                      url_path, ca, cert, key)
    try:
        demo(desktop, pictures)
    finally:
        desktop.stop()
    step("8. The container has stopped; its copy of the root is gone")
    note("pictures: %s" % pictures)


if __name__ == "__main__":
    main()
