"""Model files: one raw Snappy block of the model buffer; save, load and the
refusal of damaged files."""
import contextlib
import json
import os
import shutil
import stat
import subprocess
import sys

import cramjam
import numpy as np
import pytest

from lumeq import core
from lumeq.core import LayerType as T, Model
from model_builders import dense1d, dense_model, input_data, layer, learning_model, sequential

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


@pytest.mark.parametrize("name, size_limit, inodes", [
    ("model.fbz", "16", ""),            # a write that fails midway
    ("m" * 251 + ".fbz", "16", ""),     # a name at the file-name limit leaves no room for a suffix
    ("model.fbz", "", "2"),             # no free inode for a temporary: the folder and the file take both
], ids=["write fails", "name at the limit", "no free inode"])
def test_a_failed_save_leaves_the_old_file_whole(tmp_path, name, size_limit, inodes):
    folder = tmp_path / "models"
    folder.mkdir()
    command = [sys.executable, "-c", FAILING_SAVE, str(folder), name, size_limit, inodes]
    if inodes:
        if shutil.which("unshare") is None:
            pytest.skip("no mount namespace can be made here")
        command = ["unshare", "--map-root-user", "--mount"] + command
    paths = [os.path.dirname(os.path.abspath(__file__))] + os.environ.get("PYTHONPATH", "").split(os.pathsep)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, paths)))
    result = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600)
    if inodes and result.returncode != 0 and (result.returncode == 77 or "unshare" in result.stderr):
        pytest.skip("a tmpfs cannot be mounted here")
    assert result.returncode == 0, result.stderr
    raised, whole, listed = json.loads(result.stdout)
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
