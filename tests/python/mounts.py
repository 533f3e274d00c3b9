"""File systems mounted for a test: a loop-mounted image of a disk file
system (btrfs, xfs), or a FUSE mount of a folder: the passthrough test tool
fuse_passthrough (built with the C++ tests where libfuse3's development
files are found; LUMEQ_TEST_TOOLS names the folder it is built in), or
rclone's. A test is skipped where the mount cannot be made: not root, no
loop device, no mkfs tool, no /dev/fuse, no tool, or a mount that fails.
Each mount is undone when the test ends, whatever it left running."""
import contextlib
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

import pytest

# Images are sparse: only what the file system writes takes room.
IMAGE_SIZES = {"btrfs": 256 << 20, "xfs": 320 << 20}  # xfs takes no less than 300 MB
MOUNT_WAIT = 60  # seconds for a FUSE daemon to mount, or to exit once unmounted


def _supported(fstype):
    with open("/proc/filesystems") as listed:
        return any(line.split()[-1] == fstype for line in listed if line.strip())


def _mounted(mount_point):
    """Whether `mount_point` is a mount point of this process's namespace, as
    the kernel lists it (reading the mount's own root would ask its file
    system, which may not answer yet)."""
    target = os.path.join(os.path.realpath(os.path.dirname(mount_point)), os.path.basename(mount_point))
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            point = re.sub(r"\\([0-7]{3})", lambda escaped: chr(int(escaped.group(1), 8)), line.split()[4])
            if point == target:
                return True
    return False


def _unmount(mount_point, command):
    """Unmounts `mount_point` with `command`, trying again while something
    still holds it, then detaching it lazily."""
    for _ in range(50):
        if not _mounted(mount_point):
            return
        if subprocess.run(command + [str(mount_point)], capture_output=True).returncode == 0:
            return
        time.sleep(0.1)
    subprocess.run(command[:1] + ["-z" if "fusermount" in command[0] else "-l", str(mount_point)],
                   capture_output=True)


def _memory_folder():
    """/dev/shm where it has room for an image, else None."""
    try:
        room = os.statvfs("/dev/shm")
    except OSError:
        return None
    return "/dev/shm" if room.f_bavail * room.f_frsize >= 2 * max(IMAGE_SIZES.values()) else None


@contextlib.contextmanager
def loop_mount(fstype, folder, in_memory=False):
    """A fresh `fstype` file system loop-mounted at `folder`/mount, which it
    yields, on an image in `folder` or, `in_memory`, in /dev/shm, where its
    syncs reach no disk and take microseconds (skipped where /dev/shm has no
    room)."""
    if os.geteuid() != 0:
        pytest.skip("only root mounts a loop device")
    if not os.path.exists("/dev/loop-control") and not os.path.exists("/dev/loop0"):
        pytest.skip("no loop device here")
    if not _supported(fstype):
        pytest.skip(f"the kernel has no {fstype}")
    mkfs = shutil.which(f"mkfs.{fstype}")
    if mkfs is None:
        pytest.skip(f"mkfs.{fstype} is not installed")
    if in_memory and _memory_folder() is None:
        pytest.skip("/dev/shm has no room for a file system image")
    images = tempfile.mkdtemp(prefix="lumeq-image-", dir=_memory_folder() if in_memory else folder)
    image, mount_point = pathlib.Path(images) / f"{fstype}.img", folder / "mount"
    try:
        with open(image, "wb") as file:
            file.truncate(IMAGE_SIZES[fstype])
        made = subprocess.run([mkfs, "-q", "-f", str(image)], capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip(f"mkfs.{fstype} failed: {made.stderr.strip()}")
        mount_point.mkdir()
        mounted = subprocess.run(["mount", "-t", fstype, "-o", "loop", str(image), str(mount_point)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            pytest.skip(f"the {fstype} image cannot be loop-mounted here: {mounted.stderr.strip()}")
        try:
            yield mount_point
        finally:
            _unmount(mount_point, ["umount"])  # the loop device goes with the mount
    finally:
        shutil.rmtree(images)


def fuse_tool():
    """The FUSE passthrough test tool, or None when it is not built."""
    default = pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "tools"
    tool = pathlib.Path(os.environ.get("LUMEQ_TEST_TOOLS", default)) / "fuse_passthrough"
    return tool if os.access(tool, os.X_OK) else None


@contextlib.contextmanager
def fuse_mount(folder, options=()):
    """A FUSE passthrough of the folder `folder`/source, mounted at
    `folder`/mount with the tool's `options` (see fuse_passthrough.c);
    yields (mount point, source folder)."""
    tool = fuse_tool()
    if tool is None:
        pytest.skip("the fuse_passthrough test tool is not built (it needs libfuse3's development files); "
                    "LUMEQ_TEST_TOOLS names the folder it is built in")
    command = [str(tool), "{source}", "{mount}", "-f"]
    if options:
        command += ["-o", ",".join(options)]
    with _fuse_daemon(folder, command) as mounted:
        yield mounted


@contextlib.contextmanager
def rclone_mount(folder, cache_mode):
    """rclone's mount of the local folder `folder`/source at `folder`/mount,
    with `--vfs-cache-mode` `cache_mode` (its cache in `folder`); yields
    (mount point, source folder)."""
    rclone = shutil.which("rclone")
    if rclone is None:
        pytest.skip("rclone is not installed")
    command = [rclone, "mount", "{source}", "{mount}", "--vfs-cache-mode", cache_mode,
               "--cache-dir", str(folder / "cache"), "--config", "/dev/null"]
    with _fuse_daemon(folder, command) as mounted:
        yield mounted


@contextlib.contextmanager
def _fuse_daemon(folder, command):
    """Runs the FUSE daemon `command`, its "{source}" and "{mount}" standing
    for `folder`/source and `folder`/mount, until it has mounted; yields
    (mount point, source folder), and unmounts it after."""
    if not os.path.exists("/dev/fuse") or not _supported("fuse"):
        pytest.skip("no FUSE here (/dev/fuse, or fuse in /proc/filesystems)")
    if os.geteuid() != 0:
        pytest.skip("the FUSE mounts of these tests are made by root")
    fusermount = shutil.which("fusermount3")
    unmount = [fusermount, "-u"] if fusermount else ["umount"]
    source, mount_point, log = folder / "source", folder / "mount", folder / "fuse.log"
    source.mkdir()
    mount_point.mkdir()
    command = [part.format(source=source, mount=mount_point) for part in command]
    with open(log, "wb") as output:
        daemon = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output, stderr=output)
    try:
        waited = time.monotonic() + MOUNT_WAIT
        while not _mounted(mount_point):
            if daemon.poll() is not None or time.monotonic() > waited:
                pytest.skip(f"{os.path.basename(command[0])} cannot mount here: " + log.read_text().strip())
            time.sleep(0.01)
        yield mount_point, source
    finally:
        _unmount(mount_point, unmount)
        try:
            daemon.wait(timeout=MOUNT_WAIT)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
