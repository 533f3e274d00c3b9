"""Model files saved where the kernel's open would write them: through links
only where it follows them, into files reached through a descriptor, under
filters of newer system calls, and in append-only folders."""
import contextlib
import errno
import json
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import pytest

from model_builders import dense_model
import syscall_filter
from test_model_file import big_model, child_env, run_child, saved_buffer

OLD = b"old model file, kept whole\n" * 40


def files_in(folder):
    return sorted(os.listdir(folder))


@pytest.fixture
def short_folder():
    """A folder of a short path: the text of a descriptor's link to a file in
    it is no longer than the size its link reports (64)."""
    folder = tempfile.mkdtemp(prefix="lq")
    yield pathlib.Path(folder)
    shutil.rmtree(folder)


@pytest.mark.parametrize("kind", ["memfd", "deleted file", "unnamed file", "named file"])
def test_save_through_a_descriptor_writes_the_file_it_holds(short_folder, kind):
    tmp_path = short_folder
    (tmp_path / "keep").write_bytes(b"")
    if kind == "memfd":
        fd = os.memfd_create("lumeq-model")
    elif kind == "unnamed file":
        try:
            fd = os.open(tmp_path, os.O_TMPFILE | os.O_RDWR, 0o600)
        except OSError:
            pytest.skip("the file system has no unnamed files")
    else:
        fd = os.open(tmp_path / "model.fbz", os.O_CREAT | os.O_RDWR, 0o600)
        if kind == "deleted file":
            os.unlink(tmp_path / "model.fbz")
    stray = "/memfd:lumeq-model (deleted)"
    try:
        os.write(fd, OLD)
        model = dense_model()
        model.save(f"/proc/self/fd/{fd}")
        written = os.pread(fd, len(OLD) * 2, 0)
    finally:
        os.close(fd)
        if os.path.lexists(stray):  # what a save that replaced the link's text left
            os.unlink(stray)
            pytest.fail("a file named after the descriptor's link was created")
    assert saved_buffer(written) == model.to_buffer()  # truncated, then written whole
    assert files_in(tmp_path) == (["keep", "model.fbz"] if kind == "named file" else ["keep"])


# Saves a model to /dev/stdout, and through the descriptor link of stdout.
SAVE_TO_STDOUT = """
import sys
from model_builders import dense_model
dense_model().save(sys.argv[1])
"""


@pytest.mark.parametrize("path", ["/dev/stdout", "/proc/self/fd/1"])
def test_save_into_a_pipe(path):
    result = subprocess.run([sys.executable, "-c", SAVE_TO_STDOUT, path], capture_output=True, env=child_env(),
                            timeout=600)
    assert result.returncode == 0, result.stderr.decode()
    assert saved_buffer(result.stdout) == dense_model().to_buffer()


# Saves through links the kernel refuses to follow: links on a file system
# mounted nosymfollow, or links of another user in a sticky world-writable
# folder when fs.protected_symlinks is set. One link names an existing file
# outside, one a file not there yet. Prints, for each, what the save raised
# and whether open(link, "wb") was refused too; then the outside folder.
REFUSED_LINKS = """
import json, os, subprocess, sys
folder, case = sys.argv[1:3]
from model_builders import dense_model
links, outside = os.path.join(folder, "links"), os.path.join(folder, "outside")
os.mkdir(links)
os.mkdir(outside)
if case == "nosymfollow":
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "nosymfollow", "lumeq", links], capture_output=True).returncode:
        sys.exit(77)
else:
    os.chmod(links, 0o1777)
with open(os.path.join(outside, "model.fbz"), "wb") as file:
    file.write(bytes.fromhex(sys.argv[3]))
results = []
for name in ("model.fbz", "new.fbz"):
    link = os.path.join(links, name)
    os.symlink(os.path.join(outside, name), link)
    if case == "protected_symlinks":
        os.lchown(link, 65534, 65534)
    try:
        open(link, "wb").close()
        opened = True
    except OSError:
        opened = False
    try:
        dense_model().save(link)
        raised = None
    except ValueError as error:
        raised = str(error)
    results.append([raised, opened])
print(json.dumps([results, sorted(os.listdir(outside)), open(os.path.join(outside, "model.fbz"), "rb").read().hex()]))
"""


@pytest.mark.parametrize("case", ["nosymfollow", "protected_symlinks"])
def test_save_refuses_links_the_kernel_does_not_follow(tmp_path, case):
    if case == "protected_symlinks":
        with open("/proc/sys/fs/protected_symlinks") as setting:
            if setting.read().strip() != "1" or os.geteuid() != 0:
                pytest.skip("links of other users in sticky folders are followed here (fs.protected_symlinks)")
    results, outside, kept = run_child(REFUSED_LINKS, tmp_path, case, OLD.hex(), namespace=case == "nosymfollow")
    for name, (raised, opened) in zip(("model.fbz", "new.fbz"), results):
        assert not opened
        assert raised == "Unable to open file for saving model: " + str(tmp_path / "links" / name)
    assert outside == ["model.fbz"] and bytes.fromhex(kept) == OLD


