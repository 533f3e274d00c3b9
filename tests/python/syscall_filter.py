"""Seccomp filters for child processes that save models: one answers chosen
system calls with an errno, as a container runtime that does not know them
does; one hands them to a supervising process, which may act before letting
each call go on."""
import ctypes
import fcntl
import platform
import select
import socket
import struct

# The architecture word a filter checks first, the number of seccomp(2), and
# the numbers of the calls the tests name.
ARCHITECTURES = {
    "x86_64": (0xC000003E, 317, {
        "statx": 332, "openat2": 437, "faccessat2": 439, "open": 2, "openat": 257, "faccessat": 269,
        "readlinkat": 267, "linkat": 265, "unlinkat": 263, "renameat": 264, "renameat2": 316, "link": 86,
        "rename": 82, "write": 1, "fcntl": 72, "fchmod": 91, "fsetxattr": 190, "fgetxattr": 193,
        "flistxattr": 196, "fsync": 74}),
    "aarch64": (0xC00000B7, 277, {
        "statx": 291, "openat2": 437, "faccessat2": 439, "openat": 56, "faccessat": 48,
        "readlinkat": 78, "linkat": 37, "unlinkat": 35, "renameat2": 276, "write": 64, "fcntl": 25,
        "fchmod": 52, "fsetxattr": 7, "fgetxattr": 10, "flistxattr": 13, "fsync": 82}),
}

ALLOW = 0x7FFF0000
USER_NOTIF = 0x7FC00000
# ioctls of a listener: receive a call (struct seccomp_notif, 80 bytes) and
# answer it (struct seccomp_notif_resp, 24 bytes); the answer's flag that
# lets the call run as asked.
NOTIF_RECV, NOTIF_SEND, NOTIF_CONTINUE = 0xC0502100, 0xC0182101, 1


def architecture():
    """(arch word, seccomp number, call numbers) of this machine, or None."""
    return ARCHITECTURES.get(platform.machine())


def errno_action(error):
    return 0x00050000 | error


def _bpf(code, k, jt=0, jf=0):
    return struct.pack("<HBBI", code, jt, jf, k)


def program(names, action):
    """A filter that gives the calls `names` (those this machine has) the
    return `action` and allows everything else."""
    arch, _, numbers = architecture()
    calls = sorted(numbers[name] for name in names if name in numbers)
    code = _bpf(0x20, 4) + _bpf(0x15, arch, 0, len(calls) + 1) + _bpf(0x20, 0)  # arch, then number
    code += b"".join(_bpf(0x15, number, len(calls) - i, 0) for i, number in enumerate(calls))
    return code + _bpf(0x06, ALLOW) + _bpf(0x06, action)


def rules_program(rules):
    """A filter that gives each call of `rules`, a list of (name, argument
    index or None, condition, action), the action when the low word of the
    argument meets the condition, ("any of", mask), ("at least", n) or
    ("equals", n) (every call, for None), and allows everything else."""
    arch, _, numbers = architecture()
    code = _bpf(0x20, 4) + _bpf(0x15, arch, 1, 0) + _bpf(0x06, ALLOW)
    tests = {"any of": 0x45, "at least": 0x35, "equals": 0x15}  # jset, jge, jeq
    for name, argument, condition, action in rules:
        if name not in numbers:
            continue
        if argument is None:  # load the number; not this call: skip the return
            code += _bpf(0x20, 0) + _bpf(0x15, numbers[name], 0, 1) + _bpf(0x06, action)
        else:  # load the number, then the argument; condition not met: skip the return
            test, value = condition
            code += (_bpf(0x20, 0) + _bpf(0x15, numbers[name], 0, 3) + _bpf(0x20, 16 + 8 * argument) +
                     _bpf(tests[test], value, 0, 1) + _bpf(0x06, action))
    return code + _bpf(0x06, ALLOW)


def install(names, action, code=None):
    """Installs the filter of `names` and `action`, or the program `code`
    (whose notifying action `action` then names, if any), on the calling
    thread (and the threads and processes it starts later); returns what
    seccomp(2) gives: the listener's descriptor for USER_NOTIF."""
    code = code or program(names, action)
    buffer = ctypes.create_string_buffer(code)
    fprog = ctypes.create_string_buffer(struct.pack("<HxxxxxxQ", len(code) // 8, ctypes.addressof(buffer)))
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(38, 1, 0, 0, 0) == 0  # no new privileges
    new_listener = 8 if action == USER_NOTIF else 0
    result = libc.syscall(architecture()[1], 1, new_listener, fprog)  # SECCOMP_SET_MODE_FILTER
    assert result >= 0, ctypes.get_errno()
    return result


def received_call(listener):
    """The id of the next call the listener `listener` holds back, or None
    when it went away before it could be read (its caller was ended)."""
    call = bytearray(80)
    try:
        fcntl.ioctl(listener, NOTIF_RECV, call, True)
    except OSError:
        return None
    return struct.unpack_from("<Q", call)[0]


def let_go(listener, call):
    """Lets the held call `call` run as asked; nothing if its caller is gone."""
    try:
        fcntl.ioctl(listener, NOTIF_SEND, struct.pack("<QqiI", call, 0, 0, NOTIF_CONTINUE))
    except OSError:
        pass


def listen(supervisor):
    """In a supervising process: the listener that the supervised process
    sends over the socket `supervisor`, and a poll of both."""
    listener = socket.recv_fds(supervisor, 16, 1)[1][0]
    poll = select.poll()
    poll.register(supervisor, select.POLLIN)
    poll.register(listener, select.POLLIN)
    return listener, poll
