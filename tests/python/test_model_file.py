"""Model files: one raw Snappy block of the model buffer; save, load and the
refusal of damaged files."""
import contextlib
import ctypes
import json
import os
import shutil
import stat
import struct
import random
import re
import select
import socket
import subprocess
import sys
import threading
import time

import cramjam
import numpy as np
import pytest

from lumeq import core
from lumeq.core import LayerType as T, Model
from model_builders import dense1d, dense_model, input_data, layer, learning_model, randomize, sequential
import syscall_filter

CORRUPTED = r"^Cannot uncompress corrupted serialization buffer$"


def snappy_raw(data):
    return bytes(cramjam.snappy.compress_raw(data))


def varint(n):
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


@pytest.fixture
def saved(tmp_path):
    model = learning_model()
    x = np.random.default_rng(1).integers(0, 2, (4, 1, 1, 64), dtype=np.uint8)
    model.fit(x, [0, 1, 1, 0])
    path = tmp_path / "model.fbz"
    model.save(str(path))
    return model, path


def test_save_then_load_round_trips(saved):
    model, path = saved
    assert bytes(cramjam.snappy.decompress_raw(path.read_bytes())) == model.to_buffer()
    loaded = Model(str(path))
    assert loaded.to_buffer() == model.to_buffer()
    assert loaded.learning.num_classes == 2 and loaded.device is None
    x = np.ones((2, 1, 1, 64), np.uint8)
    np.testing.assert_array_equal(loaded.forward(x), model.forward(x))
    # A file written by another Snappy writer loads the same way.
    path.write_bytes(snappy_raw(model.to_buffer()))
    assert Model(str(path)).to_buffer() == model.to_buffer()


def test_bytes_after_the_block_are_ignored(saved):
    model, path = saved
    path.write_bytes(path.read_bytes() + bytes(64))
    assert Model(str(path)).to_buffer() == model.to_buffer()


def test_save_replaces_a_file_only_once_written(saved, tmp_path):
    model, path = saved
    dense = dense_model()
    dense.save(str(path))
    assert Model(str(path)).to_buffer() == dense.to_buffer()
    assert sorted(os.listdir(tmp_path)) == ["model.fbz"]  # no temporary left behind


# Saves one model, then another over it in a child process whose save fails:
# under a file size limit, or in a fresh tmpfs of `inodes` inodes, mounted in
# a mount namespace of the child's own. Prints what the second save raised,
# whether the first model's file stayed whole, and what the folder holds.
FAILING_SAVE = """
import json, os, resource, signal, subprocess, sys
folder, name, size_limit, inodes = sys.argv[1:5]
if inodes and subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=" + inodes, "lumeq", folder],
                             capture_output=True).returncode != 0:
    sys.exit(77)
from model_builders import dense_model, learning_model
path = os.path.join(folder, name)
dense_model().save(path)
old = open(path, "rb").read()
if size_limit:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(size_limit),) * 2)
try:
    learning_model().save(path)
    raised = None
except RuntimeError as error:
    raised = str(error)
print(json.dumps([raised, open(path, "rb").read() == old, sorted(os.listdir(folder))]))
"""


def child_env():
    """The environment of a child process that imports the test modules."""
    paths = [os.path.dirname(os.path.abspath(__file__))] + os.environ.get("PYTHONPATH", "").split(os.pathsep)
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, paths)))


