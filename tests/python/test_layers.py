"""Layer: made from LayerParams, its properties, parameters and variables."""
import gc

import numpy as np
import pytest

from lumeq import core
from lumeq.core import NP, Layer, LayerParams, LayerType as T

VALID = {
    T.InputData: dict(input_bits=8, input_width=8, input_height=8, input_channels=3, input_signed=0),
    T.InputConvolutional: dict(input_width=32, input_height=32, input_channels=3, kernel_width=5, kernel_height=5,
                               padding=1, filters=16, stride_x=1, stride_y=1, weights_bits=8, pooling_width=-1,
                               pooling_height=-1, pool_type=0, pooling_stride_x=-1, pooling_stride_y=-1,
                               activation=1, act_bits=4, padding_value=0),
    T.FullyConnected: dict(units=10, weights_bits=1, activation=1, act_bits=1),
    T.Convolutional: dict(kernel_width=3, kernel_height=3, padding=1, filters=8, stride_x=1, stride_y=1,
                          weights_bits=8, pooling_width=-1, pooling_height=-1, pool_type=0, pooling_stride_x=-1,
                          pooling_stride_y=-1, activation=1, act_bits=4),
    T.Add: dict(output_bits=8, buffer_bits=32),
    T.Concatenate: {},
    T.Conv2D: dict(filters=8, kernel_size=3, kernel_stride=1, padding=0, pool_type=0, pool_size=-1, pool_stride=-1,
                   output_bits=8, buffer_bits=32, activation=1),
    T.InputConv2D: dict(input_x=32, input_y=32, input_channels=3, kernel_size=3, filters=16, kernel_stride=1,
                        padding=1, pool_type=0, pool_size=-1, pool_stride=-1, output_bits=8, buffer_bits=32,
                        activation=1),
    T.DepthwiseConv2D: dict(kernel_size=3, kernel_stride=1, padding=1, pool_type=0, pool_size=-1, pool_stride=-1,
                            output_bits=8, buffer_bits=32, activation=1),
    T.Conv2DTranspose: dict(filters=32, kernel_size=3, output_bits=8, buffer_bits=32, activation=1),
    T.Dequantizer: {},
    T.DepthwiseConv2DTranspose: dict(kernel_size=4, output_bits=8, buffer_bits=32, activation=1),
    T.BufferTempConv: dict(filters=32, fifo_size=5, output_bits=8, buffer_bits=32, activation=1),
    T.DepthwiseBufferTempConv: dict(fifo_size=5, output_bits=8, buffer_bits=32, activation=1),
    T.StatefulRecurrent: dict(subsample=2, stateful_channels=64, output_channels=32, buffer_bits=32, output_bits=8,
                              post_op_buffer_bits=32, internal_state_bits=16, activation=0),
    T.Dense1D: dict(units=10, output_bits=8, buffer_bits=32, activation=0),
    T.Quantizer: dict(output_bits=8, input_width=32, input_height=24, input_channels=3, output_signed=1,
                      channels_first=0),
    T.WispPostProcessing: dict(buffer_bits=44),
}
VALID[T.SeparableConvolutional] = VALID[T.Convolutional]

# The component type each layer type can be placed on (None: host side only).
TARGET = {
    T.InputData: None, T.Quantizer: None, T.Dequantizer: None,
    T.InputConvolutional: NP.HRC, T.InputConv2D: NP.HRC,
    T.FullyConnected: NP.FNP3, T.Dense1D: NP.FNP2,
    T.Add: NP.SKIP_DMA_STORE, T.Concatenate: NP.SKIP_DMA_LOAD,
    T.BufferTempConv: NP.TNP_B, T.DepthwiseBufferTempConv: NP.TNP_B,
    T.StatefulRecurrent: NP.TNP_R, T.WispPostProcessing: NP.TNP_R,
}
FAMILY = {NP.HRC: 1, NP.CNP1: 2, NP.CNP2: 2, NP.FNP2: 3, NP.FNP3: 3, NP.SKIP_DMA_STORE: 4, NP.SKIP_DMA_LOAD: 4,
          NP.TNP_B: 5, NP.TNP_R: 6}
SPLITTABLE = {T.Convolutional, T.SeparableConvolutional, T.Conv2D, T.DepthwiseConv2D, T.Conv2DTranspose,
              T.DepthwiseConv2DTranspose, T.BufferTempConv, T.DepthwiseBufferTempConv}


def make(layer_type, name="layer", **changes):
    return Layer(LayerParams(layer_type, {**VALID[layer_type], **changes}), name)


