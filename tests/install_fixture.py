"""Fixtures of the installation tests: a sandbox in which the real dpkg and
rpm may install and remove packages, a recording stand-in for a package
manager, staging bases put over /var/tmp, and package files and caches
prepared for a given user.

Everything is mounted inside the test file's private mount namespace
(kalvo_testlib.main), so the host's package databases, /opt and /var/tmp
never change.
"""

import contextlib
import json
import os
import shutil
import subprocess
import tempfile

import kalvo_testlib as lib

STAGED_NAME = r"/var/tmp/kalvo-package-(0|[1-9][0-9]{0,9})/kalvo\.(deb|rpm)"
INSTALLED_LINE = ("KALVO est installé. Ouvrez-le depuis les applications. "
                  "Vos données personnelles sont conservées.\n")
CONFIRM_LINE = "Confirmez l’installation de KALVO dans la demande administrateur.\n"
CACHE_CHANGED_LINE = "Le cache a changé pendant l’installation. Le fichier actuel est conservé.\n"
DOWNLOAD_GONE_LINE = ("Le cache a changé pendant l’installation. "
                      "Le téléchargement n’est plus dans le cache.\n")
KEPT_PREFIX = "Le paquet a été installé. Le téléchargement reste dans le cache : "
INVALID_SOURCE = "source du paquet d’installation invalide"
INVALID_BASE = "dossier système de préparation invalide"
MISMATCH = "le paquet remis à l’installation ne correspond pas à son empreinte"
NEEDS_ADMIN = "confirmation administrateur requise"
TO_CHECK = "installation à vérifier, téléchargement conservé : "
TO_CHECK_GONE = "installation à vérifier ; le téléchargement n’est plus dans le cache : "

# What the root child of pkexec gets as its environment; dpkg needs a PATH
# with the sbin directories.
ROOT_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# Root's own environment for dpkg and rpm; Debian's rpm keeps root's database
# in ~/.rpmdb.
ROOT_ENV = {"HOME": "/root", "PATH": ROOT_PATH}


def mount_tmpfs(target, mode=0o755, size=None, stack=None):
    options = "mode=%o" % mode + (",size=%s" % size if size else "")
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", target], check=True)
    if stack is not None:
        stack.callback(lib.unmount, target)


def bind(source, target, stack=None):
    subprocess.run(["mount", "--bind", source, target], check=True)
    if stack is not None:
        stack.callback(lib.unmount, target)


@contextlib.contextmanager
def package_manager_sandbox():
    """Lets the real dpkg and rpm install into tmpfs copies of what they
    write: the dpkg database (copied, since dpkg needs its status files), /opt,
    /var/log, /var/cache, /usr/share/doc, and /root, where Debian's rpm keeps
    root's database."""
    with contextlib.ExitStack() as stack:
        saved = tempfile.mkdtemp(dir="/tmp", prefix="dpkg-db-")
        shutil.rmtree(saved)
        shutil.copytree("/var/lib/dpkg", saved, symlinks=True)
        mount_tmpfs("/var/lib/dpkg", stack=stack)
        subprocess.run(["cp", "-a", saved + "/.", "/var/lib/dpkg/"], check=True)
        for target in ["/opt", "/var/log", "/var/cache", "/usr/share/doc", "/root"]:
            mount_tmpfs(target, mode=0o700 if target == "/root" else 0o755, stack=stack)
        mount_tmpfs("/var/tmp", mode=0o1777, stack=stack)
        yield


@contextlib.contextmanager
def staging_base(mode=0o1777, size=None):
    """A fresh, empty tmpfs over /var/tmp, so that leftovers can be seen."""
    with contextlib.ExitStack() as stack:
        mount_tmpfs("/var/tmp", mode=mode, size=size, stack=stack)
        yield


def staging_leftovers():
    return sorted(name for name in os.listdir("/var/tmp") if name.startswith("kalvo-package-"))


_STAND_IN = r"""#!/bin/sh
# Stand-in package manager: records how it was started, then does what the
# test asked for (commands, an exit status, a signal). The shell runs the line
# below, which notes the signals the program was started with ignored (python3
# hides them: it ignores SIGPIPE itself) and runs this same file with python3,
# for which the line is a string.
''''exec env KALVO_IGNORED_SIGNALS="$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status)" /usr/bin/python3 "$0" "$@" # '''
import hashlib, json, os, signal, subprocess, sys
CONTROL = "__CONTROL__"
ignored = int(os.environ.pop("KALVO_IGNORED_SIGNALS"), 16)
record = {"argv": sys.argv, "cwd": os.getcwd(), "uid": os.getuid(), "euid": os.geteuid(),
          "env": dict(os.environ),
          "sigpipe": "ignored" if ignored & (1 << (signal.SIGPIPE - 1)) else "default"}
fds = []
for name in os.listdir("/proc/self/fd"):
    try:
        target = os.readlink("/proc/self/fd/" + name)
    except OSError:
        continue  # the directory being listed, already closed
    if not (target.startswith("/proc/") and target.endswith("/fd")):
        fds.append(int(name))
record["fds"] = sorted(fds)
record["stdin"] = os.readlink("/proc/self/fd/0")
record["streams"] = [os.readlink("/proc/self/fd/%d" % fd) if fd in fds else None for fd in (0, 1, 2)]
staged = sys.argv[-1]
if os.path.exists(staged):
    with open(staged, "rb") as f:
        data = f.read()
    record["staged_sha256"] = hashlib.sha256(data).hexdigest()
    record["staged_bytes"] = len(data)
    for key, path in (("staged", staged), ("staging_dir", os.path.dirname(staged))):
        st = os.lstat(path)
        record[key + "_mode"] = st.st_mode
        record[key + "_uid"] = st.st_uid
with open(os.path.join(CONTROL, "records.jsonl"), "a") as f:
    f.write(json.dumps(record) + "\n")
with open(os.path.join(CONTROL, "control.json")) as f:
    control = json.load(f)
for command in control.get("commands", []):
    command = [part.replace("{staged}", staged).replace("{staging_dir}", os.path.dirname(staged))
               for part in command]
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL)
if control.get("signal"):
    os.kill(os.getpid(), control["signal"])
sys.exit(control.get("status", 0))
"""