# Another user plants a link to nothing at the name, in a sticky
# world-writable folder, and removes it again, in a loop, while this process,
# root, saves there `saves` times, removing each file it saved: the kernel
# follows none of those links, on a file system mounted nosymfollow or with
# fs.protected_symlinks set, so the root-only folder they name never gets a
# file. A save that fails beside a concurrent one leaves nothing either.
# Prints how the saves ended and what that folder holds.
PLANTED_LINKS = """
import json, os, signal, subprocess, sys
folder, case, saves = sys.argv[1], sys.argv[2], int(sys.argv[3])
from model_builders import dense_model
sticky, private = os.path.join(folder, "sticky"), os.path.join(folder, "private")
os.mkdir(sticky)
os.mkdir(private, 0o700)
if case == "nosymfollow":
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "nosymfollow", "lumeq", sticky], capture_output=True).returncode:
        sys.exit(77)
os.chmod(sticky, 0o1777)
# Every step of a save that walks the path takes longer through a long chain
# of "." components, and the time between steps with it.
path = sticky + "/." * ((3900 - len(sticky)) // 2) + "/model.fbz"
victim = os.path.join(private, "victim.fbz")
planter = os.fork()
if planter == 0:
    os.setgid(65534)
    os.setuid(65534)
    while True:
        try:
            os.symlink(victim, path)
            os.unlink(path)
        except OSError:
            pass
model, ended = dense_model(), {}
for _ in range(saves):
    try:
        model.save(path)
        outcome = "saved"
    except (RuntimeError, ValueError) as error:
        outcome = str(error).split(":")[0]
    ended[outcome] = ended.get(outcome, 0) + 1
    if not os.path.islink(path):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
os.kill(planter, signal.SIGKILL)
os.waitpid(planter, 0)
print(json.dumps([ended, os.listdir(private)]))
"""


@pytest.mark.parametrize("case", ["nosymfollow", "protected_symlinks"])
def test_links_another_user_plants_while_saving(short_folder, case):
    if os.geteuid() != 0:
        pytest.skip("the test runs as root, its link planter as another user")
    if case == "protected_symlinks":
        with open("/proc/sys/fs/protected_symlinks") as setting:
            if setting.read().strip() != "1":
                pytest.skip("links of other users in sticky folders are followed here (fs.protected_symlinks)")
    short_folder.chmod(0o755)  # the planter walks into the sticky folder
    command = [sys.executable, "-c", PLANTED_LINKS, str(short_folder), case, "5000"]
    if case == "nosymfollow":
        if shutil.which("unshare") is None:
            pytest.skip("no mount namespace can be made here")
        command = ["unshare", "--mount", "--propagation", "private"] + command
    result = subprocess.run(command, capture_output=True, text=True, env=child_env(), timeout=600)
    if result.returncode == 77 or (result.returncode and "unshare" in result.stderr):
        pytest.skip("the test may not make a mount namespace or mount a file system here")
    assert result.returncode == 0, result.stderr
    ended, private = json.loads(result.stdout)
    assert private == [], ended
    assert set(ended) <= {"saved", "Unable to open file for saving model", "Unable to write model file"}, ended


# The calls an older container runtime's filter does not know.
NEWER_CALLS = ["statx", "openat2", "faccessat2"]

