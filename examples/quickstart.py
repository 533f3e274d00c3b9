"""lumeq quickstart: build a small quantized CNN, run a batch of images through
it on the CPU, save it to a model file and load it back, then map it onto a
virtual second-generation device.

    python3 examples/quickstart.py
"""
import os
import tempfile
import time

import numpy as np

from lumeq import core
from lumeq.core import NP, Device, HwVersion, Layer, LayerParams, LayerType, Model

rng = np.random.default_rng(2024)


def add(model, layer_type, name, **params):
    model.add(Layer(LayerParams(layer_type, params), name))


def conv(model, name, filters, stride):
    add(model, LayerType.Conv2D, name, filters=filters, kernel_size=3, kernel_stride=stride, padding=1,
        pool_type=0, pool_size=-1, pool_stride=-1, output_bits=8, buffer_bits=32, activation=1)


# 1. The network: float images are quantized to 8 bits, go through three
#    convolutions (the middle one depthwise) and a dense classifier, and come
#    out as 10 real-valued scores per image.
model = Model()
add(model, LayerType.Quantizer, "quantize", input_width=32, input_height=32, input_channels=3, output_bits=8,
    output_signed=0, channels_first=0)
conv(model, "conv1", filters=16, stride=2)
add(model, LayerType.DepthwiseConv2D, "depthwise", kernel_size=3, kernel_stride=2, padding=1, pool_type=0,
    pool_size=-1, pool_stride=-1, output_bits=8, buffer_bits=32, activation=1)
conv(model, "conv2", filters=32, stride=2)
add(model, LayerType.Dense1D, "classifier", units=10, output_bits=32, buffer_bits=32, activation=0)
add(model, LayerType.Dequantizer, "scores")

# 2. Weights: a trained network would bring its own; random integers here.
#    Every layer holds its quantized variables as numpy arrays.
for layer in model.layers:
    variables = layer.variables
    for name in variables.names:
        value = variables[name]
        if name == "weights":
            variables[name] = rng.integers(-64, 64, value.shape).astype(value.dtype)
        elif name == "output_scales":
            variables[name] = np.ones_like(value)
        elif name == "output_shift":
            variables[name] = np.full_like(value, -8 if layer.name != "classifier" else 0)
        elif name == "max_value":
            variables[name] = np.full_like(value, 255)
        elif name == "scales":
            variables[name] = np.full_like(value, 255.0 if layer.name == "quantize" else 1 / 1024)

print(f"lumeq {core.__version__}: {model.layer_count} layers, input {model.input_shape}, "
      f"output {model.output_shape}, {model.macs:,} MACs per image")
for layer in model.layers:
    print(f"  {layer.name:<11} -> {layer.output_dims}")

# 3. Inference on a batch of random images (float32 in [0, 1]).
images = rng.random((256, 32, 32, 3), dtype=np.float32)
model.forward(images[:1])  # the first call maps the model onto the CPU
start = time.perf_counter()
scores = model.predict(images)
elapsed = time.perf_counter() - start
print(f"scores: shape {scores.shape}, dtype {scores.dtype}")
print(f"first image: {np.round(scores[0, 0, 0], 3)}")
print(f"{len(images) / elapsed:,.0f} samples per second ({elapsed * 1000:.1f} ms for {len(images)} images)")
print(f"sequences: {[sequence.name for sequence in model.sequences]}")

# 4. Save to a model file and load it back: the same model, the same outputs.
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "quickstart.fbz")
    model.save(path)
    size = os.path.getsize(path)
    reloaded = Model(path)
    assert reloaded.to_buffer() == model.to_buffer()
    assert np.array_equal(reloaded.predict(images), scores), "the reloaded model gives other outputs"
    print(f"saved to a {size:,}-byte model file and reloaded: identical outputs")

# 5. Map the model onto a virtual second-generation device: a mesh of neural
#    processors described in Python, no board needed. The mapping checks every
#    layer against the hardware, places the layers on processors and writes the
#    device program; running it needs a board (devices() lists those present).
T = NP.Type
nps = []
for col in range(1, 5):
    for row in range(1, 3):
        nps += [NP.Info(NP.Ident(col, row, 0), {T.CNP1, T.CNP2}, True),
                NP.Info(NP.Ident(col, row, 1), {T.CNP1, T.CNP2}, True),
                NP.Info(NP.Ident(col, row, 2), {T.CNP1, T.CNP2, T.FNP2}, True),
                NP.Info(NP.Ident(col, row, 3), {T.FNP3, T.TNP_B}, True)]
mesh = NP.Mesh(core.v2, NP.Ident(0, 0, 1), NP.Ident(0, 0, 2), NP.Info.hrc(True), nps)
device = Device(HwVersion.Proto_v2, mesh)
model._map(device)
for sequence in model.sequences:
    print(f"mapped on {device.desc}: {sequence.name}, {len(sequence.passes)} pass(es), "
          f"{len(sequence.program):,}-byte program")
used = ", ".join(f"{count} {kind.name}" for kind, count in model.component_count.items())
print(f"neural processors used: {used}")
