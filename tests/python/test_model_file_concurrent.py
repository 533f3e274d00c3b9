"""Saves of one model file by several processes or threads at once: each
replaces the file whole, none writes into a file another save put in place,
a failed save takes no one else's file with it, and saves written in place
take turns."""
import errno
import fcntl
import json
import os
import subprocess
import sys
import threading
import time

import pytest

from lumeq.core import Model
import syscall_filter
from test_model_file import big_model, child_env, run_child, saved_buffer

# Saves one model over `path` in a child process while another process (the
# supervisor) renames its own complete model over the same path just before
# the k-th call of the save that names a file (opens, access checks, links,
# renames, removals), for k = 1, 2, ... until a save makes fewer calls; with
# k = 0, before every such call. Before each save (`start`) the file is not
# there, or there alone, or with a second name (so written in place), or
# there and saved through a link to it; with `failing` the save's writes
# fail past 16 bytes.
# Prints, for each k: whether the supervisor renamed, whether every file it
# renamed still holds its model, what the save raised, what the path holds
# and what the folder holds.
SAVE_BESIDE_A_RENAME = """
import fcntl, json, os, resource, select, signal, socket, struct, sys
folder, start, failing = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
from model_builders import dense_model
from syscall_filter import USER_NOTIF, install, let_go, listen, received_call
path = os.path.join(folder, "model.fbz")

def file_bytes(model):
    model.save(path)
    with open(path, "rb") as file:
        content = file.read()
    os.unlink(path)
    return content

ours = dense_model(4)
files = {name: file_bytes(model) for name, model in [("old", dense_model(2)), ("ours", ours),
                                                    ("theirs", dense_model(6))]}
contents, theirs_bytes = {content: name for name, content in files.items()}, files["theirs"]
calls = ["open", "openat", "openat2", "faccessat", "faccessat2", "readlinkat", "linkat", "unlinkat", "renameat",
         "renameat2"]
saver, supervisor = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)

def put_theirs():
    # Another save's complete model, renamed over the path; kept open to see
    # whether anyone writes into it afterwards.
    fd = os.open(os.path.join(folder, ".theirs"), os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, theirs_bytes)
    os.rename(os.path.join(folder, ".theirs"), path)
    return fd

def supervise():
    listener, poll = listen(supervisor)
    armed, count, kept = None, 0, []
    while True:
        for fd, _ in poll.poll():
            if fd == listener:
                call = received_call(listener)
                if call is None:
                    continue
                if armed is not None:
                    count += 1
                    if armed in (0, count):
                        kept.append(put_theirs())
                let_go(listener, call)
                continue
            message = supervisor.recv(64)
            if not message:
                os._exit(0)
            if message != b"done":
                armed, count, kept = int(message), 0, []
                continue
            intact = all(os.pread(each, len(theirs_bytes) + 1, 0) == theirs_bytes for each in kept)
            for each in kept:
                os.close(each)
            supervisor.send(json.dumps([len(kept), intact]).encode())
            armed = None

if os.fork() == 0:
    saver.close()
    supervise()
supervisor.close()
socket.send_fds(saver, [b"l"], [install(calls, USER_NOTIF)])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
results = []
for k in [0] + list(range(1, 200)):
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    if start != "new file":
        with open(path, "wb") as file:
            file.write(files["old"])
    if start == "over a file with a second name":
        os.link(path, os.path.join(folder, "second.fbz"))
    if start == "through a link":
        os.symlink("model.fbz", os.path.join(folder, "link.fbz"))
    saver.send(str(k).encode())
    if failing:
        resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.RLIM_INFINITY))
    try:
        ours.save(os.path.join(folder, "link.fbz") if start == "through a link" else path)
        raised = None
    except (RuntimeError, ValueError) as error:
        raised = str(error)
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    saver.send(b"done")
    renamed, intact = json.loads(saver.recv(4096))
    try:
        with open(path, "rb") as file:
            content = file.read()
        holds = contents.get(content, "%d other bytes" % len(content))
    except FileNotFoundError:
        holds = None
    results.append([k, renamed, intact, raised, holds, sorted(os.listdir(folder))])
    if k and not renamed:
        break
print(json.dumps(results))
"""