# Installs a seccomp filter that answers the newer calls with the errno
# given, as container runtimes older than them do, then saves: a new file,
# over a file, through a link, over a read-only file, over an append-only
# file and into an append-only folder (the last ones as root only). Prints
# what the filter answered, what each save raised, and whether each file
# holds the model, the old bytes, or something else.
FILTERED_SAVE = """
import ctypes, errno, json, os, subprocess, sys
folder, names, error = sys.argv[1], json.loads(sys.argv[2]), getattr(errno, sys.argv[3])
import cramjam
from model_builders import dense_model
import syscall_filter
model = dense_model()
old = bytes.fromhex(sys.argv[4])

def prepare(name, attribute=None, where=folder):
    path = os.path.join(where, name)
    with open(path, "wb") as file:
        file.write(old)
    if attribute:
        subprocess.run(["chattr", attribute, where if attribute == "+a" and where != folder else path], check=True)
    return path

root = os.geteuid() == 0 and subprocess.run(["chattr", "+a", folder], capture_output=True).returncode == 0
if root:
    subprocess.run(["chattr", "-a", folder], check=True)
os.mkdir(os.path.join(folder, "append-only"))
cases = {"new file": os.path.join(folder, "new.fbz"), "over a file": prepare("model.fbz")}
os.symlink("model.fbz", os.path.join(folder, "link.fbz"))
cases["through a link"] = os.path.join(folder, "link.fbz")
if root:
    cases["append-only file"] = prepare("append.fbz", "+a")
    cases["immutable file"] = prepare("immutable.fbz", "+i")
    cases["append-only folder"] = prepare("model.fbz", "+a", os.path.join(folder, "append-only"))

syscall_filter.install(names, syscall_filter.errno_action(error))
libc = ctypes.CDLL(None, use_errno=True)
answered = {}
for name in names:
    libc.syscall(syscall_filter.architecture()[2][name], -100, b"/", 0, 0, 0)
    answered[name] = ctypes.get_errno()

results = {}
for case, path in cases.items():
    try:
        model.save(path)
        raised = None
    except (ValueError, RuntimeError) as failure:
        raised = str(failure)
    content = open(path, "rb").read() if os.path.exists(path) else None
    holds = "old" if content == old else "model" if content and bytes(
        cramjam.snappy.decompress_raw(content)) == model.to_buffer() else repr(content)
    results[case] = [raised, holds]
for path in cases.values():
    subprocess.run(["chattr", "-ai", path], capture_output=True)
subprocess.run(["chattr", "-a", os.path.join(folder, "append-only")], capture_output=True)
print(json.dumps([answered, results, sorted(os.listdir(folder)), os.listdir(os.path.join(folder, "append-only"))]))
"""


@pytest.mark.parametrize("error", ["EPERM", "ENOSYS"])
def test_save_under_a_filter_of_newer_system_calls(tmp_path, error):
    if syscall_filter.architecture() is None:
        pytest.skip("no filter written for this architecture")
    answered, results, listed, append_only = run_child(FILTERED_SAVE, tmp_path, json.dumps(NEWER_CALLS), error,
                                                       OLD.hex())
    assert answered == {name: getattr(__import__("errno"), error) for name in NEWER_CALLS}
    refused = "Unable to open file for saving model: " + str(tmp_path)
    expected = {
        "new file": [None, "model"],
        "over a file": [None, "model"],
        "through a link": [None, "model"],
        "append-only file": [refused + "/append.fbz", "old"],
        "immutable file": [refused + "/immutable.fbz", "old"],
        "append-only folder": [None, "model"],
    }
    assert results == {case: expected[case] for case in results}
    assert listed == sorted(["new.fbz", "model.fbz", "link.fbz", "append-only"] +
                            (["append.fbz", "immutable.fbz"] if "append-only file" in results else []))
    assert append_only == (["model.fbz"] if "append-only folder" in results else [])


@contextlib.contextmanager
def append_only(folder):
    if os.geteuid() != 0 or shutil.which("chattr") is None or subprocess.run(
            ["chattr", "+a", str(folder)], capture_output=True).returncode != 0:
        pytest.skip("a folder cannot be made append-only here")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-a", str(folder)], check=True)


def test_save_in_an_append_only_folder(tmp_path):
    """Nothing can be removed from the folder: the file is written in place,
    and a new file created, with no temporary left."""
    folder = tmp_path / "append-only"
    folder.mkdir()
    (folder / "model.fbz").write_bytes(OLD)
    inode = (folder / "model.fbz").stat().st_ino
    with append_only(folder):
        for units, name in ((4, "model.fbz"), (6, "new.fbz"), (8, "new.fbz")):
            dense_model(units).save(str(folder / name))
            assert saved_buffer((folder / name).read_bytes()) == dense_model(units).to_buffer()
        listed = files_in(folder)
    assert listed == ["model.fbz", "new.fbz"] and (folder / "model.fbz").stat().st_ino == inode


# Saves a new file, directly and through a link to nothing, under a file size
# limit the model exceeds, with renames refused (ENOSYS) when asked; prints
# what each save raised, what the folder holds and the size of the link's
# target.
FAILED_NEW_SAVE = """
import errno, json, os, resource, signal, sys
from model_builders import dense_model
import syscall_filter
os.chdir(sys.argv[1])
os.symlink("target.fbz", "link.fbz")
if sys.argv[2] == "1":
    syscall_filter.install(["renameat", "renameat2"], syscall_filter.errno_action(errno.ENOSYS))
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (16, 16))
raised = []
for path in ("new.fbz", "link.fbz"):
    try:
        dense_model().save(path)
    except RuntimeError as error:
        raised.append(str(error))
print(json.dumps([raised, sorted(os.listdir(".")), os.path.getsize("target.fbz")]))
"""


