"""The networks the whole-model benchmarks build in lumeq.

- mobile: Quantizer 96x96x3 -> Conv2D 3x3 stride 2 (32) -> six
  DepthwiseConv2D 3x3 + Conv2D 1x1 pairs up to 512 channels -> Dense1D (10)
  -> Dequantizer, 4-bit activations.
- quickstart: the CNN of examples/quickstart.py, 8-bit activations.
- dense: Quantizer 4x4x3 -> two small Dense1D layers -> Dequantizer, where
  the fixed cost of a sample outweighs its arithmetic.
"""
import math

import numpy as np

from lumeq.core import Layer, LayerParams, LayerType, Model

rng = np.random.default_rng(7)

# (kind, filters, stride): kind "conv" 3x3, "dw" depthwise 3x3, "pw" 1x1.
MOBILE = [("conv", 32, 2)] + [
    step
    for stride, filters in [(1, 64), (2, 128), (1, 128), (2, 256), (1, 256), (2, 512)]
    for step in (("dw", 0, stride), ("pw", filters, 1))
]
QUICKSTART = [("conv", 16, 2), ("dw", 0, 2), ("conv", 32, 2)]
# "fc": a hidden Dense1D layer of `filters` units.
DENSE = [("fc", 32, 1)]
NETWORKS = {"mobile": (96, MOBILE, 4), "quickstart": (32, QUICKSTART, 8), "dense": (4, DENSE, 8)}
CLASSES = 10


def output_shifts(size, steps, bits):
    """Right shifts that keep every layer's outputs spread over its range.

    A fixed shift lets activations die after a few layers (sums of small
    values shifted to zero): lumeq then skips the convolutions of all-zero
    inputs while onnxruntime computes them, which flatters the ratio. A sum
    of n products of inputs of RMS r with weights uniform in [-64, 64) has
    an RMS of about r * 37 * sqrt(n); the shift brings it to half the
    output range, whose RMS feeds the next layer.
    """
    shifts, rms, channels = {}, 147.0, 3  # the quantized image: uniform in [0, 255]
    target = 2.0 ** bits / 2
    for i, (kind, filters, _) in enumerate(steps):
        fan_in = {"dw": 9, "pw": channels, "fc": channels * size * size}.get(kind, channels * 9)
        shifts[f"{kind}{i}"] = max(0, round(math.log2(rms * 37 * math.sqrt(fan_in) / target)))
        rms, channels = target / 2, channels if kind == "dw" else filters
    return shifts


def lumeq_model(size, steps, bits):
    model = Model()

    def add(layer_type, name, **params):
        model.add(Layer(LayerParams(layer_type, params), name))

    add(LayerType.Quantizer, "quantize", input_width=size, input_height=size, input_channels=3, output_bits=8,
        output_signed=0, channels_first=0)
    for i, (kind, filters, stride) in enumerate(steps):
        common = dict(kernel_size=1 if kind == "pw" else 3, kernel_stride=stride, padding=1, pool_type=0,
                      pool_size=-1, pool_stride=-1, output_bits=bits, buffer_bits=32, activation=1)
        if kind == "fc":
            add(LayerType.Dense1D, f"fc{i}", units=filters, output_bits=bits, buffer_bits=32, activation=1)
        elif kind == "dw":
            add(LayerType.DepthwiseConv2D, f"dw{i}", **common)
        else:
            add(LayerType.Conv2D, f"{kind}{i}", filters=filters, **common)
    shifts = output_shifts(size, steps, bits)
    add(LayerType.Dense1D, "classifier", units=CLASSES, output_bits=32, buffer_bits=32, activation=0)
    add(LayerType.Dequantizer, "scores")
    for layer in model.layers:
        variables = layer.variables
        for name in variables.names:
            value = variables[name]
            if name == "weights":
                variables[name] = rng.integers(-64, 64, value.shape).astype(value.dtype)
            elif name == "output_shift" and layer.name != "classifier":
                variables[name] = np.full_like(value, -shifts[layer.name])
            elif name == "max_value":
                variables[name] = np.full_like(value, 255)
            elif name == "scales":
                variables[name] = np.full_like(value, 255.0 if layer.name == "quantize" else 1 / 1024)
    return model
