"""Stops a program at the very moment it is about to open a chosen file, so
that a test can change the file system exactly there, between a check and
the open it guards, then lets the program go on.

The program starts traced (ptrace). It stops at the entry of each of its
system calls until it calls openat on a name that ends with the chosen
suffix; the test's action runs while it waits there, and the tracer then
detaches: the open happens after the action, and the rest of the run goes
untraced. Nothing is timed: the program cannot move while it is stopped.
"""

import ctypes
import os
import platform
import signal
import subprocess
import threading

PTRACE_TRACEME = 0
PTRACE_DETACH = 17
PTRACE_SYSCALL = 24
PTRACE_SETOPTIONS = 0x4200
PTRACE_GET_SYSCALL_INFO = 0x420e
PTRACE_O_TRACESYSGOOD = 0x1
PTRACE_O_TRACEEXEC = 0x10
PTRACE_O_EXITKILL = 0x100000
PTRACE_EVENT_EXEC = 4
PTRACE_SYSCALL_INFO_ENTRY = 1
OPENAT = {"x86_64": 257, "aarch64": 56}.get(platform.machine())

_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
_libc.ptrace.restype = ctypes.c_long


class _SyscallInfo(ctypes.Structure):
    """struct ptrace_syscall_info, with room for the largest member of its union."""
    _fields_ = [("op", ctypes.c_uint8), ("pad", ctypes.c_uint8 * 3), ("arch", ctypes.c_uint32),
                ("instruction_pointer", ctypes.c_uint64), ("stack_pointer", ctypes.c_uint64),
                ("nr", ctypes.c_uint64), ("args", ctypes.c_uint64 * 6), ("more", ctypes.c_uint64 * 2)]


def unavailable():
    """Why stopping at an open cannot work here, or None."""
    if OPENAT is None:
        return "no openat number known for %s" % platform.machine()
    # A sandbox may forbid ptrace: a traced child must stop at its exec.
    probe = subprocess.Popen(["/bin/true"], preexec_fn=_trace_me)
    _, status = os.waitpid(probe.pid, 0)
    traced = os.WIFSTOPPED(status)
    if traced:
        os.kill(probe.pid, signal.SIGKILL)
        os.waitpid(probe.pid, 0)
    probe.returncode = 0
    return None if traced else "ptrace is not permitted here"


def _ptrace(request, pid, addr=None, data=None):
    result = _libc.ptrace(request, pid, addr, data)
    if result == -1 and ctypes.get_errno():
        error = ctypes.get_errno()
        raise OSError(error, "ptrace %d: %s" % (request, os.strerror(error)))
    return result


def _trace_me():
    _libc.ptrace(PTRACE_TRACEME, 0, None, None)


def _read_name(pid, address):
    """The NUL-terminated string at `address` in the stopped process."""
    fd = os.open("/proc/%d/mem" % pid, os.O_RDONLY | os.O_CLOEXEC)
    try:
        name = b""
        while b"\0" not in name and len(name) < 65536:
            # Never across a page boundary at once: the next page may be unmapped.
            chunk = os.pread(fd, 4096 - (address + len(name)) % 4096, address + len(name))
            if not chunk:
                break
            name += chunk
        return name.split(b"\0", 1)[0].decode(errors="replace")
    finally:
        os.close(fd)


class StoppedAtOpen:
    """Starts `command` (a list, as for subprocess) traced; `wait_and_act`
    lets it run until it is about to open a name ending with `suffix`, calls
    `action()` there and lets it go on. `finish` then collects its output.
    Standard output and standard error are pipes, standard input /dev/null."""

    def __init__(self, command, env, timeout=60):
        self.timeout = timeout
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        preexec_fn=_trace_me)
        # A run that hangs, before the open or after it, must not hold the
        # test for ever.
        self._watchdog = threading.Timer(timeout, self._kill)
        self._watchdog.start()

    def _kill(self):
        try:
            os.kill(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def _wait(self):
        _, status = os.waitpid(self.process.pid, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            self.process.returncode = os.waitstatus_to_exitcode(status)
            raise AssertionError("the program ended (status %d) before the awaited open"
                                 % self.process.returncode)
        return status

    def wait_and_act(self, suffix, action):
        """Returns the name that was about to be opened when `action` ran."""
        status = self._wait()  # the stop at its first exec
        _ptrace(PTRACE_SETOPTIONS, self.process.pid, None,
                PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL)
        signal_to_deliver = 0
        while True:
            _ptrace(PTRACE_SYSCALL, self.process.pid, None, signal_to_deliver)
            status = self._wait()
            stop = os.WSTOPSIG(status)
            signal_to_deliver = 0
            if stop == signal.SIGTRAP | 0x80:
                name = self._opened_name()
                if name is not None and name.endswith(suffix):
                    action()
                    _ptrace(PTRACE_DETACH, self.process.pid, None, 0)
                    return name
            elif not (stop == signal.SIGTRAP and status >> 16 == PTRACE_EVENT_EXEC):
                signal_to_deliver = stop  # a signal of the program's own: passed on

    def _opened_name(self):
        """At the entry of openat, the name given; otherwise None."""
        info = _SyscallInfo()
        _ptrace(PTRACE_GET_SYSCALL_INFO, self.process.pid, ctypes.c_void_p(ctypes.sizeof(info)),
                ctypes.byref(info))
        if info.op != PTRACE_SYSCALL_INFO_ENTRY or info.nr != OPENAT:
            return None
        return _read_name(self.process.pid, info.args[1])

    def finish(self):
        """Waits for the end of the run; a CompletedProcess."""
        try:
            out, err = self.process.communicate()
        finally:
            self._watchdog.cancel()
        return subprocess.CompletedProcess(self.process.args, self.process.returncode, out, err)

    def stop(self):
        """Ends a run that a failed test left behind."""
        self._watchdog.cancel()
        if self.process.returncode is None:
            self._kill()
            self.process.communicate()