@pytest.mark.parametrize("renames_refused", [False, True], ids=["renames allowed", "renames refused"])
def test_a_failed_save_of_a_new_file_leaves_no_file(tmp_path, renames_refused):
    """A new file is given its name only once complete; through a link to
    nothing, the file the kernel's open created, empty, stays, as it does
    after open(path, "wb")."""
    if renames_refused and syscall_filter.architecture() is None:
        pytest.skip("no filter written for this architecture")
    assert run_child(FAILED_NEW_SAVE, tmp_path, int(renames_refused)) == [
        ["Unable to write model file: new.fbz", "Unable to write model file: link.fbz"], ["link.fbz", "target.fbz"],
        0]


# Installs a filter that answers as a file system without the features named
# does: "links" (hard links refused, EPERM), "rename flags" (renames that
# refuse to replace, EINVAL), "unnamed files" (O_TMPFILE, EOPNOTSUPP) and
# "renames" (no renames at all, ENOSYS). Then saves a new name and over it,
# then a new name whose writes fail past 16 bytes, and in rounds lets four
# processes save models of their own to one new name at once. Prints what
# the filter answered, what the single saves raised and left, and the rounds
# that went wrong: the savers' exit codes, what the name held, what the
# folder held.
NO_FREE_NAMES = """
import ctypes, errno, json, os, resource, signal, sys
folder, refused, rounds = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3])
import cramjam
import syscall_filter
from test_model_file import big_model
unnamed = os.O_TMPFILE & ~os.O_DIRECTORY
rules = {
    "links": [("linkat", None, None, errno.EPERM), ("link", None, None, errno.EPERM)],
    "rename flags": [("renameat2", 4, ("any of", 0xFFFFFFFF), errno.EINVAL)],
    "unnamed files": [("openat", 2, ("any of", unnamed), errno.EOPNOTSUPP),
                      ("open", 1, ("any of", unnamed), errno.EOPNOTSUPP)],
    "renames": [("rename", None, None, errno.ENOSYS), ("renameat", None, None, errno.ENOSYS),
                ("renameat2", None, None, errno.ENOSYS)],
    "renames across": [("rename", None, None, errno.EXDEV), ("renameat", None, None, errno.EXDEV),
                       ("renameat2", None, None, errno.EXDEV)],
}
models = [big_model(units, seed=units) for units in (20, 40, 60, 80)]
buffers = [model.to_buffer() for model in models]
path = os.path.join(folder, "model.fbz")
probe = os.path.join(folder, "probe")
open(probe, "wb").close()
# Made before the filter, beside the folder saved to: a file with a second
# name and a link to nothing.
others = folder + ".others"
os.mkdir(others)
linked, dangling = os.path.join(others, "linked.fbz"), os.path.join(others, "link.fbz")
open(linked, "wb").close()
os.link(linked, os.path.join(others, "second.fbz"))
os.symlink("target.fbz", dangling)
syscall_filter.install(None, None, syscall_filter.rules_program(
    [(call, argument, condition, syscall_filter.errno_action(error)) for name in refused
     for call, argument, condition, error in rules[name]]))
libc = ctypes.CDLL(None, use_errno=True)

def answer(call):
    try:
        call()
        return 0
    except OSError as error:
        return error.errno

def renameat2(flags):
    if libc.renameat2(-100, probe.encode(), -100, (probe + "2").encode(), flags) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")
    os.rename(probe + "2", probe)

rename_back_and_forth = lambda: os.rename(probe, probe + "2") or os.rename(probe + "2", probe)
answered = {"links": answer(lambda: os.link(probe, probe + "2")),
            "rename flags": answer(lambda: renameat2(1)),
            "unnamed files": answer(lambda: os.close(os.open(folder, os.O_TMPFILE | os.O_WRONLY))),
            "renames": answer(rename_back_and_forth), "renames across": answer(rename_back_and_forth)}
for name in (probe, probe + "2"):
    if os.path.exists(name):
        os.unlink(name)

def holds(path=path):
    try:
        with open(path, "rb") as file:
            content = file.read()
    except FileNotFoundError:
        return None
    try:
        return buffers.index(bytes(cramjam.snappy.decompress_raw(content)))
    except Exception:
        return "%d other bytes" % len(content)

def save_alone(model, path=path):
    try:
        model.save(path)
        raised = None
    except (RuntimeError, ValueError) as error:
        raised = str(error)
    return [raised, holds(path), sorted(os.listdir(os.path.dirname(path)))]

single = [save_alone(model) for model in models[:2]]  # a new name, then over it
single.append(save_alone(models[2], linked) + [holds(os.path.join(others, "second.fbz"))])
single.append(save_alone(models[3], dangling) + [holds(os.path.join(others, "target.fbz"))])
os.unlink(path)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.RLIM_INFINITY))
single.append(save_alone(models[0]))  # a new name whose writes fail past 16 bytes
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
wrong = []
for round in range(rounds):
    if os.path.exists(path):
        os.unlink(path)
    start, go = os.pipe()
    savers = []
    for model in models:
        saver = os.fork()
        if saver == 0:
            os.close(go)
            os.read(start, 1)
            try:
                for _ in range(3):
                    model.save(path)
                os._exit(0)
            except BaseException as error:
                sys.stderr.write("%s\\n" % error)
                os._exit(1)
        savers.append(saver)
    os.close(start)
    os.close(go)  # every saver starts
    codes = [os.waitstatus_to_exitcode(os.waitpid(saver, 0)[1]) for saver in savers]
    state = [codes, holds(), sorted(os.listdir(folder))]
    if codes != [0] * 4 or not isinstance(state[1], int) or state[2] != ["model.fbz"]:
        wrong.append([round] + state)
print(json.dumps([{name: answered[name] for name in refused}, single, wrong]))
"""