class RecordingPackageManager:
    """A stand-in put over `target` (e.g. /usr/bin/dpkg) for as long as the
    `with` block runs; `records()` tells how it was run, one dict a run."""

    def __init__(self, target="/usr/bin/dpkg", status=0, commands=(), signal=0):
        self.target = target
        self.control = tempfile.mkdtemp(dir="/tmp", prefix="pm-")
        os.chmod(self.control, 0o755)
        with open(os.path.join(self.control, "control.json"), "w") as f:
            json.dump({"status": status, "commands": list(commands), "signal": signal}, f)
        self.script = os.path.join(self.control, "package-manager")
        with open(self.script, "w") as f:
            f.write(_STAND_IN.replace("__CONTROL__", self.control))
        os.chmod(self.script, 0o755)

    def __enter__(self):
        bind(self.script, self.target)
        return self

    def __exit__(self, *exc):
        lib.unmount(self.target)

    def records(self):
        path = os.path.join(self.control, "records.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f]


def owned_package(kind="deb", uid=lib.TEST_UID, content=None, directory=None):
    """A copy of the test package (or `content`) owned by `uid`, mode 0600."""
    directory = directory or tempfile.mkdtemp(dir="/tmp", prefix="package-")
    os.chmod(directory, 0o755)
    path = os.path.join(directory, "kalvo.%s" % kind)
    if content is None:
        shutil.copyfile(lib.test_package_path(kind), path)
    else:
        with open(path, "wb") as f:
            f.write(content)
    os.chown(path, uid, uid)
    os.chmod(path, 0o600)
    return path


def install_verified(stdin_path=None, uid=lib.TEST_UID, env=None, stdin=None, **kwargs):
    """Runs the test installer as root with --install-verified, the package
    file at `stdin_path` (or `stdin`) as standard input and PKEXEC_UID=`uid`,
    in a new session without a controlling terminal."""
    if env is None:
        env = {"PATH": ROOT_PATH, "HOME": "/root", "PKEXEC_UID": str(uid)}
    with contextlib.ExitStack() as stack:
        if stdin is None:
            stdin = stack.enter_context(open(stdin_path, "rb"))
        return subprocess.run([lib.INSTALLER, "--install-verified"], env=env, stdin=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                              start_new_session=True, **kwargs)


def place_verified_copy(home, kind="deb", uid=0):
    """Puts the verified test package at the final path of the cache under
    `home`/.cache, as a finished download leaves it; returns the final path."""
    base = os.path.join(home, ".cache")
    directory = lib.cache_dir(base)
    os.makedirs(directory, 0o700, exist_ok=True)
    path = home
    for part in os.path.relpath(directory, home).split(os.sep):
        path = os.path.join(path, part)
        os.chown(path, uid, uid)
        os.chmod(path, 0o700)
    final = lib.final_path(base, kind)
    shutil.copyfile(lib.test_package_path(kind), final)
    os.chown(final, uid, uid)
    os.chmod(final, 0o600)
    return final


def assert_installed_by_dpkg_then_purge(test):
    """The test package is in dpkg's database and on disk, no staging
    directory is left; then it is purged again."""
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", "kalvo"],
                            capture_output=True, text=True)
    test.assertEqual(status.stdout, "install ok installed 0.4.39")
    test.assertTrue(os.access("/opt/kalvo/bin/kalvo", os.X_OK))
    test.assertEqual(staging_leftovers(), [])
    subprocess.run(["dpkg", "--purge", "kalvo"], check=True, capture_output=True)


def installed_kalvo(kind):
    """The version of kalvo that dpkg's or rpm's database holds as installed,
    or None."""
    if kind == "deb":
        query = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", "kalvo"],
                               capture_output=True, text=True, env=ROOT_ENV)
        status, _, version = query.stdout.rpartition(" ")
        return version if status == "install ok installed" else None
    query = subprocess.run(["rpm", "-q", "--queryformat", "%{VERSION}", "kalvo"],
                           capture_output=True, text=True, env=ROOT_ENV)
    return query.stdout if query.returncode == 0 else None
