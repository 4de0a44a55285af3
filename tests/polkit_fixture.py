"""The real elevation path inside a test's private mount namespace: a system
D-Bus daemon, polkitd with one rule of the test's own, and an ordinary test
user with passwd and group entries, so that the real /usr/bin/pkexec asks,
and is answered, as on a desktop.

The rule asks a script of the fixture for each decision, so a test sets the
answer ("yes" or "no") and, if it wants, a hook that runs while pkexec waits
for the decision, after the installer has started and before the elevated
program does. Each decision is counted.
"""

import os
import shutil
import subprocess
import tempfile
import time

import kalvo_testlib as lib

USER = "kalvotest"
UID = lib.TEST_UID
BUS_SOCKET = "/run/dbus/system_bus_socket"
POLKITD = "/usr/lib/polkit-1/polkitd"
PKEXEC = "/usr/bin/pkexec"

_RULE = """// The test user may run programs as root when the fixture says "yes".
polkit.addRule(function(action, subject) {
    if (action.id != "org.freedesktop.policykit.exec" || subject.user != "%(user)s")
        return polkit.Result.NOT_HANDLED;
    var answer = polkit.spawn(["%(decide)s"]);
    return answer.trim() == "yes" ? polkit.Result.YES : polkit.Result.NO;
});
"""

_DECIDE = """#!/bin/sh
# Runs as polkitd for each decision: counts it, runs the test's hook, answers.
echo asked >> %(state)s/asked
if [ -x %(state)s/hook ]; then %(state)s/hook >> %(state)s/hook.log 2>&1; fi
cat %(state)s/answer
"""


def available():
    """Why the real elevation path cannot run here, or None."""
    for path in [PKEXEC, POLKITD, "/usr/bin/dbus-daemon", "/usr/bin/dbus-send"]:
        if not os.path.exists(path):
            return "%s is missing" % path
    if not os.stat(PKEXEC).st_mode & 0o4000:
        return "%s is not setuid" % PKEXEC
    return None


class Polkit:
    """Starts the bus and polkitd; `stop()` ends them by their process ids."""

    def __init__(self):
        self.processes = []
        self.mounts = []
        self.state = tempfile.mkdtemp(dir="/tmp", prefix="polkit-state-")
        os.chmod(self.state, 0o777)  # polkitd (its own user) counts and runs hooks here
        self.set_answer("yes")

    def start(self):
        try:
            self._add_user()
            self._mount_tmpfs("/run/dbus")
            self._start(["dbus-daemon", "--system", "--nofork", "--nopidfile"])
            self._wait(lambda: os.path.exists(BUS_SOCKET), "system bus socket")
            self._install_rule()
            self._start([POLKITD, "--no-debug"])
            self._wait(self._polkit_on_bus, "polkitd on the bus")
        except BaseException:
            self.stop()
            raise

    def stop(self):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes = []
        for target in reversed(self.mounts):
            subprocess.run(["umount", target], check=False)
        self.mounts = []

    # What the next decisions do.
    def set_answer(self, answer):
        self._write("answer", answer + "\n", 0o644)

    def set_hook(self, script):
        """A shell script run as the polkitd user during each decision, or None."""
        hook = os.path.join(self.state, "hook")
        if script is None:
            if os.path.exists(hook):
                os.unlink(hook)
            return
        self._write("hook", "#!/bin/sh\nset -e\n" + script, 0o755)

    def asked(self):
        """How many decisions polkit has made since the last reset."""
        path = os.path.join(self.state, "asked")
        if not os.path.exists(path):
            return 0
        with open(path) as f:
            return len(f.read().splitlines())

    def reset(self):
        for name in ["asked", "hook", "hook.log"]:
            path = os.path.join(self.state, name)
            if os.path.exists(path):
                os.unlink(path)
        self.set_answer("yes")

    def hook_log(self):
        path = os.path.join(self.state, "hook.log")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    # Internals.
    def _write(self, name, text, mode):
        path = os.path.join(self.state, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def _mount_tmpfs(self, target, mode=0o755):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=%o" % mode, "tmpfs", target], check=True)
        self.mounts.append(target)

    def _bind_copy(self, target, extra_line):
        fd, copy = tempfile.mkstemp(dir="/tmp", prefix=os.path.basename(target) + "-")
        with os.fdopen(fd, "w") as f, open(target) as original:
            f.write(original.read() + extra_line)
        os.chmod(copy, 0o644)
        subprocess.run(["mount", "--bind", copy, target], check=True)
        self.mounts.append(target)

    def _add_user(self):
        home = tempfile.mkdtemp(dir="/tmp", prefix="kalvotest-home-")
        os.chown(home, UID, UID)
        self._bind_copy("/etc/passwd", "%s:x:%d:%d:KALVO test:%s:/bin/sh\n" % (USER, UID, UID, home))
        self._bind_copy("/etc/group", "%s:x:%d:\n" % (USER, UID))

    def _install_rule(self):
        decide = os.path.join(self.state, "decide")
        self._write("decide", _DECIDE % {"state": self.state}, 0o755)
        self._mount_tmpfs("/etc/polkit-1/rules.d")
        with open("/etc/polkit-1/rules.d/10-kalvo-test.rules", "w") as f:
            f.write(_RULE % {"user": USER, "decide": decide})
        os.chmod("/etc/polkit-1/rules.d/10-kalvo-test.rules", 0o644)

    def _start(self, command):
        self.processes.append(subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def _polkit_on_bus(self):
        answer = subprocess.run(
            ["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
             "string:org.freedesktop.PolicyKit1"], capture_output=True, text=True)
        return "boolean true" in answer.stdout

    def _wait(self, ready, what):
        # Start-up is waited for by polling, with a generous bound only to
        # turn a daemon that never comes up into a clear failure.
        for _ in range(600):
            if ready():
                return
            for process in self.processes:
                if process.poll() is not None:
                    raise RuntimeError("%s exited with %s while waiting for %s"
                                       % (process.args[0], process.returncode, what))
            time.sleep(0.05)
        raise RuntimeError("no %s after 30 s" % what)


def installer_copy(mode=0o755, directory_mode=0o755):
    """A copy of the test installer in a directory of its own that the test
    user can run (the build tree need not be reachable for that user)."""
    directory = tempfile.mkdtemp(dir="/tmp", prefix="installer-")
    os.chmod(directory, directory_mode)
    path = os.path.join(directory, "kalvo-installer")
    shutil.copy(lib.INSTALLER, path)
    os.chmod(path, mode)
    return path