@pytest.mark.parametrize("refused", [
    ["links"], ["rename flags"], ["unnamed files"], ["links", "rename flags", "unnamed files"],
    ["links", "rename flags", "unnamed files", "renames"], ["renames across"], ["links", "renames across"],
    ["links", "rename flags", "unnamed files", "renames across"]],
    ids=["no links", "no rename flags", "no unnamed files", "none of them", "no renames either",
         "renames answered EXDEV", "no links, renames answered EXDEV", "none of them, renames answered EXDEV"])
def test_a_new_name_where_no_complete_file_can_take_a_free_name(tmp_path, refused):
    """Where the file system can neither link a file nor rename one only onto
    a free name, a new name is still saved wherever open(path, "wb") could
    create it: the complete file is renamed to it, or, with no renames
    either, created there and written as that open would, and removed if
    writing fails. A rename refused in any way, EXDEV ("copy instead") among
    them, means no renames: a file over which it is refused is written in
    place. Processes saving one new name at once all succeed and leave one
    of their models whole."""
    if syscall_filter.architecture() is None:
        pytest.skip("no filter written for this architecture")
    answered, single, wrong = run_child(NO_FREE_NAMES, tmp_path, json.dumps(refused), 20)
    errors = {"links": errno.EPERM, "rename flags": errno.EINVAL, "unnamed files": errno.EOPNOTSUPP,
              "renames": errno.ENOSYS, "renames across": errno.EXDEV}
    assert answered == {name: errors[name] for name in refused}
    assert single == [[None, 0, ["model.fbz"]], [None, 1, ["model.fbz"]],
                      [None, 2, ["link.fbz", "linked.fbz", "second.fbz"], 2],
                      [None, 3, ["link.fbz", "linked.fbz", "second.fbz", "target.fbz"], 3],
                      ["Unable to write model file: %s" % (tmp_path / "model.fbz"), None, []]]
    assert wrong == []


# In a mount namespace of its own, mounts over `folder` a tmpfs with room for
# one file of the model's size but not two, then refuses hard links, rename
# flags, unnamed files and, answering `error`, every rename, and saves the
# model to a new name there. Prints what the save raised, whether the name
# holds the model and what the folder holds.
ROOM_FOR_ONE = """
import errno, json, os, subprocess, sys
folder, error = sys.argv[1], getattr(errno, sys.argv[2])
import cramjam
import syscall_filter
from test_model_file import big_model
model = big_model(50, seed=5)
path = os.path.join(folder, "model.fbz")
model.save(path)
size = os.path.getsize(path)
os.unlink(path)
room = (size * 3 // 2 + 4095) // 4096 * 4096
if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % room, "lumeq", folder],
                  capture_output=True).returncode != 0:
    sys.exit(77)
unnamed = os.O_TMPFILE & ~os.O_DIRECTORY
syscall_filter.install(None, None, syscall_filter.rules_program([
    (call, argument, condition, syscall_filter.errno_action(answer)) for call, argument, condition, answer in [
        ("linkat", None, None, errno.EPERM), ("link", None, None, errno.EPERM),
        ("openat", 2, ("any of", unnamed), errno.EOPNOTSUPP), ("open", 1, ("any of", unnamed), errno.EOPNOTSUPP),
        ("rename", None, None, error), ("renameat", None, None, error), ("renameat2", None, None, error)]]))
try:
    model.save(path)
    raised = None
except (RuntimeError, ValueError) as failure:
    raised = str(failure)
whole = os.path.exists(path) and bytes(cramjam.snappy.decompress_raw(open(path, "rb").read())) == model.to_buffer()
print(json.dumps([raised, whole, sorted(os.listdir(folder))]))
"""


