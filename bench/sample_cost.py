"""The fixed cost of one sample in lumeq's batch predict, and its thread scaling.

    python3 bench/sample_cost.py counts quickstart dense
        instructions and heap allocations per sample at one thread, under
        valgrind's callgrind: two batches of different sizes, the difference
        divided by the difference in samples (start-up and mapping cancel out)
    python3 bench/sample_cost.py scale quickstart [--threads 1 2 4 8]
        images/s and CPU microseconds per image at each thread count (medians
        of several repeats), with the load average: CPU time per image that
        grows with the threads is contention, wall time that does not fall
        while it stays flat is lost scaling (or a shared machine)
    python3 bench/sample_cost.py run quickstart --batch 100
        one predict of that batch after the warm-up: what `counts` measures

Networks: bench/networks.py.
"""
import argparse
import ctypes
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from networks import NETWORKS, lumeq_model

# The library's entry for a batch (the warm-up's mapping cancels out).
PREDICT = "lumeq::ModelImpl::process*"
ALLOCATORS = {"malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign"}


def build(name):
    size, steps, bits = NETWORKS[name]
    model = lumeq_model(size, steps, bits)
    images = np.random.default_rng(3).random((1, size, size, 3), dtype=np.float32)
    model.predict(images)  # maps the model onto the CPU
    return model, size


def images_of(size, batch):
    return np.random.default_rng(5).random((batch, size, size, 3), dtype=np.float32)


def run(args):
    model, size = build(args.network)
    images = images_of(size, args.batch)
    model.predict(images)


def callgrind_totals(path):
    """Instructions and allocator calls of a callgrind output file."""
    instructions = allocations = 0
    names = {}
    allocator = False
    with open(path) as lines:
        for line in lines:
            if line.startswith("summary:") or line.startswith("totals:"):
                instructions = int(line.split()[1])
            elif line.startswith("cfn="):
                found = re.match(r"cfn=\((\d+)\)(?: (.*))?", line.strip())
                if found.group(2):
                    names[found.group(1)] = found.group(2)
                allocator = names.get(found.group(1)) in ALLOCATORS
            elif line.startswith("calls=") and allocator:
                allocations += int(line.split()[0][len("calls="):])
                allocator = False
    return instructions, allocations


def callgrind(network, batch, *options):
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "callgrind.out")
        env = dict(os.environ, OMP_NUM_THREADS="1")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *options, sys.executable,
                        __file__, "run", network, "--batch", str(batch)], env=env, check=True, capture_output=True)
        return callgrind_totals(out)


def measured(network, batch):
    """Instructions inside the library's batch runs (Python's own start-up
    varies from run to run), allocator calls of the whole process (callgrind
    drops calls made outside the collected stretch)."""
    return callgrind(network, batch, f"--toggle-collect={PREDICT}")[0], callgrind(network, batch)[1]


def counts(args):
    small, large = args.batches
    for network in args.networks:
        a, b = measured(network, small), measured(network, large)
        samples = large - small
        print(f"{network}: {(b[0] - a[0]) / samples:,.0f} instructions, {(b[1] - a[1]) / samples:.1f} heap "
              f"allocations per sample (batches {small} and {large}, one thread)")


def scale(args):
    gomp = ctypes.CDLL("libgomp.so.1")  # lumeq's thread count is the OpenMP runtime's
    for network in args.networks:
        model, size = build(network)
        images = images_of(size, args.batch)
        print(f"{network}: batch {args.batch}, medians of {args.repeats}, load average "
              f"{', '.join(f'{x:.1f}' for x in os.getloadavg())}")
        print(f"  {'threads':>7} {'images/s':>10} {'CPU us/image':>13} {'vs 1 thread':>12}")
        first = None
        for threads in args.threads:
            gomp.omp_set_num_threads(threads)
            model.predict(images[:threads])
            walls, cpus = [], []
            for _ in range(args.repeats):
                time.sleep(0.05)  # lets the pool's threads go to sleep, as between two user calls
                wall, cpu = time.perf_counter(), time.process_time()
                model.predict(images)
                walls.append(time.perf_counter() - wall)
                cpus.append(time.process_time() - cpu)
            wall, cpu = statistics.median(walls), statistics.median(cpus)
            first = first or wall
            print(f"  {threads:>7} {args.batch / wall:>10,.0f} {cpu / args.batch * 1e6:>13.1f} {first / wall:>11.2f}x")
        gomp.omp_set_num_threads(os.cpu_count())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    one = commands.add_parser("run")
    one.add_argument("network", choices=list(NETWORKS))
    one.add_argument("--batch", type=int, default=100)
    many = commands.add_parser("counts")
    many.add_argument("networks", nargs="+", choices=list(NETWORKS))
    many.add_argument("--batches", type=int, nargs=2, default=[100, 600])
    threads = commands.add_parser("scale")
    threads.add_argument("networks", nargs="+", choices=list(NETWORKS))
    threads.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    threads.add_argument("--batch", type=int, default=1024)
    threads.add_argument("--repeats", type=int, default=9)
    args = parser.parse_args()
    {"run": run, "counts": counts, "scale": scale}[args.command](args)


if __name__ == "__main__":
    main()