def run_child(script, *args, namespace=False):
    """What `script` printed as JSON, run in a child process with the test
    modules importable; in a user and mount namespace of its own with
    `namespace`, the test skipped when none can be made or the child exits
    77 (it could not mount what it needs)."""
    command = [sys.executable, "-c", script, *map(str, args)]
    if namespace:
        if shutil.which("unshare") is None:
            pytest.skip("no mount namespace can be made here")
        command = ["unshare", "--map-root-user", "--mount"] + command
    result = subprocess.run(command, capture_output=True, text=True, env=child_env(), timeout=600)
    if namespace and result.returncode != 0 and (result.returncode == 77 or "unshare" in result.stderr):
        pytest.skip("the namespace cannot mount what the test needs here")
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("name, size_limit, inodes", [
    ("model.fbz", "16", ""),            # a write that fails midway
    ("m" * 251 + ".fbz", "16", ""),     # a name at the file-name limit leaves no room for a suffix
    ("model.fbz", "", "2"),             # no free inode for a temporary: the folder and the file take both
], ids=["write fails", "name at the limit", "no free inode"])
def test_a_failed_save_leaves_the_old_file_whole(tmp_path, name, size_limit, inodes):
    folder = tmp_path / "models"
    folder.mkdir()
    raised, whole, listed = run_child(FAILING_SAVE, folder, name, size_limit, inodes, namespace=bool(inodes))
    assert raised == "Unable to write model file: " + str(folder / name)
    assert whole and listed == [name]  # no temporary left behind either


def test_save_errors(tmp_path):
    model = dense_model()
    missing = str(tmp_path / "missing" / "model.fbz")
    (tmp_path / "dir").mkdir()
    (tmp_path / "dir" / "keep").write_bytes(b"")
    os.mkfifo(tmp_path / "fifo")  # no reader: refused at once, not waited on
    for unopenable in (missing, str(tmp_path / "dir"), str(tmp_path / "fifo"), ""):
        with pytest.raises(ValueError, match="^Unable to open file for saving model: " + unopenable + "$"):
            model.save(unopenable)
    assert sorted(os.listdir(tmp_path)) == ["dir", "fifo"] and os.listdir(tmp_path / "dir") == ["keep"]
    with pytest.raises(RuntimeError, match="Cannot save an empty model."):
        Model().save(str(tmp_path / "empty.fbz"))


def saved_buffer(data):
    return bytes(cramjam.snappy.decompress_raw(data))


def save_outcome(model, path):
    """"saved", or the kind and text of the error the save of `model` to
    `path` raised."""
    try:
        model.save(str(path))
        return "saved"
    except (RuntimeError, ValueError) as error:
        return "%s: %s" % (type(error).__name__, error)


def test_save_writes_through_links(tmp_path):
    model = dense_model()
    (tmp_path / "models").mkdir()
    target = tmp_path / "models" / "real.fbz"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    os.symlink("models/real.fbz", tmp_path / "link.fbz")  # relative to the link's folder
    os.symlink("link.fbz", tmp_path / "link2.fbz")
    os.link(target, tmp_path / "hard.fbz")
    inode = target.stat().st_ino
    model.save(str(tmp_path / "link2.fbz"))
    assert os.readlink(tmp_path / "link2.fbz") == "link.fbz" and os.path.islink(tmp_path / "link.fbz")
    assert saved_buffer(target.read_bytes()) == model.to_buffer()
    # A second name of the file sees the new content: the file was written, not replaced.
    assert target.stat().st_ino == inode and (tmp_path / "hard.fbz").read_bytes() == target.read_bytes()
    assert target.stat().st_mode & 0o7777 == 0o640
    # A link to nothing yet: the file it names is created.
    os.symlink("models/new.fbz", tmp_path / "dangling.fbz")
    model.save(str(tmp_path / "dangling.fbz"))
    assert os.path.islink(tmp_path / "dangling.fbz")
    assert saved_buffer((tmp_path / "models" / "new.fbz").read_bytes()) == model.to_buffer()
    # A plain file alone is replaced whole, keeping its permission bits.
    os.unlink(tmp_path / "hard.fbz")
    os.chmod(target, 0o604)
    dense_model(units=4).save(str(target))
    assert target.stat().st_mode & 0o7777 == 0o604
    assert saved_buffer(target.read_bytes()) == dense_model(units=4).to_buffer()
    assert sorted(os.listdir(tmp_path / "models")) == ["new.fbz", "real.fbz"]


def test_save_into_a_fifo_and_a_device_node(tmp_path):
    model = dense_model()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # The file (well under a pipe's buffer) goes through whole before it is read.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    model.save(str(fifo))
    received = [os.read(reader, 1 << 20)]
    os.close(reader)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and saved_buffer(received[0]) == model.to_buffer()
    node = tmp_path / "null"
    try:
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("device nodes cannot be made here")
    model.save(str(node))
    assert stat.S_ISCHR(os.lstat(node).st_mode) and node.read_bytes() == b""