@pytest.mark.parametrize("error", ["ENOSYS", "EXDEV"])
def test_a_new_name_with_no_renames_needs_room_for_the_model_once(tmp_path, error):
    """Where nothing can be renamed, the complete temporary goes before the
    file is created at the name: a model that fits once but not twice is
    saved, as open(path, "wb") and its writes would save it."""
    if syscall_filter.architecture() is None:
        pytest.skip("no filter written for this architecture")
    folder = tmp_path / "small"
    folder.mkdir()
    assert run_child(ROOM_FOR_ONE, folder, error, namespace=True) == [None, True, ["model.fbz"]]


# Saves over `path` (an old file with mode 0640 and the attribute user.note,
# with a second name `second` unless that is empty) under a filter answering
# the calls `rules` (name, argument index, condition, errno) as given.
# Prints what the save raised, whether the path holds the model, whether
# the file is still the old one (written in place), its attribute and mode,
# and what the folder holds.
REFUSED_STEP = """
import json, os, sys
import cramjam
import syscall_filter
from model_builders import dense_model
path, second, rules = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
with open(path, "wb") as file:
    file.write(b"old model file")
os.chmod(path, 0o640)
os.setxattr(path, "user.note", b"kept")
if second:
    os.link(path, second)
old = os.stat(path).st_ino
model = dense_model()
syscall_filter.install(None, None, syscall_filter.rules_program(
    [(name, index, condition and tuple(condition), syscall_filter.errno_action(error))
     for name, index, condition, error in rules]))
try:
    model.save(path)
    raised = None
except (RuntimeError, ValueError) as error:
    raised = str(error).split(":")[0]
content = open(path, "rb").read()
saved = content != b"old model file" and bytes(cramjam.snappy.decompress_raw(content)) == model.to_buffer()
print(json.dumps([raised, saved, os.stat(path).st_ino == old, os.getxattr(path, "user.note").decode(),
                  oct(os.stat(path).st_mode & 0o777), sorted(os.listdir(os.path.dirname(path)))]))
"""

F_SETFL, F_OFD_SETLK = 4, 37
IN_PLACE, REPLACED = [None, True, True], [None, True, False]
FAILED = ["Unable to write model file", False, True]


@pytest.mark.parametrize("second, rules, outcome", [
    # Another program holds no lock, the lock is refused all the same.
    (True, [("fcntl", 1, ("equals", F_OFD_SETLK), errno.EACCES)], IN_PLACE),
    # O_NONBLOCK, taken for a FIFO's sake, cannot be cleared.
    (True, [("fcntl", 1, ("equals", F_SETFL), errno.EINVAL)], IN_PLACE),
    # Answers that say "gone" of a file the path still reaches.
    (False, [("flistxattr", None, None, errno.ENOENT)], IN_PLACE),
    (False, [("fgetxattr", None, None, errno.ESTALE)], IN_PLACE),
    (False, [("statx", None, None, errno.ENOENT)], REPLACED),
    # A listed attribute that cannot be read is not copied empty.
    (False, [("fgetxattr", None, None, errno.EOPNOTSUPP)], IN_PLACE),
    # Attributes that cannot be read or given, whatever the answer (an
    # rclone mount answers EIO to every attribute call), stay on the inode.
    (False, [("fsetxattr", None, None, errno.EIO)], IN_PLACE),
    (False, [("fchmod", None, None, errno.ENOSPC)], IN_PLACE),
    (False, [("flistxattr", None, None, errno.EIO)], IN_PLACE),
    # The model's own bytes failing to reach the disk fail the save, and the
    # old file stays whole.
    (False, [("fsync", None, None, errno.EIO)], FAILED),
], ids=["lock refused", "blocking refused", "attribute list gone", "attribute stale", "status gone",
        "attribute unreadable", "attribute write fails", "mode change finds no room", "attribute list fails",
        "flush fails"])
def test_a_step_the_save_adds_refused(tmp_path, second, rules, outcome):
    """A step a save takes beyond open(path, "wb") and its writes that the
    system refuses, whatever it answers, makes the save fall back to
    writing the file in place, as that open would, keeping its attributes;
    only the model's own bytes failing to be written or flushed fail it,
    with the old file whole and nothing left beside it."""
    if syscall_filter.architecture() is None:
        pytest.skip("no filter written for this architecture")
    try:
        os.setxattr(tmp_path, "user.probe", b"")
    except OSError:
        pytest.skip("no user attributes on this file system")
    path = tmp_path / "model.fbz"
    names = ["model.fbz", "second.fbz"] if second else ["model.fbz"]
    assert run_child(REFUSED_STEP, path, tmp_path / "second.fbz" if second else "", json.dumps(rules)) == \
        outcome + ["kept", "0o640", names]


