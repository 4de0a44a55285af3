"""tests/userland/make_root.sh as its users meet it: runs that want the same
missing root at once, a root that cannot be made, what a killed run left, and
the flushes that keep a crash from leaving a truncated tarball.

A stand-in debootstrap, first on PATH, records each call, takes a moment and
writes a small root (or fails as the real one does without the archive); the
roots directory is a fresh one under the private /tmp (KALVO_ROOTS).
"""

import os
import re
import subprocess
import tarfile
import tempfile
import time
import unittest

import kalvo_testlib as lib

ROOT = "bullseye-openssl"

# Writes 64 files of 256 KiB, so that a tarball written at its final name
# would be seen there half-written.
STAND_IN = """#!/bin/sh
echo "$*" >>"$STAND_IN_CALLS"
sleep 1
if [ -n "$STAND_IN_FAILS" ]; then
  echo "E: Failed getting release file http://deb.debian.org/debian/dists/bullseye/Release"
  exit 1
fi
target=$4  # --variant=... --include=... SUITE TARGET MIRROR
mkdir -p "$target/etc" "$target/usr/share/filler"
echo 11.11 >"$target/etc/debian_version"
i=0
while [ $i -lt 64 ]; do
  head -c 262144 /dev/urandom >"$target/usr/share/filler/$i"
  i=$((i + 1))
done
"""


class MakeRootTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(dir="/tmp", prefix="make-root-")
        self.roots = os.path.join(self.work, "roots")
        bin_dir = os.path.join(self.work, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "debootstrap"), "w") as f:
            f.write(STAND_IN)
        os.chmod(os.path.join(bin_dir, "debootstrap"), 0o755)
        self.calls = os.path.join(self.work, "calls")
        self.env = dict(os.environ, KALVO_ROOTS=self.roots, STAND_IN_CALLS=self.calls,
                        PATH=bin_dir + ":" + os.environ["PATH"])
        self.tarball = os.path.join(self.roots, ROOT + ".tar")

    def start(self, env=None):
        return subprocess.Popen([lib.make_root_script(), ROOT], env=env or self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def debootstrap_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def leftovers(self):
        """What the roots directory holds besides the tarball and the lock."""
        return sorted(name for name in os.listdir(self.roots)
                      if name not in (ROOT + ".tar", "." + ROOT + ".lock"))

    def watch(self, runs):
        """Waits for `runs`, noting every size the tarball shows meanwhile and
        whether it was there when each run ended."""
        sizes, there_at_end = set(), {}
        while len(there_at_end) < len(runs):
            for index, run in enumerate(runs):
                if index not in there_at_end and run.poll() is not None:
                    there_at_end[index] = os.path.exists(self.tarball)
            try:
                sizes.add(os.stat(self.tarball).st_size)
            except FileNotFoundError:
                pass
            time.sleep(0.001)
        return sizes, [there_at_end[i] for i in range(len(runs))]

    def test_two_runs_at_once_make_the_root_once_and_see_it_whole(self):
        runs = [self.start(), self.start()]
        sizes, there_at_end = self.watch(runs)
        outputs = [run.communicate() for run in runs]
        for run, (out, err) in zip(runs, outputs):
            self.assertEqual(run.returncode, 0, err)
        self.assertEqual(len(self.debootstrap_calls()), 1, self.debootstrap_calls())
        self.assertEqual(there_at_end, [True, True])
        # Only ever the final size at the final name: never a partial tarball.
        self.assertEqual(sizes, {os.stat(self.tarball).st_size})
        with tarfile.open(self.tarball) as tar:
            names = tar.getnames()
        self.assertIn("./etc/debian_version", names)
        self.assertEqual(len([n for n in names if n.startswith("./usr/share/filler/")]), 64)
        # One line from the run that made it, saying what, why and how long.
        errs = "".join(err for _, err in outputs)
        making = [line for line in errs.splitlines() if line.startswith("make_root.sh: making ")]
        self.assertEqual(len(making), 1, errs)
        self.assertRegex(making[0], r": Debian 11 .*; about \d+ (to \d+ )?minutes? \(kept in ")
        self.assertEqual(self.leftovers(), [])

        again = self.start()
        out, err = again.communicate()
        self.assertEqual((again.returncode, out, err), (0, "", ""))
        self.assertEqual(len(self.debootstrap_calls()), 1)

    def test_missing_lists_the_roots_not_made_yet(self):
        def missing():
            return subprocess.run([lib.make_root_script(), "--missing"], env=self.env,
                                  capture_output=True, text=True, check=True).stdout.split()
        self.assertIn(ROOT, missing())
        self.assertEqual(len(missing()), 6)
        made = self.start()
        _, err = made.communicate()
        self.assertEqual(made.returncode, 0, err)
        self.assertNotIn(ROOT, missing())
        self.assertEqual(len(missing()), 5)

    def test_a_root_that_cannot_be_made_fails_with_the_command_that_makes_it(self):
        run = self.start(dict(self.env, STAND_IN_FAILS="1"))
        out, err = run.communicate()
        self.assertNotEqual(run.returncode, 0)
        self.assertFalse(os.path.exists(self.tarball))
        self.assertEqual(self.leftovers(), [])
        command = "KALVO_ROOTS=%s %s %s" % (self.roots, lib.make_root_script(), ROOT)
        lines = err.splitlines()
        errors = [line for line in lines if "cannot make" in line]
        self.assertEqual(errors, ["make_root.sh: cannot make the Debian root %s (debootstrap "
                                  "failed: its log ends above); make it with: %s"
                                  % (ROOT, command)], err)
        self.assertEqual(lines[-1], errors[0])
        self.assertIn("E: Failed getting release file", err)
        self.assertEqual(out, "")

    def test_what_a_killed_run_left_is_removed_when_the_root_is_made(self):
        os.makedirs(os.path.join(self.roots, "." + ROOT + ".Xy12Ab", "root", "etc"))
        other = os.path.join(self.roots, ".trixie.Xy12Ab")
        os.makedirs(other)
        run = self.start()
        _, err = run.communicate()
        self.assertEqual(run.returncode, 0, err)
        # Another root's work is not this run's to judge.
        self.assertEqual(self.leftovers(), [".trixie.Xy12Ab"])

    def test_the_tarball_is_flushed_before_its_rename_and_the_directory_after(self):
        """A crash then leaves the whole tarball at its name or none, never a
        truncated one that every later run would take as made. The system
        calls show the order (traced, with the paths of their descriptors);
        no crash is made here, so what the disk keeps is not shown."""
        trace = os.path.join(self.work, "trace")
        run = subprocess.run(["strace", "-f", "-qq", "-y", "-e", "signal=none", "-o", trace,
                              "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                              lib.make_root_script(), ROOT],
                             env=self.env, capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(trace) as f:
            calls = [line.split(None, 1)[1] for line in f if line.strip()]
        work = re.escape(self.roots) + r"/\." + ROOT + r"\.\w{6}/root\.tar"
        steps = [
            r"f(data)?sync\(\d+<%s>\) += 0$" % work,
            r'rename(at2?)?\(.*"%s", .*"%s"(, \w+)?\) += 0$' % (work, re.escape(self.tarball)),
            r"f(data)?sync\(\d+<%s>\) += 0$" % re.escape(self.roots),
        ]
        found = [next((i for i, call in enumerate(calls) if re.search(step, call)), None)
                 for step in steps]
        self.assertNotIn(None, found, calls)
        self.assertEqual(found, sorted(found), calls)


if __name__ == "__main__":
    lib.main()