@contextlib.contextmanager
def read_only(path):
    """`path`, a file or a folder, made unwritable for this process: by its
    mode, and, since root writes whatever the mode says, by the immutable
    attribute, which binds root too."""
    mode = stat.S_IMODE(os.stat(path).st_mode)
    os.chmod(path, mode & ~0o222)
    try:
        if os.geteuid() == 0 and (shutil.which("chattr") is None or
                                  subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0):
            pytest.skip("a file cannot be made read-only for root here")
        try:
            yield
        finally:
            if os.geteuid() == 0:
                subprocess.run(["chattr", "-i", str(path)], check=True)
    finally:
        os.chmod(path, mode)


def test_save_refuses_a_file_it_may_not_write(saved, tmp_path):
    _, path = saved
    old = path.read_bytes()
    with read_only(path):
        with pytest.raises(ValueError, match="^Unable to open file for saving model: " + str(path) + "$"):
            dense_model().save(str(path))
        assert stat.S_IMODE(path.stat().st_mode) & 0o222 == 0
    assert path.read_bytes() == old and os.listdir(tmp_path) == ["model.fbz"]
    # A file that may only be appended to is refused as well.
    if os.geteuid() == 0 and subprocess.run(["chattr", "+a", str(path)], capture_output=True).returncode == 0:
        try:
            with pytest.raises(ValueError, match="^Unable to open file for saving model: "):
                dense_model().save(str(path))
        finally:
            subprocess.run(["chattr", "-a", str(path)], check=True)
        assert path.read_bytes() == old and os.listdir(tmp_path) == ["model.fbz"]


def test_save_keeps_what_a_replace_would_lose(tmp_path):
    model = dense_model()
    folder = tmp_path / "read-only"
    folder.mkdir()
    path = folder / "model.fbz"
    path.write_bytes(b"old")
    with read_only(folder):
        model.save(str(path))
    assert saved_buffer(path.read_bytes()) == model.to_buffer()
    assert os.listdir(folder) == ["model.fbz"]
    if os.geteuid() != 0:
        return
    # Root saving over another user's file leaves it that user's.
    os.chown(path, 65534, 65534)
    os.chmod(path, 0o4644)
    dense_model(units=4).save(str(path))
    info = path.stat()
    assert (info.st_uid, info.st_gid, info.st_mode & 0o7777) == (65534, 65534, 0o4644)
    assert saved_buffer(path.read_bytes()) == dense_model(units=4).to_buffer()


@pytest.mark.parametrize("content, error, message", [
    (b"", RuntimeError, r"^File is empty\.$"),
    (b"\xff\xff\xff\xff\xff\xff", ValueError, CORRUPTED),     # no valid length
    (varint(2 ** 32 - 1) + b"\x00", ValueError, CORRUPTED),  # 4 GiB announced in 6 bytes
    (varint(10) + b"\x0c" + b"abc", ValueError, CORRUPTED),  # a literal cut short
    (varint(5) + b"\x00a" + b"\x01\x05", ValueError, CORRUPTED),  # a copy from before the start
    (varint(0), ValueError, r"^Unable to parse model\.$"),
    (snappy_raw(b"\x00" * 40), ValueError, r"^Unable to parse model\.$"),
])
def test_damaged_files_are_refused(tmp_path, content, error, message):
    path = tmp_path / "bad.fbz"
    path.write_bytes(content)
    with pytest.raises(error, match=message):
        Model(str(path))