def input_conv2d(**changes):
    return make(T.InputConv2D, **changes)


@pytest.mark.parametrize("layer_type", [t for t in T.__members__.values() if t != T.Unknown])
def test_every_layer_type_is_made_from_params(layer_type):
    layer = make(layer_type, name="my layer")
    assert layer.name == "my layer"
    assert layer.parameters.layer_type == layer_type
    assert layer.splittable == (layer_type in SPLITTABLE)
    target = TARGET.get(layer_type, NP.CNP1)
    for np_type in NP.Type.__members__.values():
        expected = target is not None and FAMILY[np_type] == FAMILY[target]
        assert layer.is_target_component(np_type) == expected, np_type
    assert layer.inbounds == [] and layer.mapping is None


def test_pairs_of_component_types_answer_alike():
    dense = make(T.Dense1D)
    assert dense.is_target_component(NP.FNP3) and not dense.is_target_component(NP.CNP2)
    add = make(T.Add)
    assert add.is_target_component(NP.SKIP_DMA_STORE) and add.is_target_component(NP.SKIP_DMA_LOAD)
    with pytest.raises(TypeError):
        add.is_target_component(4)


def test_refused_layers():
    with pytest.raises(ValueError, match=r"^Invalid layer type\.$"):
        Layer(LayerParams(T.Unknown, {}), "x")
    with pytest.raises(ValueError, match=r"^Parameter kernel_size cannot be 0\.$"):
        input_conv2d(kernel_size=0)
    with pytest.raises(RuntimeError, match="^Expected keys : "):
        make(T.Add, extra=1)
    for args in [(None, "x"), (LayerParams(T.Add, VALID[T.Add]),), ({"units": 1}, "x"),
                 (LayerParams(T.Add, VALID[T.Add]), None)]:
        with pytest.raises(TypeError):
            Layer(*args)


def test_layer_keyword_arguments_and_param_copy():
    params = LayerParams(T.Dense1D, VALID[T.Dense1D])
    layer = Layer(params=params, name="d")
    assert layer.parameters.units == 10 and layer.parameters is not params


def test_unbuilt_layer_shapes():
    conv = make(T.Conv2D)
    with pytest.raises(RuntimeError, match=r"^Cannot get input size before it is set\.$"):
        conv.input_dims
    with pytest.raises(RuntimeError, match=r"^Cannot get output size before it is set\.$"):
        conv.output_dims
    with pytest.raises(RuntimeError, match=r"^Layer must be built to get its input bits\.$"):
        conv.input_bits
    source = input_conv2d()
    assert source.output_dims == [32, 32, 16]
    assert source.input_bits == 8 and source.output_signed is True and source.macs > 0


def test_read_only_properties():
    layer = input_conv2d()
    for name in ("name", "variables", "parameters", "macs", "inbounds"):
        with pytest.raises(AttributeError):
            setattr(layer, name, None)


def test_parameters_and_variables_outlive_the_layer_variable():
    layer = input_conv2d(kernel_size=5)
    params, variables = layer.parameters, layer.variables
    assert layer.variables is variables  # the layer's own object
    del layer
    gc.collect()
    assert params.kernel_size == 5
    assert variables["weights"].shape == (5, 5, 3, 16)


# --- Variables ---------------------------------------------------------------

def test_variables_read_as_arrays():
    variables = input_conv2d().variables
    assert variables.names == sorted(variables.names) and "weights" in variables.names
    weights = variables["weights"]
    assert weights.dtype == np.int8 and weights.shape == (3, 3, 3, 16) and weights.flags.c_contiguous
    assert variables["output_scales"].dtype == np.uint8
    with pytest.raises(ValueError, match=r"^No such variable 'nope'\.$"):
        variables["nope"]
    with pytest.raises(TypeError):
        core.Variables()


def test_variables_round_trip_and_copies():
    variables = input_conv2d().variables
    weights = rng_int8((3, 3, 3, 16))
    variables["weights"] = weights
    read = variables["weights"]
    np.testing.assert_array_equal(read, weights)
    read[...] = 0  # a copy: the layer's variable stays
    np.testing.assert_array_equal(variables["weights"], weights)
    variables["weights"] = variables["weights"]
    np.testing.assert_array_equal(variables["weights"], weights)
    # Any memory order is taken in its logical order.
    variables["weights"] = np.asfortranarray(weights)
    np.testing.assert_array_equal(variables["weights"], weights)
    variables["output_scales"] = np.arange(16, dtype="u1")
    np.testing.assert_array_equal(variables["output_scales"], np.arange(16))


