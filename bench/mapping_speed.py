"""Time the mapping of two large models onto a virtual second-generation device.

    python3 bench/mapping_speed.py [--layers-residual 1200] [--layers-chain 800] [--repeats 3]

`residual`: a stem convolution, then blocks of conv -> conv -> Add(skip) ->
conv, mapped with the hybrid backend on an 8-column mesh. `chain`: plain
convolutions on a 2-column mesh, too many for one program's descriptors,
so the hybrid backend gives layers to the CPU one group at a time until the
rest fits. Prints the median time of each and a digest of the sequences'
names and programs, so two builds can be checked for identical results.
"""
import argparse
import hashlib
import statistics
import time

from lumeq import core
from lumeq.core import NP, Device, HwVersion, Layer, LayerParams, LayerType, Model

T = NP.Type
CONV = dict(filters=8, kernel_size=3, kernel_stride=1, padding=1, pool_type=0, pool_size=-1, pool_stride=-1,
            output_bits=8, buffer_bits=32, activation=1)


def device(cols, rows=4):
    nps = []
    for col in range(cols):
        for row in range(rows):
            nps += [NP.Info(NP.Ident(col, row, 0), {T.CNP1, T.CNP2}, True),
                    NP.Info(NP.Ident(col, row, 1), {T.CNP1, T.CNP2}, True),
                    NP.Info(NP.Ident(col, row, 2), {T.CNP1, T.CNP2, T.FNP2}, True),
                    NP.Info(NP.Ident(col, row, 3), {T.FNP3, T.TNP_B}, True)]
    skip_dmas = [NP.Info(NP.Ident(c, 0, 3, 4), {T.SKIP_DMA_STORE, T.SKIP_DMA_LOAD}) for c in range(1, 5)]
    mesh = NP.Mesh(core.v2, NP.Ident(0, 0, 1), NP.Ident(0, 0, 2), NP.Info.hrc(True), nps, skip_dmas)
    return Device(HwVersion.Proto_v2, mesh)


def layer(layer_type, name, **params):
    return Layer(LayerParams(layer_type, params), name)


def build(kind, n):
    model = Model()
    model.add(layer(LayerType.InputData, "in", input_width=8, input_height=8, input_channels=8, input_bits=8,
                    input_signed=0))
    if kind == "chain":
        while len(model.layers) < n:
            model.add(layer(LayerType.Conv2D, f"c{len(model.layers)}", **CONV))
        return model
    model.add(layer(LayerType.Conv2D, "stem", **CONV))
    block = 0
    while len(model.layers) < n:
        skip = model.layers[-1]
        model.add(layer(LayerType.Conv2D, f"c{block}a", **CONV), [skip])
        model.add(layer(LayerType.Conv2D, f"c{block}b", **CONV))
        model.add(layer(LayerType.Add, f"a{block}", output_bits=8, buffer_bits=32), [model.layers[-1], skip])
        model.add(layer(LayerType.Conv2D, f"t{block}", **CONV))
        block += 1
    return model


def measure(kind, n, cols, repeats):
    times, digest = [], None
    for _ in range(repeats):
        model = build(kind, n)
        start = time.perf_counter()
        model._map(device(cols))
        times.append(time.perf_counter() - start)
        h = hashlib.sha256()
        for sequence in model.sequences:
            h.update(sequence.name.encode())
            h.update(bytes(sequence.program or b""))
        digest = h.hexdigest()[:16]
    names = [s.name for s in model.sequences]
    print(f"{kind:9s} {len(model.layers):5d} layers  median {statistics.median(times):7.3f} s  "
          f"sequences {names}  digest {digest}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layers-residual", type=int, default=1200)
    parser.add_argument("--layers-chain", type=int, default=800)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    measure("residual", args.layers_residual, 8, args.repeats)
    measure("chain", args.layers_chain, 2, args.repeats)


if __name__ == "__main__":
    main()
