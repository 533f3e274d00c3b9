"""Model files saved on real file systems whose renames and names behave
unlike a local disk's: a loop-mounted btrfs, where an open by the path may
still reach a file being renamed over after its last link went, its
neighbour xfs, and a FUSE passthrough built on libfuse3's path-based API,
which answers a call on a file whose name went away with ESTALE, and which
can be made to refuse links, rename flags, every rename, or every call on
extended attributes, and rclone's mount of a local folder. Saves there fail
only where open(path, "wb") would, and leave one whole model and nothing
else."""
import contextlib
import errno
import json
import os
import subprocess
import sys
import time

import pytest

from lumeq.core import Model
from mounts import fuse_mount, loop_mount, rclone_mount
from test_model_file import big_model, child_env, save_outcome, saved_buffer

# For each line read, saves the model big_model(`units`, seed=`units`) to
# `path` `count` times, or for `seconds` when `count` is 0; prints how the
# saves of that round ended.
SAVE_IN_ROUNDS = """
import json, sys, time
from test_model_file import big_model, save_outcome
path, units, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
model = big_model(units, seed=units)
print("ready", flush=True)
for _ in sys.stdin:
    ended, saves, end = {}, 0, time.monotonic() + seconds
    while saves < count if count else time.monotonic() < end:
        outcome = save_outcome(model, path)
        ended[outcome] = ended.get(outcome, 0) + 1
        saves += 1
    print(json.dumps(ended), flush=True)
"""

# For each line read, replaces `path` as many programs do, as fast as it
# can for `seconds`: writes the model file of big_model(`units`,
# seed=`units`) under a name of its own beside it, syncs it and renames it
# over the path; prints how many times.
REPLACE_IN_ROUNDS = """
import os, sys, time
import cramjam
from test_model_file import big_model
path, units, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
content = bytes(cramjam.snappy.compress_raw(big_model(units, seed=units).to_buffer()))
temporary = os.path.join(os.path.dirname(path), ".replacement")
print("ready", flush=True)
for _ in sys.stdin:
    replaced, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        with open(temporary, "wb") as file:
            file.write(content)
            file.flush()
            os.fsync(file.fileno())
        os.rename(temporary, path)
        replaced += 1
    print(replaced, flush=True)
"""