@pytest.mark.parametrize("start, listed", [
    ("new file", ["model.fbz"]),
    ("over a file", ["model.fbz"]),
    ("over a file with a second name", ["model.fbz", "second.fbz"]),
    ("through a link", ["link.fbz", "model.fbz"]),
])
@pytest.mark.parametrize("failing", [False, True], ids=["write succeeds", "write fails"])
def test_a_save_beside_another_save_that_renames_over_the_path(tmp_path, start, listed, failing):
    if syscall_filter.architecture() is None:
        pytest.skip("no filter written for this architecture")
    results = run_child(SAVE_BESIDE_A_RENAME, tmp_path, start, int(failing))
    unable = "Unable to write model file: " + str(tmp_path / ("link.fbz" if start == "through a link" else "model.fbz"))
    every, steps = results[0], results[1:-1]
    # A new file whose write fails makes the fewest calls: it looks, opens
    # the folder and makes its temporary, then stops.
    assert len(steps) >= (3 if start == "new file" and failing else 5) and results[-1][1] == 0, results
    for k, renamed, intact, raised, holds, left in steps:
        case = (k, raised, holds, left)
        # The other save's file is never written into nor removed, and nothing
        # else is left beside it.
        assert renamed == 1 and intact and left == listed, case
        if failing:
            assert raised == unable and holds == "theirs", case
        else:
            assert raised is None and holds in ("ours", "theirs"), case
    # Renamed under its feet at every step, a save gives up after a few tries
    # with nothing written.
    assert every[1] >= 2 and every[2:] == [True, unable, "theirs", listed], every


# Saves the model big_model(`units`) over `path` `count` times, once told to
# start.
REPEATED_SAVE = """
import sys
from test_model_file import big_model
path, units, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
model = big_model(units)
print("ready", flush=True)
sys.stdin.readline()
for _ in range(count):
    model.save(path)
"""


