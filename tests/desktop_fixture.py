"""A booted Debian 12 desktop where a person approves the installation in
the graphical polkit agent's dialog, as on their own machine.

A throw-away copy of the bookworm-desktop root (tests/userland/make_root.sh)
boots under systemd-nspawn, with a network namespace of its own, its console
inside tmux. An ordinary user with a password, in group sudo, logs in at that
console, so that logind opens a real session; from the login shell start
Xvfb, openbox, the GNOME polkit agent and an xterm whose text script(1)
records. nginx, started by the container's systemd, serves the release's deb
over HTTPS on the container's loopback; the container trusts the caller's CA
through its own trust store.

The dialog is answered with xdotool, and pictures are taken with
ImageMagick's import, both inside the container through nsenter.

The password is random and lives only in a file of mode 0600 under the
caller's private work directory: tmux pastes it at the login prompt (which
does not echo it) and xdotool reads it from its standard input. It is on no
command line, and on no screen or log that the caller keeps.
"""

import os
import re
import secrets
import shutil
import signal
import subprocess
import time

import kalvo_testlib as lib

ROOT = "bookworm-desktop"
MACHINE = "kalvo-desktop"
USER = "kalvotest"
HOME = "/home/" + USER
TERMINAL_LOG = HOME + "/terminal.log"
DISPLAY = ":1"
AGENT = "/usr/lib/policykit-1-gnome/polkit-gnome-authentication-agent-1"
# The agent's dialog; its title is in the session's language.
DIALOG_CLASS = "Polkit-gnome-authentication-agent-1"
# The shell retitles the xterm with each prompt: it is found by its class.
TERMINAL_CLASS = "XTerm"
COMMAND = './kalvo-installer; echo "(exit status $?)"'
# What pkexec prints when it asks at the terminal itself, having found no
# agent of the session.
TEXT_PROMPT = "==== AUTHENTICATING FOR org.freedesktop.policykit.exec ===="
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# A bound for any one step (boot, log-in, a dialog, a run), only to turn a
# session that is stuck into a failure that says where: never a measure.
STEP_BOUND = 300

_END_OF_RUN = re.compile(r"^\(exit status (\d+)\)$", re.M)

_DESKTOP_SCRIPT = """#!/bin/sh
# The session's desktop, started from the login shell: every program here
# belongs to the session that logind opened at the console.
export DISPLAY={display}
Xvfb {display} -screen 0 1120x640x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
tries=0
until [ -S /tmp/.X11-unix/X{number} ] || [ $tries -ge 600 ]; do
  sleep 0.1; tries=$((tries + 1))
done
openbox >/tmp/openbox.log 2>&1 &
{agent}
cd {home}
xterm -fa 'DejaVu Sans Mono' -fs 11 -geometry 100x26+24+24 \\
  -e script -q -f {log} >/tmp/xterm.log 2>&1 &
"""

_NGINX_SITE = """server {{
    listen 127.0.0.1:443 ssl;
    server_name {host};
    ssl_certificate /etc/nginx/kalvo/server.pem;
    ssl_certificate_key /etc/nginx/kalvo/server.key;
    access_log /var/log/nginx/kalvo-access.log;
    location {directory}/ {{
        alias /srv/kalvo/objects/;
    }}
}}
"""


class Run:
    """One installer run typed into the xterm: its output and exit status."""

    def __init__(self, text, status):
        self.text, self.status = text, status

    def last_line(self):
        lines = self.text.rstrip("\n").split("\n")
        return lines[-1] if lines else ""