# Takes a write lease on the file `path`; when the kernel tells it that
# another open wants the file, prints "told" and, with "let go", gives the
# lease up. With "lock" it holds a lock on the whole file instead, with
# "read nothing" it opens the FIFO `path` for reading and reads nothing.
HOLDER = """
import fcntl, os, signal, sys, time
path, how = sys.argv[1], sys.argv[2]
fd = os.open(path, {"lock": os.O_RDWR, "read nothing": os.O_RDONLY | os.O_NONBLOCK}.get(how, os.O_RDONLY))

def told(*_):
    if how == "let go":
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    print("told", flush=True)

signal.signal(signal.SIGIO, told)
if how == "lock":
    fcntl.lockf(fd, fcntl.LOCK_EX)
elif how != "read nothing":
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
print("holding", flush=True)
time.sleep(600)
"""


@contextlib.contextmanager
def held(path, how):
    """Another program holding the file `path` as `how` (see HOLDER) while
    the block runs; yields its output."""
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path), how], stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"holding\n"
        yield holder.stdout
    finally:
        holder.kill()
        holder.wait()


def test_save_breaks_a_lease_as_an_open_does(tmp_path):
    """A file another program holds a lease on (as file servers do), which it
    gives up when the kernel tells it, is saved once the holder has let go,
    as open(path, "wb") saves it, rather than refused."""
    path = tmp_path / "model.fbz"
    path.write_bytes(OLD)
    with held(path, "let go") as told:
        model = dense_model()
        model.save(str(path))
        assert told.readline() == b"told\n"
    assert saved_buffer(path.read_bytes()) == model.to_buffer() and files_in(tmp_path) == ["model.fbz"]


# Saves a model of about 300 KB over `path` in the main thread, after
# printing "saving"; with "exit", a SIGTERM handler calls sys.exit(4); with
# "save", a SIGUSR1 handler prints "handler saving", saves another model to
# the same path and prints how that ended. Prints "saved" if the save
# returns.
SIGNALLED_SAVE = """
import signal, sys
from test_model_file import big_model, save_outcome
path, handler = sys.argv[1], sys.argv[2]
if handler == "exit":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(4))

def save_too(*_):
    print("handler saving", flush=True)
    print(save_outcome(big_model(20), path), flush=True)

if handler == "save":
    signal.signal(signal.SIGUSR1, save_too)
model = big_model(100)
print("saving", flush=True)
model.save(path)
print("saved", flush=True)
"""


@pytest.mark.parametrize("wait", ["lease", "lease on a file with two links", "lock", "pipe read by no one"])
@pytest.mark.parametrize("sent, status", [(signal.SIGINT, -signal.SIGINT), (signal.SIGTERM, 4)],
                         ids=["Ctrl-C", "SIGTERM handler exiting"])
def test_a_signal_stops_a_save_that_waits(tmp_path, wait, sent, status):
    """A save that waits for another program (a lease holder that does not
    give way, for up to fs.lease-break-time; a lock on a file written in
    place, for up to 10 s; a pipe's reader that reads nothing, for good)
    runs the program's signal handlers meanwhile, as open(path, "wb") and
    its writes do: Ctrl-C, or a handler calling sys.exit, stops it with its
    exception, the old file untouched and nothing left beside it. Held back
    until the wait ended, the signal came after the model was written, or
    after the save failed, or never."""
    path, second = tmp_path / "model.fbz", tmp_path / "second.fbz"
    names = ["model.fbz"]
    if wait == "pipe read by no one":
        os.mkfifo(path)
    else:
        path.write_bytes(OLD)
    if wait in ("lease on a file with two links", "lock"):
        os.link(path, second)  # written in place, under a lock
        names.append("second.fbz")
    how = {"lock": "lock", "pipe read by no one": "read nothing"}.get(wait, "keep")
    with held(path, how) as told:
        saver = subprocess.Popen([sys.executable, "-c", SIGNALLED_SAVE, str(path), "exit" if status == 4 else ""],
                                 stdout=subprocess.PIPE, env=child_env())
        try:
            assert saver.stdout.readline() == b"saving\n"
            if how == "keep":
                assert told.readline() == b"told\n"  # the save's open waits for the lease
            else:
                time.sleep(1)  # the save waits up to 10 s for the lock, or for good for the reader
            saver.send_signal(sent)
            printed, _ = saver.communicate(timeout=60)
        finally:
            saver.kill()
            saver.wait()
    assert (saver.returncode, printed) == (status, b"")
    assert (stat.S_ISFIFO(os.stat(path).st_mode) if how == "read nothing" else path.read_bytes() == OLD)
    assert files_in(tmp_path) == names


