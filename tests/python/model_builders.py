"""Small models built as a user would, and a numpy reference of the integer
pipeline of their layers (64-bit arithmetic, floor divisions for right
shifts)."""
import math

import numpy as np

from lumeq import core
from lumeq.core import NP, Device, HwVersion, Layer, LayerParams, LayerType as T, Model


def layer(layer_type, name, **params):
    return Layer(LayerParams(layer_type, params), name)


def input_data(width, height, channels, bits=8, signed=0, name="in"):
    return layer(T.InputData, name, input_bits=bits, input_width=width, input_height=height,
                 input_channels=channels, input_signed=signed)


def dense1d(name, units, activation=0, output_bits=8):
    return layer(T.Dense1D, name, units=units, output_bits=output_bits, buffer_bits=32, activation=activation)


def conv2d(name, filters, stride=1, activation=1, output_bits=8):
    return layer(T.Conv2D, name, filters=filters, kernel_size=3, kernel_stride=stride, padding=1, pool_type=0,
                 pool_size=-1, pool_stride=-1, output_bits=output_bits, buffer_bits=32, activation=activation)


def depthwise_conv2d(name, stride=2, activation=0, output_bits=8):
    return layer(T.DepthwiseConv2D, name, kernel_size=3, kernel_stride=stride, padding=1, pool_type=0,
                 pool_size=-1, pool_stride=-1, output_bits=output_bits, buffer_bits=32, activation=activation)


def recurrent(name, states=64, outputs=64):
    return layer(T.StatefulRecurrent, name, stateful_channels=states, output_channels=outputs, subsample=1,
                 buffer_bits=32, output_bits=8, post_op_buffer_bits=32, internal_state_bits=16, activation=0)


def sequential(*layers):
    model = Model()
    for item in layers:
        model.add(item)
    return model


def dense_model(units=10):
    """InputData (4, 4, 3) -> Dense1D -> Dequantizer."""
    return sequential(input_data(4, 4, 3), dense1d("dense", units), layer(T.Dequantizer, "deq"))


def wisp_model(front_states=None):
    """InputData (1, 16, 64) [-> front] -> r0 -> r1 -> Dequantizer; `front`
    is a recurrent layer with `front_states` states."""
    front = [] if front_states is None else [recurrent("front", states=front_states)]
    return sequential(input_data(1, 16, 64, signed=1), *front, recurrent("r0"), recurrent("r1"),
                      layer(T.Dequantizer, "deq"))


def fully_connected_model(inputs=64, units=10, activation=0):
    """Binary inputs -> FullyConnected with binary weights."""
    return sequential(input_data(1, 1, inputs, bits=1),
                      layer(T.FullyConnected, "fc", units=units, weights_bits=1, activation=activation, act_bits=1))


def learning_model(inputs=64, units=10, num_classes=2, activation=0):
    """fully_connected_model compiled for learning."""
    model = fully_connected_model(inputs, units, activation)
    model.compile(core.LumeqUnsupervised(num_weights=inputs // 4, num_classes=num_classes))
    return model


def v2_device():
    """A virtual second-generation device: 8 CNPs in one column, an HRC and a
    skip DMA."""
    types = {NP.Type.CNP1, NP.Type.CNP2}
    nps = [NP.Info(NP.Ident(1, row, i), types, True) for row in (1, 2) for i in range(4)]
    skip_dmas = [NP.Info(NP.Ident(1, 0, 3, 4), {NP.Type.SKIP_DMA_STORE, NP.Type.SKIP_DMA_LOAD})]
    mesh = NP.Mesh(core.v2, NP.Ident(0, 0, 1), NP.Ident(0, 0, 2), NP.Info.hrc(True), nps, skip_dmas)
    return Device(HwVersion.Proto_v2, mesh)


RANGES = {"weights": (-128, 128), "input_shift": (0, 3), "bias": (-128, 128), "bias_shift": (0, 6),
          "output_scales": (1, 10), "max_value": (32, 256), "max_value_shift": (8, 13), "output_shift": (-12, 1)}


def randomize(model, rng, **ranges):
    """Random values in every integer variable of the model's layers (ranges
    given by name override the defaults), random quarter steps in the
    Dequantizer scales."""
    ranges = {**RANGES, **ranges}
    for item in model.layers:
        variables = item.variables
        for name in variables.names:
            old = variables[name]
            if name == "scales":
                variables[name] = (rng.integers(-16, 17, old.shape) / 4).astype(np.float32)
            elif name in ranges:
                variables[name] = rng.integers(*ranges[name], size=old.shape).astype(old.dtype)


# --- numpy reference ---------------------------------------------------------

def sat(x, bits):
    m = 1 << (bits - 1)
    return np.clip(np.asarray(x, dtype=np.int64), -m, m - 1)


def shift(x, s, rounded=False):
    """Left shift for s >= 0, right shift (halves rounded up when `rounded`)
    for s < 0, per channel (last axis)."""
    x = np.asarray(x, dtype=np.int64)
    s = np.broadcast_to(np.asarray(s, dtype=np.int64), x.shape)
    k = np.maximum(-s, 0)
    right = (x + np.where(rounded & (k > 0), 1 << np.maximum(k - 1, 0), 0)) >> k
    return np.where(s >= 0, x << np.maximum(s, 0), right)


def windows(x, k, stride):
    """Zero-padded 'same' windows of a (w, h, c) array: (ow, oh, k, k, c)."""
    w, h = x.shape[:2]
    ow, oh = math.ceil(w / stride), math.ceil(h / stride)
    pads = [max(stride * (o - 1) + k - n, 0) // 2 for o, n in ((ow, w), (oh, h))]
    big = np.zeros((stride * (ow - 1) + k, stride * (oh - 1) + k, x.shape[2]), np.int64)
    big[pads[0]:pads[0] + w, pads[1]:pads[1] + h] = x[:big.shape[0] - pads[0], :big.shape[1] - pads[1]]
    out = np.empty((ow, oh, k, k, x.shape[2]), np.int64)
    for i in range(ow):
        for j in range(oh):
            out[i, j] = big[stride * i:stride * i + k, stride * j:stride * j + k]
    return out


def post_ops(item, y):
    """Bias, activation and rescale of a layer, from its accumulators."""
    var, par = item.variables, item.parameters
    post = par.post_op_buffer_bits
    y = sat(y + sat(shift(var["bias"], var["bias_shift"]), post), post)
    if par.activation:
        clip = sat(shift(var["max_value"], var["max_value_shift"]), post)
        y = np.clip(y, 0, clip)
    y = sat(y * var["output_scales"].astype(np.int64), post)
    return sat(shift(y, var["output_shift"], rounded=True), par.output_bits)


def conv2d_reference(item, x):
    var, par = item.variables, item.parameters
    x = sat(shift(x, var["input_shift"]), par.buffer_bits)
    kernel = var["weights"][::-1, ::-1].astype(np.int64)  # convolution: the kernel turned
    acc = np.einsum("ijabc,abcf->ijf", windows(x, par.kernel_size, par.kernel_stride), kernel)
    return post_ops(item, sat(acc, par.buffer_bits))


def depthwise_conv2d_reference(item, x):
    var, par = item.variables, item.parameters
    x = sat(shift(x, var["input_shift"]), par.buffer_bits)
    kernel = var["weights"][::-1, ::-1, :, 0].astype(np.int64)
    acc = np.einsum("ijabc,abc->ijc", windows(x, par.kernel_size, par.kernel_stride), kernel)
    return post_ops(item, sat(acc, par.buffer_bits))


def dequantize_reference(item, y):
    return y.astype(np.float32) * item.variables["scales"]