class Desktop:
    """The booted container and its logged-in desktop session.

    `work`: an empty directory of the caller's (the root copy, the tmux
    socket and the password go there). `installer`: the program the user
    runs. `package`, `url_path`, `host`: the deb and where the contract
    says it is. `ca`, `cert`, `key`: the TLS files (PEM). `agent`: False
    leaves the graphical agent out of the session.
    """

    def __init__(self, work, installer, package, host, url_path, ca, cert, key, agent=True):
        self.work, self.installer, self.package = work, installer, package
        self.host, self.url_path = host, url_path
        self.ca, self.cert, self.key, self.agent = ca, cert, key, agent
        self.root = os.path.join(work, "root")
        self.socket = os.path.join(work, "tmux.socket")
        self.password_file = os.path.join(work, "password")
        self.nspawn_pid = None
        self.leader = None
        self.runs = 0

    # Life cycle.
    def start(self):
        try:
            self._prepare_root()
            self._boot()
            self._log_in()
            self._start_desktop()
        except BaseException:
            self.stop()
            raise

    def stop(self):
        """Ends the container and tmux, whatever state they are in, and
        removes the root copy once nothing runs in it any more."""
        if self.leader:
            # The container's first process: its death ends every process
            # of the container's process namespace.
            _kill(self.leader, signal.SIGKILL)
        if self.nspawn_pid:
            _wait_gone(self.nspawn_pid)
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], stderr=subprocess.DEVNULL)
        self.leader = self.nspawn_pid = None
        if os.path.exists(self.password_file):
            os.unlink(self.password_file)
        if os.path.isdir(self.root):
            shutil.rmtree(self.root)

    # The root copy, before the boot.
    def _prepare_root(self):
        os.makedirs(self.root)
        lib.unpack_root(ROOT, self.root)
        self._write("/etc/hosts", "127.0.0.1 localhost %s\n::1 localhost\n127.0.0.1 %s\n"
                    % (MACHINE, self.host))
        self._write("/etc/hostname", MACHINE + "\n")
        self._write("/etc/default/locale", "LANG=fr_FR.UTF-8\n")
        # The distribution's own trust store: the program is given no
        # SSL_CERT_FILE, as on a user's machine.
        shutil.copy(self.ca, self.path("/usr/local/share/ca-certificates/kalvo-test.crt"))
        self.chroot(["update-ca-certificates"])
        self._serve_package()
        self._add_user()

    def _serve_package(self):
        os.makedirs(self.path("/etc/nginx/kalvo"))
        shutil.copy(self.cert, self.path("/etc/nginx/kalvo/server.pem"))
        shutil.copy(self.key, self.path("/etc/nginx/kalvo/server.key"))
        os.makedirs(self.path("/srv/kalvo/objects"))
        directory, name = self.url_path.rsplit("/", 1)
        shutil.copy(self.package, self.path("/srv/kalvo/objects/" + name))
        if os.path.lexists(self.path("/etc/nginx/sites-enabled/default")):
            os.unlink(self.path("/etc/nginx/sites-enabled/default"))
        self._write("/etc/nginx/conf.d/kalvo.conf",
                    _NGINX_SITE.format(host=self.host, directory=directory))

    def _add_user(self):
        self.chroot(["useradd", "--create-home", "--groups", "sudo", "--shell", "/bin/bash",
                     USER])
        fd = os.open(self.password_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(secrets.token_urlsafe(12))
        self.chroot(["chpasswd"], input="%s:%s\n" % (USER, self.password()))
        target = self.path(HOME + "/kalvo-installer")
        shutil.copy(self.installer, target)
        os.chmod(target, 0o755)
        agent = AGENT + " >/tmp/agent.log 2>&1 &" if self.agent else "# no agent in this session"
        number = DISPLAY.lstrip(":")
        self._write(HOME + "/desktop.sh", _DESKTOP_SCRIPT.format(
            display=DISPLAY, number=number, agent=agent, home=HOME,
            log=TERMINAL_LOG), 0o755)
        uid = int(self.chroot(["id", "-u", USER]).stdout)
        for inside in (HOME + "/kalvo-installer", HOME + "/desktop.sh"):
            os.chown(self.path(inside), uid, uid)

    def password(self):
        with open(self.password_file) as f:
            return f.read()

    # The boot and the console.
    def _boot(self):
        command = ["systemd-nspawn", "--boot", "--directory", self.root, "--machine", MACHINE,
                   "--private-network", "--register=no", "--keep-unit",
                   "--console=interactive"]
        subprocess.run(["tmux", "-S", self.socket, "new-session", "-d", "-x", "150", "-y", "45",
                        "-s", "console"] + [_quote(command)], check=True)
        subprocess.run(["tmux", "-S", self.socket, "set-option", "-g", "remain-on-exit", "on"],
                       check=True)
        self.nspawn_pid = int(self._tmux("display-message", "-p", "#{pane_pid}").strip())
        self.until("the container's first process", self._find_leader)
        self.until("the login prompt", lambda: self.console().rstrip().endswith("login:"))

    def console(self):
        """The console's text as the screen shows it, with its history."""
        return self._tmux("capture-pane", "-p", "-J", "-S", "-2000")

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket] + list(args), check=True,
                              capture_output=True, text=True).stdout

    def _type_at_console(self, text):
        self._tmux("send-keys", "-l", text)
        self._tmux("send-keys", "Enter")

    def _log_in(self):
        self._type_at_console(USER)
        # French once the locale of the machine applies, as on a French desktop.
        self.until("the password prompt", lambda: self.console().rstrip().endswith(
            ("Password:", "Mot de passe :")))
        # From the file, through a tmux buffer: never on a command line.
        self._tmux("load-buffer", "-b", "secret", self.password_file)
        self._tmux("paste-buffer", "-d", "-b", "secret")
        self._tmux("send-keys", "Enter")
        self.until("the login shell's prompt",
                    lambda: self.console().rstrip().endswith("%s@%s:~$" % (USER, MACHINE)))

    def _start_desktop(self):
        self._type_at_console("sh desktop.sh")
        self.until("the terminal window", lambda: self.window(TERMINAL_CLASS))
        self.until("the terminal's shell", lambda: "$" in self.terminal_text())
        if self.agent:
            self.until("the agent's registration with polkitd", lambda: "Registered Authentication"
                        " Agent for unix-session:" in self.journal("--unit=polkit.service"))
        self.until("nginx", lambda: self.inside(["systemctl", "is-active", "nginx"]).returncode == 0)

    # What runs inside.
    def path(self, inside):
        return self.root + inside

    def chroot(self, command, input=None):
        """Runs `command` in the root copy before the boot."""
        return subprocess.run(["chroot", self.root, "env", "-i", "PATH=" + PATH] + command,
                              input=input, capture_output=True, text=True, check=True)

    def inside(self, command, input=None, check=False):
        """Runs `command` as root in the booted container (its namespaces
        and root directory), with the session's display."""
        return subprocess.run(["nsenter", "--target", str(self.leader), "--mount", "--uts",
                               "--ipc", "--net", "--pid", "--root", "--wd=/",
                               "env", "-i", "PATH=" + PATH, "DISPLAY=" + DISPLAY,
                               "LANG=C.UTF-8"] + command,
                              input=input, capture_output=True, text=True, check=check,
                              timeout=STEP_BOUND)

    def journal(self, *selection):
        """The container's journal since the boot, the messages only;
        `selection`: journalctl's options that choose the entries."""
        return self.inside(["journalctl", "--no-pager", "--output=cat"] + list(selection)).stdout

    def window(self, class_name):
        """The id of a visible window of that class, or None."""
        found = self.inside(["xdotool", "search", "--onlyvisible", "--class", "^%s$" % class_name])
        ids = found.stdout.split()
        return ids[0] if ids else None

    def screenshot(self, destination):
        """A PNG of the whole screen, copied to `destination` on the host."""
        self.inside(["import", "-window", "root", "/root/screen.png"], check=True)
        shutil.copy(self.path("/root/screen.png"), destination)

    def terminal_text(self):
        """What the xterm shows: everything typed and printed, each line as
        it stands once a carriage return has let it be overwritten."""
        try:
            with open(self.path(TERMINAL_LOG), "rb") as f:
                raw = f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""
        text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\x1b[=>]", "", raw)
        return "\n".join(line.rstrip("\r").rsplit("\r", 1)[-1] for line in text.split("\n"))

    # The user's actions.
    def type_in_terminal(self, line):
        """Types `line` and Enter into the xterm, as the user would."""
        self._xdotool(["windowactivate", "--sync", self.window(TERMINAL_CLASS)])
        self._xdotool(["type", "--delay", "20", line])
        self._xdotool(["key", "Return"])

    def start_installer(self):
        self.runs += 1
        self.type_in_terminal(COMMAND)

    def wait_for_dialog(self):
        """The dialog's window. Without a graphical agent in the session,
        pkexec asks at the terminal instead: that run is then refused (a
        made-up password) and the wait fails with what the terminal shows."""
        def asked():
            if self.window(DIALOG_CLASS):
                return "dialog"
            return TEXT_PROMPT in self.terminal_text().rsplit(COMMAND, 1)[-1] and "terminal"
        if self.until("the authentication dialog", asked) == "terminal":
            self.type_in_terminal("not-the-password")
            raise RuntimeError("no authentication dialog: pkexec asked at the terminal, then:\n"
                               + self.wait_for_end_of_run().text)
        return self.window(DIALOG_CLASS)

    def answer_dialog(self, password=None, escape=False):
        """Types `password` (the user's own when None) and Enter into the
        dialog, or presses Escape."""
        dialog = self.wait_for_dialog()
        self._xdotool(["windowactivate", "--sync", dialog])
        if escape:
            self._xdotool(["key", "Escape"])
            return
        secret = self.password() if password is None else password
        # From standard input: the password is on no command line.
        self._xdotool(["type", "--delay", "20", "--file", "-"], input=secret)
        self._xdotool(["key", "Return"])

    def wait_for_end_of_run(self):
        """Waits until the run started last has ended; its text and status."""
        def ended():
            return len(_END_OF_RUN.findall(self.terminal_text())) >= self.runs
        self.until("the end of the installer's run", ended)
        text = self.terminal_text()
        ends = list(_END_OF_RUN.finditer(text))
        end = ends[self.runs - 1]
        start = ends[self.runs - 2].end() if self.runs > 1 else 0
        output = text[start:end.start()]
        # What the program printed: after the line where the command was typed.
        output = output[output.index(COMMAND) + len(COMMAND):].lstrip("\n")
        return Run(output, int(end.group(1)))

    def _xdotool(self, args, input=None):
        self.inside(["xdotool"] + args, input=input, check=True)

    # Waiting.
    def _find_leader(self):
        """The container's first process: the descendant of nspawn that is
        process 1 of its own process namespace."""
        children = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                status = _status(entry)
                if status:
                    children.setdefault(int(status["PPid"]), []).append((int(entry), status))
        todo = [self.nspawn_pid]
        while todo:
            for pid, status in children.get(todo.pop(), []):
                ids = status.get("NSpid", "").split()
                if len(ids) > 1 and ids[-1] == "1":
                    self.leader = pid
                    return True
                todo.append(pid)
        return False

    def until(self, what, ready):
        deadline = time.monotonic() + STEP_BOUND
        while time.monotonic() < deadline:
            result = ready()
            if result:
                return result
            if self.nspawn_pid and not os.path.exists("/proc/%d" % self.nspawn_pid):
                break
            time.sleep(0.2)
        raise RuntimeError("no %s; the console shows:\n%s\nthe terminal shows:\n%s"
                           % (what, self.console()[-3000:], self.terminal_text()[-3000:]))

    def _write(self, inside, text, mode=0o644):
        target = self.path(inside)
        # Unlinked first: a symbolic link there would point outside the copy.
        if os.path.lexists(target):
            os.unlink(target)
        with open(target, "w") as f:
            f.write(text)
        os.chmod(target, mode)


def _status(pid):
    try:
        with open("/proc/%s/status" % pid) as f:
            return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    except OSError:
        return None


def _kill(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def _wait_gone(pid):
    deadline = time.monotonic() + STEP_BOUND
    while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
        # nspawn is tmux's child, which reaps it; a zombie counts as gone.
        if (_status(pid) or {}).get("State", "").startswith("Z"):
            return
        time.sleep(0.1)


def _quote(command):
    return " ".join("'%s'" % part.replace("'", "'\\''") for part in command)