def test_a_signal_handler_that_saves_the_file_a_save_waits_for(tmp_path):
    """A signal handler that runs while a save waits for another program's
    lock on a file written in place, and saves the same file itself (a
    checkpoint on SIGUSR1), waits for that program only, as open(path, "wb")
    would not wait for the save it interrupted: once the program lets go,
    the handler's save and then the interrupted one go through, the latter
    last."""
    path = tmp_path / "model.fbz"
    path.write_bytes(OLD)
    os.link(path, tmp_path / "second.fbz")
    with held(path, "lock"):
        saver = subprocess.Popen([sys.executable, "-c", SIGNALLED_SAVE, str(path), "save"], stdout=subprocess.PIPE,
                                 env=child_env())
        try:
            assert saver.stdout.readline() == b"saving\n"
            time.sleep(1)  # the save waits up to 10 s for the lock
            saver.send_signal(signal.SIGUSR1)
            assert saver.stdout.readline() == b"handler saving\n"
            time.sleep(1)
        except BaseException:
            saver.kill()
            raise
    printed, _ = saver.communicate(timeout=600)
    assert (saver.returncode, printed) == (0, b"saved\nsaved\n")
    assert saved_buffer(path.read_bytes()) == big_model(100).to_buffer()


# Holds a write lease on `path` itself, which its SIGIO handler gives up,
# noting whether the path still held the old content then; saves over it.
OWN_LEASE = """
import fcntl, json, os, signal, sys
from model_builders import dense_model
path, old = sys.argv[1], open(sys.argv[1], "rb").read()
fd, untouched = os.open(path, os.O_RDONLY), []

def let_go(*_):
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    untouched.append(open(path, "rb").read() == old)

signal.signal(signal.SIGIO, let_go)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
dense_model().save(path)
print(json.dumps(untouched))
"""


def test_a_lease_the_saving_program_lets_go_is_no_reason_to_wait(tmp_path):
    """A program that holds a lease on its own model file and gives it up in
    its SIGIO handler is told by the save's open, and its handler runs while
    the save waits, before the file is written, as it does during open(path,
    "wb"), rather than once the kernel has broken the lease after
    fs.lease-break-time."""
    path = tmp_path / "model.fbz"
    path.write_bytes(OLD)
    assert run_child(OWN_LEASE, path) == [True]
    assert saved_buffer(path.read_bytes()) == dense_model().to_buffer() and files_in(tmp_path) == ["model.fbz"]


def test_save_over_a_bind_mounted_file_whose_source_went(tmp_path):
    """A file mounted over the name (a model file bind-mounted into a
    container) whose source was removed or replaced meanwhile reaches a file
    with no link left: no rename is under way, and it is written in place,
    as open(path, "wb") writes it, at once."""
    if os.geteuid() != 0:
        pytest.skip("bind mounts need root")
    source, target = tmp_path / "source.fbz", tmp_path / "target.fbz"
    model = dense_model()
    for how in ("removed", "replaced"):
        source.write_bytes(OLD)
        target.write_bytes(b"")
        if subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True).returncode != 0:
            pytest.skip("no bind mount can be made here")
        try:
            if how == "removed":
                source.unlink()
            else:
                (tmp_path / "new.fbz").write_bytes(b"other")
                os.rename(tmp_path / "new.fbz", source)
            assert os.stat(target).st_nlink == 0
            model.save(str(target))
            assert saved_buffer(target.read_bytes()) == model.to_buffer()
        finally:
            subprocess.run(["umount", str(target)], check=True)


def test_save_in_a_sticky_folder_meets_the_kernels_policy_on_files_there(short_folder):
    """In a sticky world-writable folder the kernel refuses an open that would
    create another user's file (fs.protected_regular): a save over such a
    file is refused as open(path, "wb") is, and one over this user's own file
    goes through."""
    if os.geteuid() != 0:
        pytest.skip("the test runs as root, the other file's owner being another user")
    with open("/proc/sys/fs/protected_regular") as setting:
        if setting.read().strip() == "0":
            pytest.skip("files of other users in sticky folders are opened here (fs.protected_regular)")
    folder = short_folder / "sticky"
    folder.mkdir()
    folder.chmod(0o1777)
    theirs, ours = folder / "theirs.fbz", folder / "ours.fbz"
    for path in (theirs, ours):
        path.write_bytes(OLD)
        path.chmod(0o666)
    os.chown(theirs, 65534, 65534)
    model = dense_model()
    with pytest.raises(PermissionError):
        open(theirs, "ab").close()
    with pytest.raises(ValueError) as refused:
        model.save(str(theirs))
    assert str(refused.value) == "Unable to open file for saving model: %s" % theirs
    model.save(str(ours))
    assert theirs.read_bytes() == OLD and saved_buffer(ours.read_bytes()) == model.to_buffer()