def test_processes_saving_one_path_beside_a_reader(tmp_path):
    """Three processes save models of about 1 MB, of different sizes, to one
    path while this one loads it: every load is one of the three whole. The
    savers name the file through a long chain of "." components, which makes
    each step of a save that follows the path last longer, the time between
    those steps with it."""
    path = tmp_path / "model.fbz"
    stretched = str(tmp_path) + "/." * ((4000 - len(str(path))) // 2) + "/model.fbz"
    sizes = (300, 340, 380)
    buffers = {big_model(units).to_buffer() for units in sizes}
    big_model(sizes[0]).save(str(path))
    savers = [subprocess.Popen([sys.executable, "-c", REPEATED_SAVE, stretched, str(units), "100"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=child_env()) for units in sizes]
    assert [saver.stdout.readline() for saver in savers] == [b"ready\n"] * 3
    for saver in savers:  # all at once
        saver.stdin.close()
    reads, wrong, hung = 0, [], time.monotonic() + 600
    while any(saver.poll() is None for saver in savers) and time.monotonic() < hung:
        reads += 1
        try:
            buffer = Model(str(path)).to_buffer()
        except (RuntimeError, ValueError) as error:
            wrong.append(str(error))
            continue
        if buffer not in buffers:
            wrong.append("a model of %d bytes" % len(buffer))
    assert [saver.wait(timeout=600) for saver in savers] == [0, 0, 0]
    assert not wrong, "%d of %d loads: %s" % (len(wrong), reads, wrong[:5])
    assert os.listdir(tmp_path) == ["model.fbz"] and Model(str(path)).to_buffer() in buffers


# For each line read, saves the model big_model(`units`) over `path` again
# and again for `seconds`, then says so.
SAVE_IN_ROUNDS = """
import sys, time
from test_model_file import big_model
path, units, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
model = big_model(units)
print("ready", flush=True)
for _ in sys.stdin:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        model.save(path)
    print("saved", flush=True)
"""


def test_processes_saving_a_file_written_in_place(tmp_path):
    """A file with a second name is written in place. Four processes save
    models of 9 KB to 4.6 MB to it at once, round after round: their saves
    take turns, so that after each round the file holds one of their models
    whole (its Snappy block read by a decoder that is not the library's)."""
    path = tmp_path / "model.fbz"
    sizes = (2, 100, 700, 1500)
    buffers = {big_model(units).to_buffer() for units in sizes}
    big_model(sizes[0]).save(str(path))
    os.link(path, tmp_path / "second.fbz")
    savers = [subprocess.Popen([sys.executable, "-c", SAVE_IN_ROUNDS, str(path), str(units), "0.4"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=child_env()) for units in sizes]
    assert [saver.stdout.readline() for saver in savers] == [b"ready\n"] * 4
    broken = []
    for round in range(30):
        for saver in savers:  # all at once
            saver.stdin.write(b"\n")
            saver.stdin.flush()
        assert [saver.stdout.readline() for saver in savers] == [b"saved\n"] * 4
        content = path.read_bytes()
        try:
            whole = saved_buffer(content) in buffers
        except Exception:  # not even a Snappy block
            whole = False
        if not whole:
            broken.append("round %d: %d bytes" % (round, len(content)))
    for saver in savers:
        saver.stdin.close()
    assert [saver.wait(timeout=600) for saver in savers] == [0] * 4
    assert not broken, broken
    assert os.path.samefile(path, tmp_path / "second.fbz")  # both names kept


# Holds a classic record lock on the whole of `path` until told to let go,
# or for the seconds given.
HOLD_A_LOCK = """
import fcntl, sys, time
with open(sys.argv[1], "r+b") as file:
    fcntl.lockf(file, fcntl.LOCK_EX)
    print("locked", flush=True)
    time.sleep(float(sys.argv[2])) if len(sys.argv) > 2 else sys.stdin.readline()
"""


def test_a_save_written_in_place_waits_for_a_lock_a_while(tmp_path):
    """Another program that keeps the file locked makes the save give up
    after a while, with nothing written; once it lets go, the save goes
    through."""
    path = tmp_path / "model.fbz"
    old = b"old model file\n" * 100
    path.write_bytes(old)
    os.link(path, tmp_path / "second.fbz")
    holder = subprocess.Popen([sys.executable, "-c", HOLD_A_LOCK, str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    assert holder.stdout.readline() == b"locked\n"
    model = big_model(10)
    try:
        with pytest.raises(RuntimeError) as refused:
            model.save(str(path))
    finally:
        holder.stdin.close()
        holder.wait(timeout=600)
    assert str(refused.value) == "Unable to write model file: %s (locked by another process)" % path
    assert path.read_bytes() == old
    model.save(str(path))
    assert saved_buffer(path.read_bytes()) == model.to_buffer()


# With every write of 64 KiB or more held back 30 ms by a supervising
# process (so that one save's truncation can fall between another's
# truncation and write), and with `locks` "refused", the open file
# description locks answered EINVAL as by a file system without them: holds
# a classic record lock on `path`, a file with a second name, and saves a
# model to it; then lets three threads save models of 9 KB to 2.2 MB to it at
# once, in rounds, the lock taken again before each. Prints what the first
# save left, the errors raised, the rounds after which the file held no
# whole model, and whether both names still name it, after what a query of
# such locks was answered.
SAVES_UNDER_ITS_OWN_LOCK = """
import ctypes, errno, fcntl, json, os, select, socket, struct, sys, threading, time
import cramjam
from syscall_filter import USER_NOTIF, install, let_go, listen, received_call, rules_program
from test_model_file import big_model
path, second, locks = sys.argv[1:4]
# Largest first: a smaller model written last over a larger one leaves the
# larger one's tail behind it.
models = [big_model(units) for units in (700, 100, 2)]
buffers = [model.to_buffer() for model in models]

def holds():
    try:
        return buffers.index(bytes(cramjam.snappy.decompress_raw(open(path, "rb").read())))
    except Exception:
        return None

saver, supervisor = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
if os.fork() == 0:
    saver.close()
    listener, poll = listen(supervisor)
    while True:
        for fd, _ in poll.poll():
            if fd == supervisor.fileno():
                os._exit(0)  # the savers are done
            call = received_call(listener)
            if call is not None:
                time.sleep(0.03)
                let_go(listener, call)
supervisor.close()
rules = [("write", 2, ("at least", 65536), USER_NOTIF)]
if locks == "refused":
    rules += [("fcntl", 1, ("equals", command), 0x00050000 | errno.EINVAL) for command in (36, 37)]
socket.send_fds(saver, [b"l"], [install(None, USER_NOTIF, rules_program(rules))])
held = open(path, "r+b")
query = ctypes.create_string_buffer(64)  # a struct flock asking about a read lock
answered = 0 if ctypes.CDLL(None, use_errno=True).fcntl(held.fileno(), 36, query) == 0 else ctypes.get_errno()
fcntl.lockf(held, fcntl.LOCK_EX)
try:
    models[1].save(path)
    alone = holds()
except RuntimeError as error:
    alone = str(error)
errors, broken = [], []

def save(model):
    try:
        model.save(path)
    except Exception as error:
        errors.append(str(error))

for round in range(12):
    # Any close of a descriptor of the file lets a process's record locks on
    # it go, a save's own among them: taken again.
    fcntl.lockf(held, fcntl.LOCK_EX)
    threads = [threading.Thread(target=save, args=(model,)) for model in models]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if holds() is None:
        broken.append(round)
saver.close()
print(json.dumps([answered, alone, errors, broken, os.path.samefile(path, second)]))
"""


@pytest.mark.parametrize("locks", ["taken", "refused"], ids=["file locks", "no file locks"])
def test_saves_under_a_lock_of_their_own_process(tmp_path, locks):
    """A process that keeps its own readers out of a file written in place
    with a classic record lock saves it at once, as open(path, "wb") writes
    under such a lock; its threads saving it together still take turns, also
    on a file system without open file description locks."""
    if syscall_filter.architecture() is None:
        pytest.skip("no filter written for this architecture")
    path = tmp_path / "model.fbz"
    path.write_bytes(b"old model file\n" * 100)
    os.link(path, tmp_path / "second.fbz")
    answered = errno.EINVAL if locks == "refused" else 0
    assert run_child(SAVES_UNDER_ITS_OWN_LOCK, path, tmp_path / "second.fbz", locks) == [answered, 1, [], [], True]


def test_a_save_waiting_for_a_lock_lets_other_threads_run(tmp_path):
    """While a save waits for another program to let go of its lock, the
    saving process's other Python threads run; once let go, it writes."""
    path = tmp_path / "model.fbz"
    path.write_bytes(b"old model file\n" * 100)
    os.link(path, tmp_path / "second.fbz")
    holder = subprocess.Popen([sys.executable, "-c", HOLD_A_LOCK, str(path), "2"], stdout=subprocess.PIPE)
    assert holder.stdout.readline() == b"locked\n"
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    model = big_model(10)
    try:
        started = time.monotonic()
        model.save(str(path))
        ended = time.monotonic()
    finally:
        stop.set()
        ticker.join()
    assert holder.wait(timeout=600) == 0
    assert saved_buffer(path.read_bytes()) == model.to_buffer()
    # The save waited for most of the two seconds, and the ticker ticked
    # every 10 ms meanwhile, a hundred times or more where the machine lets
    # it: a tenth of that is the floor.
    assert ended - started > 0.5
    assert sum(started < tick < ended for tick in ticks) >= (ended - started) / 0.01 / 10


# Saves the model big_model(`units`) to `path` for `seconds` once told to
# start; prints how the saves ended.
SAVE_FOR_A_WHILE = """
import json, sys, time
from test_model_file import big_model, save_outcome
path, units, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
model = big_model(units)
print("ready", flush=True)
sys.stdin.readline()
ended, end = {}, time.monotonic() + seconds
while time.monotonic() < end:
    outcome = save_outcome(model, path)
    ended[outcome] = ended.get(outcome, 0) + 1
print(json.dumps(ended), flush=True)
"""

# Removes `path` every half millisecond for `seconds` once told to start;
# prints how many times it removed it.
REMOVE_FOR_A_WHILE = """
import os, sys, time
path, seconds = sys.argv[1], float(sys.argv[2])
print("ready", flush=True)
sys.stdin.readline()
removed, end = 0, time.monotonic() + seconds
while time.monotonic() < end:
    try:
        os.unlink(path)
        removed += 1
    except FileNotFoundError:
        pass
    time.sleep(0.0005)
print(removed, flush=True)
"""


def test_saves_beside_a_program_that_removes_the_name(tmp_path):
    """A name removed at any point of a save is a path that changed: the save
    looks again and gives the name a whole model. No save is refused as
    unopenable, a reader never finds an empty or partial file at the name,
    and nothing but the model is left."""
    path = tmp_path / "model.fbz"
    sizes = (2, 10, 20, 40)
    buffers = {big_model(units).to_buffer() for units in sizes}
    children = [subprocess.Popen([sys.executable, "-c", SAVE_FOR_A_WHILE, str(path), str(units), "10"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=child_env()) for units in sizes]
    children.append(subprocess.Popen([sys.executable, "-c", REMOVE_FOR_A_WHILE, str(path), "10"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE))
    assert [child.stdout.readline() for child in children] == [b"ready\n"] * 5
    for child in children:  # all at once
        child.stdin.close()
    reads, met = 0, {}
    while any(child.poll() is None for child in children):
        try:
            content = path.read_bytes()
        except FileNotFoundError:
            continue
        reads += 1
        try:
            found = "a model" if saved_buffer(content) in buffers else "another model"
        except Exception:
            found = "%s bytes that are no model" % ("no" if not content else "some")
        met[found] = met.get(found, 0) + 1
    outputs = [child.stdout.read() for child in children]
    assert [child.returncode for child in children] == [0] * 5
    ended = [json.loads(output) for output in outputs[:4]]
    assert int(outputs[4]) > 0 and reads > 0
    assert all(set(each) <= {"saved", "RuntimeError: Unable to write model file: %s" % path} for each in ended), ended
    assert set(met) == {"a model"}, met
    assert os.listdir(tmp_path) in ([], ["model.fbz"])
