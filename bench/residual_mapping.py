"""Time the mapping of residual networks of growing depth onto a 256-NP
second-generation device (mapping_speed.device(16)), in hardware-only and
in hybrid mode.

    python3 bench/residual_mapping.py [--blocks 10 20 30 60] [--repeats 5] [--cpu 0]
    python3 bench/residual_mapping.py --compare SITE_A SITE_B [--rounds 3] ...

Models:
- `chain N`: InputData 8x8x8 -> Conv2D stem -> N blocks of Conv2D -> Conv2D
  -> Add(second conv, block input) -> Conv2D; 3 N + 3 layers.
- `resnet`: bottleneck stages of 3, 8, 28 and 3 blocks (1x1, 3x3 and 1x1
  convolutions and an Add); the first block of each stage downsamples and
  takes its shortcut through a 1x1 projection. 176 layers with the input,
  the stem, a head convolution and a Dense1D classifier: about the size of
  ResNet-50 counted as a framework counts its layers.

Each figure is the median time of `Model._map` over the repeats, on one
processor (`--cpu`); building the model is not timed. The digest covers the
sequences' names and programs, or the refusal's text, so that two builds
can be checked for identical results. `--compare` runs this script under
each PYTHONPATH in turn, alternating for `--rounds` rounds, and prints each
model's median over all runs for both, the ratio of the second to the first
and whether their digests agree.
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

try:
    from lumeq import core
    from mapping_speed import CONV, device, layer
except ImportError:  # --compare alone: each build is imported by its own run
    core = None

MODES = {"hw": True, "hybrid": False}
RESNET_STAGES = (3, 8, 28, 3)


class Builder:
    """Adds layers to a model, keeping the Python objects for the links."""

    def __init__(self):
        self.model = core.Model()

    def add(self, layer_type, name, inbounds=None, **params):
        item = layer(layer_type, name, **params)
        if inbounds is None:
            self.model.add(item)
        else:
            self.model.add(item, inbounds)
        return item

    def conv(self, name, inbound, filters=8, kernel=3, stride=1):
        return self.add(core.LayerType.Conv2D, name, [inbound],
                        **dict(CONV, filters=filters, kernel_size=kernel, kernel_stride=stride))

    def merge(self, name, inbounds):
        return self.add(core.LayerType.Add, name, inbounds, output_bits=8, buffer_bits=32)

    def input(self, size, channels):
        return self.add(core.LayerType.InputData, "in", input_width=size, input_height=size,
                        input_channels=channels, input_bits=8, input_signed=0)


def residual_chain(blocks):
    b = Builder()
    x = b.conv("stem", b.input(8, 8))
    for k in range(blocks):
        second = b.conv(f"c{k}b", b.conv(f"c{k}a", x))
        x = b.merge(f"add{k}", [second, x])
    b.conv("end", x)
    return b.model


def resnet(stages=RESNET_STAGES):
    b = Builder()
    x = b.conv("stem", b.input(32, 3), filters=16, stride=2)
    for s, blocks in enumerate(stages):
        width = 8 * 2 ** s
        for k in range(blocks):
            stride = 2 if k == 0 and s > 0 else 1
            name = f"s{s}b{k}"
            main = b.conv(f"{name}c", b.conv(f"{name}b", b.conv(f"{name}a", x, width, 1, stride), width),
                          4 * width, 1)
            shortcut = b.conv(f"{name}p", x, 4 * width, 1, stride) if k == 0 else x
            x = b.merge(f"{name}add", [main, shortcut])
    head = b.conv("head", x, 32, 1)
    b.add(core.LayerType.Dense1D, "fc", [head], units=10, output_bits=8, buffer_bits=32, activation=0)
    return b.model


def cases(blocks):
    for count in blocks:
        for mode in MODES:
            yield f"chain {count:3d} {mode}", mode, lambda count=count: residual_chain(count)
    for mode in MODES:
        yield f"resnet     {mode}", mode, resnet


def digest_of(model, error):
    h = hashlib.sha256()
    if error is not None:
        h.update(error.encode())
    else:
        for sequence in model.sequences:
            h.update(sequence.name.encode())
            h.update(bytes(sequence.program or b""))
    return h.hexdigest()[:12]


def measure(args):
    residual_chain(1)._map(device(16), True)  # the first mapping of a process loads what later ones reuse
    results = {}
    for name, mode, build in cases(args.blocks):
        times = []
        for _ in range(args.repeats):
            model, error = build(), None
            start = time.perf_counter()
            try:
                model._map(device(16), MODES[mode])
            except RuntimeError as e:
                error = str(e)
            times.append(time.perf_counter() - start)
        result = error.splitlines()[0] if error else " ".join(s.name for s in model.sequences)
        results[name] = {"layers": len(model.layers), "time": statistics.median(times),
                         "digest": digest_of(model, error), "result": result[:70]}
    return results


def compare(args):
    own = [a for a in sys.argv[1:] if a not in args.compare and a != "--compare"]
    here = os.path.dirname(os.path.abspath(__file__))
    runs = ([], [])
    for _ in range(args.rounds):
        for site, site_runs in zip(args.compare, runs):
            env = dict(os.environ, PYTHONPATH=os.pathsep.join([site, here]))
            out = subprocess.run([sys.executable, __file__, "--json", *own], env=env, check=True,
                                 capture_output=True, text=True).stdout
            site_runs.append(json.loads(out))
    a, b = runs
    print(f"{'model':20s} {'layers':>6s} {'A s':>8s} {'B s':>8s} {'B/A':>6s}  digests")
    for name in a[0]:
        ta = statistics.median(r[name]["time"] for r in a)
        tb = statistics.median(r[name]["time"] for r in b)
        same = len({r[name]["digest"] for r in a + b}) == 1
        print(f"{name:20s} {a[0][name]['layers']:6d} {ta:8.3f} {tb:8.3f} {tb / ta:6.2f}  "
              f"{'same' if same else 'DIFFER'}  {b[0][name]['result']}")
    print(f"A = {args.compare[0]}\nB = {args.compare[1]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--blocks", type=int, nargs="+", default=[10, 20, 30, 60])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=0, help="the one processor to run on")
    parser.add_argument("--compare", nargs=2, metavar="SITE", help="two PYTHONPATHs to run in turn")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.compare:
        compare(args)
        return
    os.sched_setaffinity(0, {args.cpu})
    results = measure(args)
    if args.json:
        print(json.dumps(results))
        return
    for name, r in results.items():
        print(f"{name:20s} {r['layers']:5d} layers  median {r['time']:7.3f} s  digest {r['digest']}  {r['result']}")


if __name__ == "__main__":
    main()