def test_narrow_variables_read_and_write_one_value_per_byte():
    variables = make(T.InputConvolutional, weights_bits=4).variables  # int4 weights
    weights = (np.arange(5 * 5 * 3 * 16) % 15 - 7).astype(np.int8).reshape(5, 5, 3, 16)
    variables["weights"] = weights
    np.testing.assert_array_equal(variables["weights"], weights)
    with pytest.raises(ValueError, match="^Invalid value 100. Maximum authorized value is 7$"):
        variables["weights"] = np.full((5, 5, 3, 16), 100, np.int8)
    np.testing.assert_array_equal(variables["weights"], weights)


@pytest.mark.parametrize(
    "value, error, message",
    [
        (np.zeros((3, 3, 3, 16), np.int64), ValueError,
         r"^Unsupported variable type for weights expected int8 received int64$"),
        (np.zeros((3, 3, 3, 16), np.float64), ValueError,
         r"^Unsupported variable type for weights expected int8 received float64$"),
        (np.zeros((3, 3, 3, 16), np.dtype("<i1").newbyteorder(">")), None, None),  # one byte: same dtype
        (np.zeros((3, 3, 16, 3), np.int8), ValueError, r"^Unexpected tensor shape: \( 3 3 16 3 \) instead of"),
        (np.zeros((3, 3, 3), np.int8), ValueError, "Unexpected tensor shape"),
        (np.zeros((1,) * 5, np.int8), ValueError, "Cannot instantiate a Dense with 5 dimensions"),
        (np.zeros((0, 3, 3, 16), np.int8), RuntimeError, "^Cannot have a shape with a dimension set to 0$"),
        ([[1]], TypeError, None),
        (None, TypeError, None),
    ],
)
def test_variable_refusals_leave_it_unchanged(value, error, message):
    variables = input_conv2d().variables
    before = rng_int8((3, 3, 3, 16))
    variables["weights"] = before
    if error is None:
        variables["weights"] = value
        return
    with pytest.raises(error, match=message):
        variables["weights"] = value
    np.testing.assert_array_equal(variables["weights"], before)


def test_byte_swapped_dtype_is_refused():
    variables = input_conv2d().variables
    with pytest.raises(ValueError, match="expected uint8"):
        variables["output_scales"] = np.zeros(16, ">u2")
    scales = make(T.Quantizer).variables
    with pytest.raises(ValueError, match="^Unsupported variable type for scales expected float32 received >f4$"):
        scales["scales"] = np.zeros(3, ">f4")
    scales["scales"] = np.array([0.5, 1, 2], "<f4")
    np.testing.assert_array_equal(scales["scales"], [0.5, 1, 2])


def test_huge_strides_and_views_are_copied_safely():
    variables = input_conv2d().variables
    big = np.zeros((3 * 1000, 3, 3, 16), np.uint8).view(np.int8)[::1000]
    big[...] = 7
    variables["weights"] = big
    assert (variables["weights"] == 7).all()
    base = np.zeros(16, np.uint8)
    variables["output_scales"] = np.lib.stride_tricks.as_strided(base, shape=(16,), strides=(0,))
    assert (variables["output_scales"] == 0).all()


# --- evaluate_bitwidth and Metrics ------------------------------------------

@pytest.mark.parametrize(
    "values, dtype, bits",
    [
        ([0.5, 2.0], np.float32, 0),
        ([-128, 127], np.int8, 8),
        ([0, 1], np.int8, 2),
        ([0, 1], np.uint8, 1),
        ([255], np.uint8, 8),
        ([-5, 3], np.int16, 4),
        ([70000], np.int32, 18),
        ([65535], np.uint16, 16),
    ],
)
def test_evaluate_bitwidth(values, dtype, bits):
    assert core.evaluate_bitwidth(np.array(values, dtype)) == bits
    assert core.evaluate_bitwidth(variable=np.array(values, dtype)) == bits


def test_evaluate_bitwidth_refusals():
    with pytest.raises(RuntimeError, match=r"^Wrong py::array type: cannot evaluate the bitwidth\.$"):
        core.evaluate_bitwidth(np.array([1], np.int64))
    with pytest.raises(TypeError):
        core.evaluate_bitwidth([1, 2])
    assert "Evalutate the maximum bitwidth" in core.evaluate_bitwidth.__doc__


def test_metrics_class():
    with pytest.raises(TypeError):
        core.Metrics()
    assert core.Metrics.names.__doc__ == "The list of metrics names"


def rng_int8(shape):
    return np.random.default_rng(3).integers(-100, 100, size=shape).astype(np.int8)
