# Corvane supervisor of one official client run. It is given one private
# control folder, starts the client there in a process group of its own,
# copies its outputs into capped files, stops it when the desktop's lease
# lapses, when cancel.json names the run, when a termination signal arrives
# or when the time limit passes, then kills and reaps every descendant and
# leaves exactly one receipt, ack.json. It never reports a path, a command
# line, an exception text or any client output.
import json
import os
import select
import signal
import stat
import subprocess
import sys
import time

MAX_OUTPUT = 128 * 1024
LEASE_SECONDS = 3.0
CLEANUP_SECONDS = 2.0
FIRST_LEASE_SECONDS = 0.5
FIRST_LEASE_POLL = 0.02
PASS_SECONDS = 0.04
READ_SIZE = 8192
CLEANUP_PAUSE = 0.02
HEX = "0123456789abcdef"


class Failure(Exception):
    pass


def read_control(name, limit):
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    fd = os.open(name, flags)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Failure("non_regular_control")
        chunks = []
        size = 0
        while size <= limit:
            chunk = os.read(fd, limit + 1 - size)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        if size > limit:
            raise Failure("oversized_control")
        return json.loads(b"".join(chunks).decode("utf-8"))
    finally:
        os.close(fd)


def create_private(name):
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    return os.open(name, flags, 0o600)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


class Supervisor:
    def __init__(self, token):
        self.token = token
        self.signalled = False
        self.last_sequence = None
        self.accepted_at = None

    def on_signal(self, signum, frame):
        self.signalled = True

    def stop_reason(self):
        if self.signalled:
            return "cancelled"
        try:
            cancel = read_control("cancel.json", 4096)
            if isinstance(cancel, dict) and cancel.get("token") == self.token:
                return "cancelled"
        except Exception:
            pass
        try:
            lease = read_control("lease.json", 4096)
            if isinstance(lease, dict) and lease.get("token") == self.token:
                sequence = lease.get("sequence")
                expires = lease.get("expires_ms")
                now_ms = time.time() * 1000.0
                if (is_int(sequence) and sequence != self.last_sequence and is_int(expires)
                        and now_ms <= expires <= now_ms + (LEASE_SECONDS + 1.0) * 1000.0):
                    self.last_sequence = sequence
                    self.accepted_at = time.monotonic()
        except Exception:
            pass
        if self.accepted_at is None or time.monotonic() - self.accepted_at > LEASE_SECONDS:
            return "lease_expired"
        return None


def direct_children():
    path = "/proc/self/task/%d/children" % os.getpid()
    with open(path, "r") as handle:
        return [int(pid) for pid in handle.read().split()]


def write_ack(token, reason, exit_code, reaped):
    ack = {"version": 1, "token": token, "reason": reason,
           "exit_code": exit_code, "descendants_reaped": reaped}
    data = json.dumps(ack, separators=(",", ":")).encode("utf-8")
    fd = create_private("ack.tmp")
    try:
        write_all(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace("ack.tmp", "ack.json")


def main():
    os.umask(0o077)
    os.chdir(sys.argv[1])
    try:
        config = read_control("config.json", 262144)
    except Exception:
        return 2
    token = config.get("token") if isinstance(config, dict) else None
    if (not isinstance(token, str) or len(token) != 64 or any(c not in HEX for c in token)
            or not is_int(config.get("version")) or config.get("version") != 1):
        return 2

    sup = Supervisor(token)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, sup.on_signal)

    started = time.monotonic()
    reason = sup.stop_reason()
    while (reason == "lease_expired" and sup.accepted_at is None
           and time.monotonic() - started < FIRST_LEASE_SECONDS):
        time.sleep(FIRST_LEASE_POLL)
        reason = sup.stop_reason()
    if reason is not None:
        write_ack(token, reason, None, True)
        return 0

    client = None
    exit_code = None
    outputs = {}
    pipes = {}
    phase = "prerequisite"
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(36, 1, 0, 0, 0) != 0:
            raise Failure("subreaper_unavailable")
        if direct_children():
            raise Failure("unexpected_children")
        if not (hasattr(os, "waitid") and hasattr(os, "WNOWAIT")
                and hasattr(os, "waitstatus_to_exitcode")):
            raise Failure("waitid_unavailable")
        outputs["stdout"] = create_private("stdout.bin")
        outputs["stderr"] = create_private("stderr.bin")

        reason = sup.stop_reason()
        if reason is None:
            phase = "launch_error"
            argv = config.get("argv")
            cwd = config.get("cwd")
            timeout_ms = config.get("timeout_ms")
            if (not isinstance(argv, list) or not argv
                    or not all(isinstance(a, str) for a in argv)
                    or not isinstance(cwd, str) or not is_int(timeout_ms) or timeout_ms < 0):
                raise Failure("bad_config")
            with open("input.bin", "rb") as stdin:
                client = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, cwd=cwd, close_fds=True,
                                          start_new_session=True)
            deadline = time.monotonic() + timeout_ms / 1000.0
            poller = select.poll()
            for name, stream in (("stdout", client.stdout), ("stderr", client.stderr)):
                fd = stream.fileno()
                os.set_blocking(fd, False)
                pipes[fd] = [name, 0]
                poller.register(fd, select.POLLIN)

            phase = "io_error"
            while True:
                reason = sup.stop_reason()
                if reason is not None:
                    break
                if time.monotonic() >= deadline:
                    reason = "deadline"
                    break
                for fd, _ in poller.poll(PASS_SECONDS * 1000):
                    entry = pipes.get(fd)
                    if entry is None:
                        continue
                    try:
                        chunk = os.read(fd, READ_SIZE)
                    except BlockingIOError:
                        continue
                    if not chunk:
                        poller.unregister(fd)
                        del pipes[fd]
                        continue
                    room = MAX_OUTPUT - entry[1]
                    kept = chunk[:room]
                    if kept:
                        write_all(outputs[entry[0]], kept)
                        entry[1] += len(kept)
                    if len(chunk) > room and entry[0] == "stdout":
                        reason = "output_overflow"
                        break
                if reason is not None:
                    break
                exited = os.waitid(os.P_PID, client.pid,
                                   os.WEXITED | os.WNOHANG | os.WNOWAIT)
                if exited is not None and exited.si_pid == client.pid and not pipes:
                    reason = "completed"
                    break
    except Exception:
        reason = phase

    reaped = client is None
    if client is not None:
        try:
            # The unreaped leader keeps its group id reserved, so this can
            # never reach an unrelated group.
            os.killpg(client.pid, signal.SIGKILL)
        except OSError:
            pass
        until = time.monotonic() + CLEANUP_SECONDS
        while True:
            try:
                for pid in direct_children():
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
            except OSError:
                pass
            remaining = True
            while True:
                try:
                    pid, status = os.waitpid(-1, os.WNOHANG)
                except ChildProcessError:
                    remaining = False
                    break
                if pid == 0:
                    break
                if pid == client.pid:
                    exit_code = os.waitstatus_to_exitcode(status)
                    client.returncode = exit_code
            if not remaining:
                reaped = True
                break
            if time.monotonic() >= until:
                break
            time.sleep(CLEANUP_PAUSE)
    for stream in (client.stdout, client.stderr) if client is not None else ():
        try:
            stream.close()
        except OSError:
            pass
    for fd in outputs.values():
        try:
            os.fsync(fd)
        except OSError:
            pass
        os.close(fd)
    write_ack(token, reason, exit_code, reaped)
    return 0


if __name__ == "__main__":
    try:
        code = main()
    except Exception:
        code = 2
    sys.exit(code)