@contextlib.contextmanager
def programs(*commands):
    """Child processes running the scripts with arguments `commands`, all
    ready; yields a function that runs one round of all at once and returns
    what each printed for it, and the children's process ids."""
    children = [subprocess.Popen([sys.executable, "-c", *map(str, command)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, env=child_env()) for command in commands]
    try:
        assert [child.stdout.readline() for child in children] == [b"ready\n"] * len(children)

        def run_round():
            for child in children:
                child.stdin.write(b"\n")
                child.stdin.flush()
            return [json.loads(child.stdout.readline()) for child in children]

        yield run_round, [child.pid for child in children]
    finally:
        for child in children:
            child.stdin.close()
        for child in children:
            try:
                child.wait(timeout=600)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
    assert [child.returncode for child in children] == [0] * len(children)


def savers(path, sizes, count=0, seconds=0.0):
    return [(SAVE_IN_ROUNDS, path, units, count, seconds) for units in sizes]


def refusals(ended):
    """The outcomes of the savers' rounds `ended` other than a save, with how
    many times each came, over all savers."""
    counted = {}
    for each in ended:
        for outcome, times in each.items():
            if outcome != "saved":
                counted[outcome] = counted.get(outcome, 0) + times
    return counted


def assert_none_refused(ended):
    refused = refusals(ended)
    assert not refused, "%d of %d saves refused: %s" % (sum(refused.values()),
                                                        sum(sum(each.values()) for each in ended), refused)


def holds(path, sizes):
    """Which model big_model(units, seed=units), units in `sizes`, the file at
    `path` holds whole, its Snappy block undone by a decoder that is not the
    library's; a description of what it holds otherwise."""
    try:
        content = path.read_bytes()
    except FileNotFoundError:
        return "nothing"
    try:
        buffer = saved_buffer(content)
    except Exception:
        return "%d bytes that are no model file" % len(content)
    found = [units for units in sizes if big_model(units, seed=units).to_buffer() == buffer]
    return found[0] if found else "another model"


HIDDEN = ".fuse_hidden"


def listing(folder):
    """What `folder` holds once files the FUSE library hid (removed while
    open, deleted when the last descriptor goes) have gone: the kernel lets
    the last descriptors of a process that exited go in the background."""
    waited = time.monotonic() + 60
    while True:
        names = sorted(os.listdir(folder))
        if not any(name.startswith(HIDDEN) for name in names) or time.monotonic() > waited:
            return names
        time.sleep(0.05)


@pytest.fixture(params=["btrfs", "xfs"])
def loop_folder(request, tmp_path):
    """A folder on a fresh loop-mounted file system of each kind, its image
    on disk: saves sync at the pace of real storage."""
    with loop_mount(request.param, tmp_path) as mount_point:
        folder = mount_point / "models"
        folder.mkdir()
        yield folder


@pytest.fixture
def btrfs_folder(tmp_path):
    """A folder on a fresh loop-mounted btrfs whose image is in memory: its
    syncs take microseconds, so that a save and a program replacing the
    file meet often."""
    with loop_mount("btrfs", tmp_path, in_memory=True) as mount_point:
        folder = mount_point / "models"
        folder.mkdir()
        yield folder


SIZES = (2, 4, 6, 8, 10, 12)  # model files of 10 to 41 KB, many saves a second


def test_processes_saving_one_name_on_a_loop_mounted_file_system(loop_folder):
    """Six processes save small models to one name for three seconds. On
    btrfs a rename over the name takes a while, during which an open by the
    path still reaches the file being replaced, its link count already 0;
    a save that meets that file waits for the rename rather than counting
    it as one more change of the path, and saves: none is refused. xfs
    renames faster, but shows the same now and then."""
    path = loop_folder / "model.fbz"
    with programs(*savers(path, SIZES, seconds=3)) as (run_round, _):
        ended = run_round()
    assert_none_refused(ended)
    assert holds(path, SIZES) in SIZES and os.listdir(loop_folder) == ["model.fbz"]


def test_a_save_beside_a_program_replacing_the_name_on_btrfs(btrfs_folder):
    """One process saves to a name for four seconds while a background
    program replaces it as many do, a temporary written, synced and renamed
    over the name, again and again. Both share one processor, the program at
    the lowest priority, so that the save runs whenever it wakes, in the
    midst of the program's rename too. Every save goes through, and the name
    holds a whole model, either's, with nothing else left."""
    path = btrfs_folder / "model.fbz"
    with programs(*savers(path, [SIZES[0]], seconds=4), (REPLACE_IN_ROUNDS, path, 20, 4)) as (run_round, pids):
        cpu = min(os.sched_getaffinity(0))
        for pid in pids:
            os.sched_setaffinity(pid, {cpu})
        os.setpriority(os.PRIO_PROCESS, pids[1], 19)
        *ended, replaced = run_round()
    assert replaced > 0 and sum(ended[0].values()) > 0
    assert_none_refused(ended)
    assert holds(path, (SIZES[0], 20)) in (SIZES[0], 20) and os.listdir(btrfs_folder) == ["model.fbz"]


FUSE_SIZES = (20, 40, 60, 80)  # model files of 64 to 245 KB


@pytest.mark.parametrize("options", [
    [],
    ["hard_remove"],                    # a removed open file is gone at once, not hidden
    ["no_links", "no_rename_flags"],    # no complete file can take a free name
], ids=["plain", "hard_remove", "no links or rename flags"])
def test_processes_saving_one_name_on_a_fuse_passthrough(tmp_path, options):
    """Four processes save 50 times each to one name on a FUSE file system
    built on libfuse3's path-based API. Another save renaming its file over
    the name between this save's open of the path and its look at the
    descriptor makes that look fail (ESTALE: the library has no name for
    the file any more), which is a changed path, not an unopenable file;
    with hard_remove the file a save replaces goes stale the moment another
    save renames over it, also while this one writes its temporary. None is
    refused, and one of the models is left whole, alone."""
    with fuse_mount(tmp_path, options) as (mount_point, source):
        path = mount_point / "model.fbz"
        with programs(*savers(path, FUSE_SIZES, count=50)) as (run_round, _):
            ended = run_round()
        assert_none_refused(ended)
        assert holds(path, FUSE_SIZES) in FUSE_SIZES
        assert listing(mount_point) == ["model.fbz"]
    assert sorted(os.listdir(source)) == ["model.fbz"]


@pytest.fixture(params=[["rename_exdev", "hard_remove"], ["rename_exdev", "hard_remove", "no_links"]],
                ids=["links", "no links"])
def exdev_mount(request, tmp_path):
    """A FUSE passthrough that answers every rename "copy instead" (EXDEV), as
    union and some FUSE file systems do, with links, or refusing them too;
    yields (mount point, source folder). Mounted with hard_remove: the FUSE
    library's own hiding of removed open files renames too."""
    with fuse_mount(tmp_path, request.param) as (mount_point, source):
        (mount_point / "probe").write_bytes(b"")
        with pytest.raises(OSError) as refused:
            os.rename(mount_point / "probe", mount_point / "renamed")
        assert refused.value.errno == errno.EXDEV
        (mount_point / "probe").unlink()
        yield mount_point, source


OLD = b"old model file\n" * 100


def test_saves_where_every_rename_is_answered_exdev(exdev_mount):
    """Where no rename goes through, a save still goes through wherever
    open(path, "wb") + write would: a new name, over a file, over a file
    with a second name, through a link to nothing. Each file holds the model
    whole and loads back, links stay links, and nothing else is left."""
    mount_point, source = exdev_mount
    (source / "old.fbz").write_bytes(OLD)
    (source / "shared.fbz").write_bytes(OLD)
    os.link(source / "shared.fbz", source / "second.fbz")  # made beside the mount, whatever it refuses
    os.symlink("target.fbz", mount_point / "dangling.fbz")
    cases = [("new name", "new.fbz", "new.fbz"), ("over a file", "old.fbz", "old.fbz"),
             ("over a file with a second name", "shared.fbz", "second.fbz"),
             ("through a link to nothing", "dangling.fbz", "target.fbz")]
    outcomes = {}
    for units, (case, name, written) in zip(FUSE_SIZES, cases):
        model = big_model(units, seed=units)
        outcome = save_outcome(model, mount_point / name)
        outcomes[case] = outcome if outcome != "saved" else (
            holds(mount_point / written, FUSE_SIZES) == units and
            Model(str(mount_point / name)).to_buffer() == model.to_buffer())
    assert outcomes == {case: True for case, *_ in cases}
    assert os.path.islink(mount_point / "dangling.fbz")
    assert os.path.samefile(source / "shared.fbz", source / "second.fbz")
    assert listing(mount_point) == ["dangling.fbz", "new.fbz", "old.fbz", "second.fbz", "shared.fbz", "target.fbz"]


def test_processes_saving_one_new_name_where_every_rename_is_answered_exdev(exdev_mount):
    """Four processes save one new name three times each, all at once, round
    after round: every save goes through, and the name holds one of their
    models whole, alone."""
    mount_point, _ = exdev_mount
    path, wrong = mount_point / "model.fbz", []
    with programs(*savers(path, FUSE_SIZES, count=3)) as (run_round, _):
        for round in range(8):
            with contextlib.suppress(FileNotFoundError):
                path.unlink()
            ended = run_round()
            state = [refusals(ended), holds(path, FUSE_SIZES), listing(mount_point)]
            if state[0] or state[1] not in FUSE_SIZES or state[2] != ["model.fbz"]:
                wrong.append([round] + state)
    assert wrong == []


@pytest.fixture(params=["passthrough", "rclone, no cache", "rclone, writes cached"])
def eio_mount(request, tmp_path):
    """A FUSE mount that answers EIO to every extended-attribute call: the
    passthrough told to, or rclone's mount of a local folder, which does,
    with files written straight through or cached; yields (mount point,
    whether several programs' open(path, "wb") + write of one file at once
    go through there). Without a cache rclone truncates a file when it is
    opened for writing and refuses to change its size afterwards, so that
    writers at once fail one another."""
    if request.param == "passthrough":
        mounted = fuse_mount(tmp_path, ["xattr_eio"])
    else:
        mounted = rclone_mount(tmp_path, "off" if "no cache" in request.param else "writes")
    with mounted as (mount_point, _):
        yield mount_point, "no cache" not in request.param


def test_saves_where_every_attribute_call_is_answered_eio(eio_mount):
    """Where the old file's attributes can be neither read nor given to a new
    file (EIO), a save over it writes it in place, as open(path, "wb") +
    write does, keeping what its inode has: a new name, then saves over it,
    each loading back as saved, then four processes saving the name at once
    where such opens and writes at once go through: none is refused, and
    the name holds one of their models whole, alone."""
    mount_point, together = eio_mount
    path = mount_point / "model.fbz"
    for units in FUSE_SIZES:
        model = big_model(units, seed=units)
        assert save_outcome(model, path) == "saved"
        assert Model(str(path)).to_buffer() == model.to_buffer()
        if units == FUSE_SIZES[0]:
            with pytest.raises(OSError) as refused:
                os.listxattr(path)
            assert refused.value.errno == errno.EIO
            path.chmod(0o640)  # rclone keeps no mode: it stays 0644
            mode = path.stat().st_mode
    assert path.stat().st_mode == mode
    if together:
        with programs(*savers(path, FUSE_SIZES, count=25)) as (run_round, _):
            ended = run_round()
        assert_none_refused(ended)
        assert holds(path, FUSE_SIZES) in FUSE_SIZES
    assert listing(mount_point) == ["model.fbz"]
