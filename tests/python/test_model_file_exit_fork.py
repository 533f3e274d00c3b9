"""Saves that are under way when their program ends or forks: the program
ends with its own status, never an abort, leaving what a save that did not
finish may leave; a child forked meanwhile keeps none of an in-place save's
lock once that save is over."""
import os
import platform
import re
import subprocess
import sys

import pytest

import syscall_filter
from test_model_file import big_model, child_env, run_child, saved_buffer, snappy_raw

# Builds the model big_model(`units`, seed=1), then saves it to `path` on a
# daemon thread, again and again, while the main thread ends: it falls off
# the end of the script (`ending` "return") or calls sys.exit(3). The main
# thread goes on as soon as it can take the interpreter lock after the save
# began, that is once the save has let the lock go to compress, wait or
# write. With `start` "waiting", another process holds a classic record lock
# on the file until the save has waited for it a while, and lets go as the
# main thread ends.
EXIT_WHILE_SAVING = """
import subprocess, sys, threading, time
from test_model_file import big_model
from test_model_file_concurrent import HOLD_A_LOCK
path, start, ending, units = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
model = big_model(units, seed=1)
if start == "waiting":
    holder = subprocess.Popen([sys.executable, "-c", HOLD_A_LOCK, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    assert holder.stdout.readline() == b"locked\\n"
saving = threading.Event()

def save():
    saving.set()
    while True:
        model.save(path)

threading.Thread(target=save, daemon=True).start()
saving.wait()
if start == "waiting":
    time.sleep(0.3)
    holder.stdin.close()
if ending == "exit 3":
    sys.exit(3)
"""

RUNS = 8
# About 2 MB: a save is over, and the next one begins, while the main thread
# is still ending the program; a much larger model may still be saving when
# the program is gone.
UNITS = 700


def o_tmpfile_works(folder):
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except OSError:
        return False


@pytest.fixture(scope="module")
def exiting_model(tmp_path_factory):
    """The runs' model: its buffer and the file a save of it writes (read
    back by a decoder that is not the library's); and the old model's file,
    written by that decoder's encoder."""
    model = big_model(UNITS, seed=1)
    buffer = model.to_buffer()
    path = tmp_path_factory.mktemp("reference") / "model.fbz"
    model.save(str(path))
    new = path.read_bytes()
    assert saved_buffer(new) == buffer
    old = snappy_raw(big_model(2, seed=2).to_buffer())
    return buffer, new, old


@pytest.mark.parametrize("ending, status", [("return", 0), ("exit 3", 3)])
@pytest.mark.parametrize("start", ["new name", "in place", "waiting"],
                         ids=["to a new name", "in place", "waiting for another program's lock"])
