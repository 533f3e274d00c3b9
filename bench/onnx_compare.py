"""Whole-model CPU speed of lumeq against onnxruntime, side by side in one run.

Builds the same networks in both, checks that they hold the same number of
multiply-adds, then times batches alternately (lumeq with the instruction set
it chooses, lumeq capped to AVX-512 VNNI and onnxruntime, in turn) at one
thread and at every core, and prints images per second, the ratios of lumeq's
choice to the VNNI cap and to onnxruntime, and CPU time over wall time (near
the thread count when the threads are busy; far below it when the machine is
shared).

    pip install -r bench/requirements-onnx.txt   # this benchmark only
    python3 bench/onnx_compare.py [--batch 64] [--repeats 12]

Networks (bench/networks.py): mobile and quickstart; onnxruntime runs them
as QLinearConv (u8 activations, s8 weights) and MatMulInteger.
"""
import argparse
import ctypes
import itertools
import os
import statistics
import time

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

from networks import CLASSES, NETWORKS, lumeq_model, rng

def onnx_model(size, steps):
    """The same network in ONNX (NCHW), with the MAC count of its nodes."""
    nodes, inits = [], []
    macs = 0

    def const(name, array):
        inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    x_scale, w_scale, y_scale = const("x_scale", np.float32(1 / 255)), const("w_scale", np.float32(0.01)), \
        const("y_scale", np.float32(0.05))
    zero_u8, zero_s8 = const("zero_u8", np.uint8(0)), const("zero_s8", np.int8(0))
    nodes.append(helper.make_node("QuantizeLinear", ["images", x_scale, zero_u8], ["q0"]))
    channels, side, current = 3, size, "q0"
    for i, (kind, filters, stride) in enumerate(steps):
        k = 1 if kind == "pw" else 3
        group = channels if kind == "dw" else 1
        out_channels = channels if kind == "dw" else filters
        w = const(f"w{i}", rng.integers(-64, 64, (out_channels, channels // group, k, k)).astype(np.int8))
        b = const(f"b{i}", rng.integers(-128, 128, out_channels).astype(np.int32))
        pad = k // 2
        nodes.append(helper.make_node(
            "QLinearConv", [current, y_scale if i else x_scale, zero_u8, w, w_scale, zero_s8, y_scale, zero_u8, b],
            [f"c{i}"], kernel_shape=[k, k], strides=[stride, stride], pads=[pad] * 4, group=group))
        side = (side + 2 * pad - k) // stride + 1
        macs += side * side * out_channels * (channels // group) * k * k
        channels, current = out_channels, f"c{i}"
    flat = channels * side * side
    shape = const("flat_shape", np.array([-1, flat], dtype=np.int64))
    nodes.append(helper.make_node("Reshape", [current, shape], ["flat"]))
    wd = const("wd", rng.integers(-64, 64, (flat, CLASSES)).astype(np.int8))
    nodes.append(helper.make_node("MatMulInteger", ["flat", wd, zero_u8, zero_s8], ["acc"]))
    macs += flat * CLASSES
    nodes.append(helper.make_node("Cast", ["acc"], ["acc_f"], to=TensorProto.FLOAT))
    nodes.append(helper.make_node("Mul", ["acc_f", const("deq", np.float32(1 / 1024))], ["scores"]))
    graph = helper.make_graph(
        nodes, "net", [helper.make_tensor_value_info("images", TensorProto.FLOAT, [None, 3, size, size])],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [None, CLASSES])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    return model.SerializeToString(), macs


# lumeq's thread count is the OpenMP runtime's, loaded with the library.
_gomp = ctypes.CDLL("libgomp.so.1")

ISA_NAMES = ["scalar", "avx2", "avx512_vnni", "amx"]
VNNI = ISA_NAMES.index("avx512_vnni")


class IsaCap:
    """The instruction-set cap of the loaded library, a C++ function that the
    Python module does not bind: reached through ctypes, as libgomp is."""

    def __init__(self):
        with open("/proc/self/maps") as maps:
            path = next(line.split()[-1] for line in maps if "/liblumeq.so" in line)
        lib = ctypes.CDLL(path)
        self._set = lib._ZN5lumeq3ops9pair_conv13set_isa_limitENS1_3IsaE
        self._set.argtypes, self._set.restype = [ctypes.c_int], None
        self._active = lib._ZN5lumeq3ops9pair_conv10active_isaEv
        self._active.argtypes, self._active.restype = [], ctypes.c_int
        self.chosen = self.active()  # before any cap: the library's own choice

    def active(self):
        return self._active()

    def cap(self, isa):
        self._set(isa)

    def uncap(self):
        # The library runs the widest set under the cap: a cap at its own
        # choice restores that choice.
        self._set(self.chosen)


# Both runtimes keep their threads spinning for a while after a run; timed
# right after the other's run, one would share the cores with the other's
# spinning threads. The pause lets them go to sleep first.
SETTLE = 0.05


def timed(run):
    time.sleep(SETTLE)
    wall, cpu = time.perf_counter(), time.process_time()
    run()
    return time.perf_counter() - wall, time.process_time() - cpu


def median_rate(batch, runs):
    return batch / statistics.median(w for w, _ in runs)


def median_load(runs):
    return statistics.median(c / w for w, c in runs)


def compare(name, batch, repeats, threads, isa):
    size, steps, bits = NETWORKS[name]
    model = lumeq_model(size, steps, bits)
    onnx_bytes, onnx_macs = onnx_model(size, steps)
    if model.macs != onnx_macs:
        raise SystemExit(f"{name}: lumeq holds {model.macs:,} MACs, the ONNX network {onnx_macs:,}")
    images = rng.random((batch, size, size, 3), dtype=np.float32)
    nchw = np.ascontiguousarray(images.transpose(0, 3, 1, 2))

    def capped():
        isa.cap(VNNI)
        try:
            return model.predict(images)
        finally:
            isa.uncap()

    rows = []
    for count in threads:
        _gomp.omp_set_num_threads(count)
        options = ort.SessionOptions()
        options.intra_op_num_threads = count
        options.inter_op_num_threads = 1
        session = ort.InferenceSession(onnx_bytes, options, providers=["CPUExecutionProvider"])
        # Untimed whole batches first: lumeq maps the model onto the CPU and
        # starts the pool threads of this count, onnxruntime its own.
        model.predict(images)
        session.run(None, {"images": nchw})
        chosen, vnni, theirs = [], [], []
        sides = [(chosen, lambda: model.predict(images)), (vnni, capped),
                 (theirs, lambda: session.run(None, {"images": nchw}))]
        # The side that follows another one's run may share the cores with
        # its threads for a while: the repeats go through every order of the
        # sides, so that each follows each other one as often.
        orders = list(itertools.permutations(sides))
        for repeat in range(repeats):
            for runs, run in orders[repeat % len(orders)]:
                runs.append(timed(run))
        rows.append((count, chosen, vnni, theirs))
    _gomp.omp_set_num_threads(os.cpu_count())
    print(f"{name}: {onnx_macs / 1e6:.1f} M MACs per image, batch {batch}, {repeats} alternating repeats (medians)")
    print(f"  {'threads':>7} {'lumeq img/s':>12} {'at VNNI':>8} {'/VNNI':>6} {'ort img/s':>10} {'/ort':>6} "
          f"{'lumeq cpu/wall':>15} {'ort cpu/wall':>13}")
    for count, chosen, vnni, theirs in rows:
        ours, capped_rate, ort_rate = (median_rate(batch, runs) for runs in (chosen, vnni, theirs))
        print(f"  {count:>7} {ours:>12,.0f} {capped_rate:>8,.0f} {ours / capped_rate:>6.2f} {ort_rate:>10,.0f} "
              f"{ours / ort_rate:>6.2f} {median_load(chosen):>15.1f} {median_load(theirs):>13.1f}")
    if len(rows) > 1:
        one = median_rate(batch, rows[0][1])
        for count, chosen, _, _ in rows[1:]:
            print(f"  lumeq at {count} threads: {median_rate(batch, chosen) / one:.2f}x one thread")


COMPARED = ["mobile", "quickstart"]


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--repeats", type=int, default=12, help="a multiple of 6 balances the orders")
    parser.add_argument("--threads", type=int, nargs="*", default=[1, os.cpu_count()])
    # Checked below rather than with `choices`: Python 3.11 checks a list
    # default against the choices as one value and refuses running with none.
    parser.add_argument("networks", nargs="*", default=COMPARED, help=", ".join(COMPARED))
    args = parser.parse_args(argv)
    unknown = [name for name in args.networks if name not in COMPARED]
    if unknown:
        parser.error(f"unknown networks {', '.join(unknown)} (choose from {', '.join(COMPARED)})")
    return args


def processor():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown processor"


def main():
    args = parse_args()
    isa = IsaCap()
    print(f"onnxruntime {ort.__version__}, {processor()}, {os.cpu_count()} cores, load average "
          f"{', '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"lumeq chooses {ISA_NAMES[isa.chosen]}; 'at VNNI' caps it to avx512_vnni")
    for name in args.networks:
        compare(name, args.batch, args.repeats, args.threads, isa)


if __name__ == "__main__":
    main()