def test_truncated_and_uncompressed_files_are_refused(saved, tmp_path):
    model, path = saved
    data = path.read_bytes()
    for cut in (1, len(data) // 2, len(data) - 1):
        path.write_bytes(data[:cut])
        with pytest.raises(ValueError, match=CORRUPTED):
            Model(str(path))
    path.write_bytes(model.to_buffer())  # the buffer itself is not a model file
    with pytest.raises((ValueError, RuntimeError)):
        Model(str(path))


def test_loading_a_fifo_without_writer_does_not_wait(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    script = ("import sys; from lumeq.core import Model\n"
              "try:\n Model(sys.argv[1])\nexcept RuntimeError as error:\n print(error)")
    # Waiting on the FIFO would hold the interpreter lock for good: a child
    # keeps that from stopping this process.
    result = subprocess.run([sys.executable, "-c", script, str(fifo)], capture_output=True, text=True,
                            timeout=120, check=True)
    assert result.stdout.strip() == "File is empty."


def test_missing_file_directory_and_nul_in_path(saved, tmp_path):
    model, path = saved
    for missing in (tmp_path / "nothing.fbz", tmp_path, str(path) + "\0.other"):
        with pytest.raises(RuntimeError, match=r"^File not found\.$"):
            Model(str(missing))
    with pytest.raises(ValueError, match="^Unable to open file for saving model: "):
        model.save(str(path) + "\0.other")


def test_refusals_quoting_bytes_that_are_not_utf8_keep_their_type_and_text(tmp_path):
    """Bytes of a damaged file that the library quotes reach Python as
    replacement characters, in the library's own exception."""
    version = core.__version__.encode()
    zeros = "0" * (len(version) - 3)
    buffer = sequential(input_data(4, 4, 3, name="qq0"), dense1d("qq1", 10), layer(T.Dequantizer, "qq2")).to_buffer()
    assert buffer.count(version) == 1
    path = tmp_path / "quoted.fbz"
    for damaged, error, message in (
            (buffer.replace(version, b"9\xff." + zeros.encode()), RuntimeError,
             f"Cannot deserialize the model: A model created with Lumeq 9\ufffd.{zeros} is not supported by "
             f"Lumeq {core.__version__}."),
            (buffer.replace(b"qq1", b"\xfe\xffq").replace(b"qq2", b"\xfe\xffq"), ValueError,
             "Cannot have multiple layers with the same name: \ufffd\ufffdq.")):
        path.write_bytes(snappy_raw(damaged))
        with pytest.raises(error) as refused:
            Model(str(path))
        assert type(refused.value) is error and str(refused.value) == message


def big_model(units=700, seed=0):
    """A model whose file barely compresses: 3072 x `units` random weights."""
    model = sequential(input_data(32, 32, 3), dense1d("dense", units), layer(T.Dequantizer, "deq"))
    randomize(model, np.random.default_rng(seed))
    return model


def long_path(folder, name, length=4095):
    """A path of `length` characters, the most the system takes, ending in
    the short file name `name` in folders under `folder`."""
    left = length - len(str(folder)) - 1 - len(name)
    while left > 250:
        folder, left = folder / ("d" * 200), left - 201
    return folder / ("e" * (left - 1)) / name


@pytest.mark.parametrize("exists", [False, True], ids=["new file", "over a file"])
def test_save_near_the_path_length_limit(tmp_path, exists):
    path = long_path(tmp_path, "m.fbz")
    assert len(str(path)) == 4095
    os.makedirs(path.parent)
    if exists:
        path.write_bytes(b"old")
    model = dense_model(units=4)
    model.save(str(path))
    assert Model(str(path)).to_buffer() == model.to_buffer() and os.listdir(path.parent) == ["m.fbz"]


ACCESS, DEFAULT = "system.posix_acl_access", "system.posix_acl_default"


def acl(*entries):
    """A POSIX ACL as the system stores it: (tag, permission bits, id)
    entries, tags 1 owner, 2 a user, 4 the group, 0x10 the mask, 0x20 others."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, uid) for tag, perm, uid in entries)


NO_ID = 0xFFFFFFFF
READER_ACL = acl((1, 6, NO_ID), (2, 4, 65534), (4, 4, NO_ID), (0x10, 4, NO_ID), (0x20, 0, NO_ID))

# Saves over the file `name` in `folder` as the user `uid`, from inside the
# folder, which that user may not reach from above.
SAVE_AS = """
import os, sys
folder, name, uid = sys.argv[1:4]
from model_builders import dense_model
os.chdir(folder)
os.setgid(int(uid))
os.setuid(int(uid))
dense_model(units=4).save(name)
print("null")
"""


def attributes(path):
    return {name: os.getxattr(path, name) for name in os.listxattr(path)}


@pytest.mark.parametrize("given, folder_acl, uid", [
    ({"user.origin": b"lab", ACCESS: READER_ACL}, None, None),  # copied onto the new file
    ({}, acl((1, 7, NO_ID), (2, 7, 65534), (4, 5, NO_ID), (0x10, 7, NO_ID), (0x20, 5, NO_ID)), None),
    ({"security.lumeq": b"kept"}, None, 65534),  # a user may not give it a new file: written in place
], ids=["ACL and user attribute", "folder default ACL not taken", "attribute a user may not set"])
def test_save_keeps_extended_attributes(tmp_path, given, folder_acl, uid):
    folder = tmp_path / "models"
    folder.mkdir()
    path = folder / "model.fbz"
    dense_model().save(str(path))
    os.chmod(path, 0o640)
    try:
        for name, value in given.items():
            os.setxattr(path, name, value)
        if folder_acl:
            os.setxattr(folder, DEFAULT, folder_acl)
    except OSError as error:
        pytest.skip(f"extended attributes cannot be set here: {error}")
    if uid is not None:
        if os.geteuid() != 0:
            pytest.skip("only root can save as another user")
        os.chown(folder, uid, uid)
        os.chown(path, uid, uid)
        run_child(SAVE_AS, folder, "model.fbz", uid)
    else:
        dense_model(units=4).save(str(path))
    assert saved_buffer(path.read_bytes()) == dense_model(units=4).to_buffer()
    assert attributes(path) == given and stat.S_IMODE(path.stat().st_mode) == 0o640
    assert os.listdir(folder) == ["model.fbz"]


# Saves the model big_model(`units`) over `path`, the first flush of its
# writes held back by the test process, which receives the filter's listener
# over the socket whose descriptor is `channel`.
SAVE_WITH_A_HELD_FLUSH = """
import socket, sys
import syscall_filter
from test_model_file import big_model
path, units, channel = sys.argv[1], int(sys.argv[2]), socket.socket(fileno=int(sys.argv[3]))
model = big_model(units)
socket.send_fds(channel, [b"l"], [syscall_filter.install(["fsync"], syscall_filter.USER_NOTIF)])
model.save(path)
"""


def test_what_another_program_sets_while_a_save_writes_stays(tmp_path):
    """While a save writes the new file beside the old one, another program
    changes the old one's mode, group, ACL and a user attribute (an
    administrator revoking a user's access during a checkpoint): the file
    the save leaves has them as that program left them, as a file written
    in place by open(path, "wb") would, rather than as they were when the
    save began."""
    if syscall_filter.architecture() is None:
        pytest.skip("no filter written for this architecture")
    path = tmp_path / "model.fbz"
    path.write_bytes(b"old model file\n" * 100)
    os.chmod(path, 0o640)
    old_inode = path.stat().st_ino
    granted = [(1, 6, NO_ID), (2, 4, 65534), (2, 4, 65533), (4, 4, NO_ID), (0x10, 4, NO_ID), (0x20, 0, NO_ID)]
    try:
        os.setxattr(path, "user.note", b"before")
        os.setxattr(path, ACCESS, acl(*granted))
    except OSError as error:
        pytest.skip(f"extended attributes cannot be set here: {error}")
    ours, theirs = socket.socketpair()
    units = 700  # a model file of about 2 MB
    saver = subprocess.Popen([sys.executable, "-c", SAVE_WITH_A_HELD_FLUSH, str(path), str(units),
                              str(theirs.fileno())], pass_fds=[theirs.fileno()], env=child_env(),
                             stderr=subprocess.PIPE)
    theirs.close()
    try:
        listener = socket.recv_fds(ours, 16, 1)[1][0]
        flush = syscall_filter.received_call(listener)  # of the complete new file, not yet renamed
        os.setxattr(path, ACCESS, acl(*[entry for entry in granted if entry[2] != 65534]))
        os.chmod(path, 0o600)
        os.setxattr(path, "user.note", b"after")
        if os.geteuid() == 0:
            os.chown(path, -1, 65534)
        expected = [attributes(path), path.stat().st_mode, path.stat().st_gid]
        syscall_filter.let_go(listener, flush)
        waiting = select.poll()
        waiting.register(listener, select.POLLIN)
        while saver.poll() is None:  # the folder's flush, after the rename
            if waiting.poll(100):
                call = syscall_filter.received_call(listener)
                if call is not None:
                    syscall_filter.let_go(listener, call)
        assert saver.wait() == 0, saver.stderr.read()
    finally:
        saver.kill()
        saver.wait()
    assert saved_buffer(path.read_bytes()) == big_model(units).to_buffer() and path.stat().st_ino != old_inode
    assert [attributes(path), path.stat().st_mode, path.stat().st_gid] == expected
    assert os.listdir(tmp_path) == ["model.fbz"]


# Saves a model of about 2 MB over `path` in a mount namespace, after the
# set-up the case names has mounted what it needs beside `folder`; prints
# what the save raised, whether the file holds the new model, and what each
# folder of the case holds.
MOUNTED_SAVE = """
import json, os, subprocess, sys
import cramjam
folder, case = sys.argv[1:3]
from test_model_file import big_model
from model_builders import dense_model

def mount(*args):
    if subprocess.run(["mount", *args], capture_output=True).returncode != 0:
        sys.exit(77)

def bind_mount():
    # A file mounted over, as a container gets one: a rename onto it is refused.
    dense_model().save(os.path.join(folder, "source.fbz"))
    open(os.path.join(folder, "model.fbz"), "wb").close()
    mount("--bind", os.path.join(folder, "source.fbz"), os.path.join(folder, "model.fbz"))
    return folder, [folder]

def overlay():
    # A 3 MB file on the lower layer, 4 MB free above: copying it up first
    # leaves no room for the new file.
    for sub in ("lower", "space", "merged"):
        os.mkdir(os.path.join(folder, sub))
    with open(os.path.join(folder, "lower", "model.fbz"), "wb") as file:
        file.write(os.urandom(3 << 20))
    mount("-t", "tmpfs", "-o", "size=4m", "lumeq", os.path.join(folder, "space"))
    upper, work = os.path.join(folder, "space", "upper"), os.path.join(folder, "space", "work")
    os.mkdir(upper)
    os.mkdir(work)
    mount("-t", "overlay", "-o", "lowerdir=%s/lower,upperdir=%s,workdir=%s" % (folder, upper, work), "lumeq",
          os.path.join(folder, "merged"))
    return os.path.join(folder, "merged"), [os.path.join(folder, "merged"), upper]

where, listed = {"bind mount": bind_mount, "overlay": overlay}[case]()
path = os.path.join(where, "model.fbz")
model = big_model()
try:
    model.save(path)
    raised = None
except RuntimeError as error:
    raised = str(error)
try:
    saved = bytes(cramjam.snappy.decompress_raw(open(path, "rb").read())) == model.to_buffer()
except cramjam.DecompressionError:
    saved = False
print(json.dumps([raised, saved, [sorted(os.listdir(each)) for each in listed]]))
"""


@pytest.mark.parametrize("case, listed", [
    ("bind mount", [["model.fbz", "source.fbz"]]),  # written in place, through the mount
    ("overlay", [["model.fbz"], ["model.fbz"]]),
])
def test_save_where_a_rename_or_a_copy_up_would_fail(tmp_path, case, listed):
    assert run_child(MOUNTED_SAVE, tmp_path, case, namespace=True) == [None, True, listed]


# Saves a model of about 8 MB `count` times over `path`, or until killed when
# `count` is 0, once it has taken the first `taken` names that a save by a
# process of its id would try under a name made of the id and a counter; on
# the processor `cpu` alone at the lowest priority when one is given.
REPEATED_SAVE = """
import os, sys
from test_model_file import big_model
path, count, taken, cpu = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
if cpu:
    os.sched_setaffinity(0, {int(cpu)})
    os.nice(19)
for counter in range(taken):
    open(os.path.join(os.path.dirname(path), ".fbz%08x%08x.tmp" % (os.getpid(), counter)), "w").close()
model = big_model(2700)
print("ready", flush=True)
for _ in range(count) if count else iter(int, 1):
    model.save(path)
"""


def start_saving(path, count, taken=0, cpu=""):
    child = subprocess.Popen([sys.executable, "-c", REPEATED_SAVE, str(path), str(count), str(taken), str(cpu)],
                             stdout=subprocess.PIPE, env=child_env())
    assert child.stdout.readline() == b"ready\n"
    return child


def test_a_replace_shows_others_nothing_until_complete(tmp_path):
    path = tmp_path / "model.fbz"
    dense_model().save(str(path))
    os.chmod(path, 0o600)
    libc = ctypes.CDLL(None, use_errno=True)
    events = libc.inotify_init1(os.O_CLOEXEC)
    if events < 0 or libc.inotify_add_watch(events, bytes(tmp_path), 0x100 | 0x80) < 0:  # created, moved in
        pytest.skip("the folder cannot be watched here")
    seen, done, cpu = {}, threading.Event(), min(os.sched_getaffinity(0))

    def watch():
        # What another user could open, looked at as soon as it is named,
        # while the saving process (sharing this processor, at a lower
        # priority) waits.
        os.sched_setaffinity(0, {cpu})
        while not done.is_set():
            if not select.select([events], [], [], 0.05)[0]:
                continue
            data = os.read(events, 65536)
            while data:
                size = struct.unpack_from("<iIII", data)[3]
                name = data[16:16 + size].rstrip(b"\0").decode()
                data = data[16 + size:]
                with contextlib.suppress(FileNotFoundError):
                    seen.setdefault(name, []).append(stat.S_IMODE(os.stat(tmp_path / name).st_mode))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        child = start_saving(path, 30, cpu=cpu)
        assert child.wait(timeout=600) == 0
    finally:
        done.set()
        watcher.join()
        os.close(events)
    assert all(mode & 0o077 == 0 for modes in seen.values() for mode in modes), seen
    assert not any(name.startswith(".fbz%08x" % child.pid) for name in seen)  # a name no one can predict
    assert os.listdir(tmp_path) == ["model.fbz"] and stat.S_IMODE(path.stat().st_mode) == 0o600


def test_leftovers_stop_no_save_and_killed_saves_leave_nothing(tmp_path):
    path = tmp_path / "model.fbz"
    model = big_model(2700)
    model.save(str(path))
    # A save whose every name made of its process id and a counter is taken.
    child = start_saving(path, 1, taken=100)
    assert child.wait(timeout=600) == 0
    taken = sorted(os.listdir(tmp_path))
    assert len(taken) == 101 and Model(str(path)).to_buffer() == model.to_buffer()
    try:
        os.close(os.open(tmp_path, os.O_TMPFILE | os.O_WRONLY, 0o600))
    except OSError:
        pytest.skip("the file system has no unnamed files: a killed save leaves its temporary")
    delays = random.Random(0)
    for _ in range(5):  # two processes saving at once, both killed midway
        children = [start_saving(path, 0) for _ in range(2)]
        time.sleep(delays.uniform(0.05, 0.3))
        for child in children:
            child.kill()
            child.wait()
    # A save killed between naming its complete temporary and the rename
    # leaves that temporary whole: rare, but nothing in between can stop a
    # kill. Anything else left, or a partial file, is a fault.
    left = sorted(set(os.listdir(tmp_path)) - set(taken))
    for name in left:
        assert re.fullmatch(r"\.fbz[0-9a-f]{24}\.tmp", name), left
        assert Model(str(tmp_path / name)).to_buffer() == model.to_buffer()
    assert set(taken) <= set(os.listdir(tmp_path))
    assert Model(str(path)).to_buffer() == model.to_buffer()