def test_a_program_ending_while_a_thread_saves_ends_with_its_own_status(tmp_path, exiting_model, start, ending,
                                                                        status):
    """The saving thread is ended as it takes the interpreter lock back: the
    program still ends as its main thread says, several times over (each
    run in a fresh interpreter, all at once), and each file is as a save
    that did not finish leaves it: the old model or the new one whole at
    its name, with only a complete temporary left over where the file
    system has unnamed files; written in place, the old model or the start
    of the new file."""
    buffer, new, old = exiting_model
    folders = [tmp_path / str(run) for run in range(RUNS)]
    for folder in folders:
        folder.mkdir()
        (folder / "model.fbz").write_bytes(old)
        if start != "new name":
            os.link(folder / "model.fbz", folder / "second.fbz")
    runs = [subprocess.Popen([sys.executable, "-c", EXIT_WHILE_SAVING, str(folder / "model.fbz"), start, ending,
                              str(UNITS)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env())
            for folder in folders]
    ended = [(run.wait(timeout=300), run.stderr.read().decode(errors="replace")[-300:]) for run in runs]
    assert [code for code, _ in ended] == [status] * RUNS, ended
    unnamed = o_tmpfile_works(tmp_path)
    for folder in folders:
        names = sorted(os.listdir(folder))
        content = (folder / "model.fbz").read_bytes()
        if start == "new name":
            assert content == old or saved_buffer(content) == buffer, (folder, len(content))
            # A save killed between naming its complete temporary and the
            # rename leaves that whole; without unnamed files, a temporary
            # of any length.
            left = [name for name in names if name not in ("model.fbz", "second.fbz")]
            for name in left:
                assert re.fullmatch(r"\.fbz[0-9a-f]{24}\.tmp", name), names
                assert not unnamed or saved_buffer((folder / name).read_bytes()) == buffer, (folder, name)
        else:
            assert names == ["model.fbz", "second.fbz"] and os.path.samefile(folder / "model.fbz",
                                                                             folder / "second.fbz")
            assert content == old or new.startswith(content), (folder, len(content))


# A thread saves `path`, a file with a second name and so written in place,
# while the main thread makes a child process `way` ("os.fork", "fork system
# call", "multiprocessing pool", a fork-start pool of one worker that lives
# on) at `point`: "waiting for a lock" (the save has opened the file and
# waits for the classic record lock another process holds), or "writing"
# (the save's first write of 64 KiB or more is held back by a supervising
# process). The child then saves a model of its own, which waits its turn;
# the lock is let go, or the write let through. Once both saves have ended,
# the child saves again, then this process, then a process started afresh,
# one after the other, while the child lives on; a save refused stops the
# round.
# Prints whether the child's first save was still waiting a second after it
# began, how the two first saves ended and which model the file then held,
# the lines of /proc/locks naming the file's inode, and for each save of the
# round who saved, how that save ended and which model the file held after
# it.
FORK_DURING_AN_IN_PLACE_SAVE = """
import ctypes, fcntl, json, multiprocessing, os, platform, re, select, socket, struct, subprocess, sys, threading
import time
from syscall_filter import USER_NOTIF, install, let_go, listen, received_call, rules_program
from test_model_file import big_model, saved_buffer
from test_model_file_concurrent import HOLD_A_LOCK
path, way, point = sys.argv[1:4]
models = {"parent": big_model(100, seed=1), "child": big_model(10, seed=2), "child again": big_model(10, seed=3),
          "parent again": big_model(10, seed=4), "outside": big_model(10, seed=5)}
buffers = {model.to_buffer(): name for name, model in models.items()}
device, inode = os.stat(path).st_dev, os.stat(path).st_ino


def save_as(name):
    # What the save of the model `name` raised, None when it returned.
    try:
        models[name].save(path)
    except Exception as error:
        return "%s: %s" % (type(error).__name__, error)
    return None


def holds():
    try:
        return buffers.get(saved_buffer(open(path, "rb").read()), "another model")
    except Exception:
        return "no whole model"


def locks():
    # The lines of /proc/locks that name the file's inode.
    with open("/proc/locks") as listed:
        return [line.strip() for line in listed if re.search(r"\\b[0-9a-f]+:[0-9a-f]+:%d\\b" % inode, line)]


def fork_call():
    libc = ctypes.CDLL(None, use_errno=True)
    if platform.machine() == "x86_64":
        return libc.syscall(57)
    return libc.syscall(220, 17, 0, 0, 0, 0)  # aarch64: clone(SIGCHLD), the fork it has


class Forked:
    # A child made by `fork` that saves the model named on each line it
    # reads and answers with how the save ended.
    def __init__(self, fork):
        commands, self.commands = os.pipe()
        self.replies, replies = os.pipe()
        self.pid = fork()
        assert self.pid >= 0
        if self.pid == 0:
            os.close(self.commands)
            os.close(self.replies)
            with os.fdopen(commands) as reading, os.fdopen(replies, "w") as writing:
                for line in reading:
                    writing.write(json.dumps(save_as(line.strip())) + "\\n")
                    writing.flush()
            os._exit(0)
        os.close(commands)
        os.close(replies)
        self.reading = os.fdopen(self.replies)

    def start(self, name):
        os.write(self.commands, name.encode() + b"\\n")

    def done(self, seconds):
        return bool(select.select([self.reading], [], [], seconds)[0])

    def result(self):
        assert self.done(120)
        return json.loads(self.reading.readline())

    def close(self):
        os.close(self.commands)
        os.waitpid(self.pid, 0)


class Pooled:
    def __init__(self):
        self.pool = multiprocessing.get_context("fork").Pool(1)  # its worker forked here

    def start(self, name):
        self.pending = self.pool.apply_async(save_as, (name,))

    def done(self, seconds):
        self.pending.wait(seconds)
        return self.pending.ready()

    def result(self):
        return self.pending.get(120)

    def close(self):
        self.pool.terminate()
        self.pool.join()


if point == "writing":
    saver, supervisor = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    if os.fork() == 0:
        # Holds back the first write of 64 KiB or more until told to let it
        # through; lets every other go at once.
        saver.close()
        listener, poll = listen(supervisor)
        held = None
        while True:
            for fd, _ in poll.poll():
                if fd == listener:
                    call = received_call(listener)
                    if call is None:
                        continue
                    if held is None:
                        held = call
                        supervisor.send(b"held")
                    else:
                        let_go(listener, call)
                elif supervisor.recv(16):
                    let_go(listener, held)
                else:
                    os._exit(0)
    supervisor.close()
    listener = install(None, USER_NOTIF, rules_program([("write", 2, ("at least", 65536), USER_NOTIF)]))
    socket.send_fds(saver, [b"l"], [listener])
    os.close(listener)
else:
    holder = subprocess.Popen([sys.executable, "-c", HOLD_A_LOCK, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    assert holder.stdout.readline() == b"locked\\n"

first = {}
thread = threading.Thread(target=lambda: first.setdefault("parent", save_as("parent")))
thread.start()
if point == "writing":
    saver.settimeout(120)
    assert saver.recv(16) == b"held"
else:
    # Once the save has opened the file it waits for the lock; a moment
    # later it is well into that wait.
    def opened():
        for fd in os.listdir("/proc/self/fd"):
            try:
                found = os.stat("/proc/self/fd/" + fd)
            except OSError:
                continue
            if (found.st_dev, found.st_ino) == (device, inode):
                return True
        return False
    end = time.monotonic() + 120
    while not opened() and time.monotonic() < end:
        time.sleep(0.001)
    time.sleep(0.2)
child = Pooled() if way == "multiprocessing pool" else Forked(os.fork if way == "os.fork" else fork_call)
child.start("child")
waited = not child.done(1.0)
if point == "writing":
    saver.send(b"go")
else:
    holder.stdin.write(b"\\n")  # the children have its input too: no end of it yet
    holder.stdin.flush()
    assert holder.wait(timeout=60) == 0
thread.join(120)
first.setdefault("parent", "still saving")
first["child"] = child.result()
first["holds"] = holds()
left = locks()
rounds = []
for name in ("child again", "parent again", "outside"):
    if name == "child again":
        child.start(name)
        ended = child.result()
    elif name == "parent again":
        ended = save_as(name)
    else:
        outside = subprocess.run([sys.executable, "-c", "import json, sys; from test_model_file import big_model; "
                                  "big_model(10, seed=5).save(sys.argv[1]); print(json.dumps(None))", path],
                                 capture_output=True, text=True, timeout=120)
        ended = json.loads(outside.stdout) if outside.returncode == 0 else outside.stderr.strip()[-300:]
    rounds.append([name, ended, holds()])
    if ended is not None:
        break
child.close()
print(json.dumps([waited, first, left, rounds]))
"""


@pytest.mark.parametrize("point", ["waiting for a lock", "writing"])
@pytest.mark.parametrize("way", ["os.fork", "fork system call", "multiprocessing pool"])
def test_a_child_forked_during_an_in_place_save_keeps_none_of_its_lock(tmp_path, way, point):
    """A process forked while another thread of its parent saves a file in
    place has a copy of the save's descriptor. Its own save beside the
    parent's takes its turn; once the parent's save has returned, no lock of
    it is left on the file, and the child, the parent and a process started
    afresh each save the file at once, each leaving its model whole, while
    the child lives on."""
    if point == "writing" and syscall_filter.architecture() is None:
        pytest.skip("no filter written for this architecture")
    if way == "fork system call" and platform.machine() not in ("x86_64", "aarch64"):
        pytest.skip("no fork call written for this architecture")
    path = tmp_path / "model.fbz"
    path.write_bytes(snappy_raw(big_model(2, seed=6).to_buffer()))
    os.link(path, tmp_path / "second.fbz")
    outcome = waited, first, left, rounds = run_child(FORK_DURING_AN_IN_PLACE_SAVE, path, way, point)
    # The child's save waits for the lock the parent's save holds (or, with
    # it, for the other program's); written after the parent's, it is the
    # one the file holds, unless it went first while both were waiting.
    assert waited and first["parent"] is None and first["child"] is None, outcome
    assert first["holds"] in (("child",) if point == "writing" else ("child", "parent")), outcome
    assert left == [], outcome
    assert rounds == [["child again", None, "child again"], ["parent again", None, "parent again"],
                      ["outside", None, "outside"]], outcome
    assert os.path.samefile(path, tmp_path / "second.fbz")
