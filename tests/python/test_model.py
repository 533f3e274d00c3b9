"""Model: construction, copies from layers, structure, mapping and its
sequences."""
import gc
import subprocess
import sys

import numpy as np
import pytest

from lumeq import core
from lumeq.core import LayerType as T, Model
from model_builders import (conv2d, conv2d_reference, dense1d, dense_model, depthwise_conv2d_reference, input_data,
                            layer, learning_model, randomize, sequential, v2_device)


def test_empty_model():
    for model in (Model(), Model([]), Model(layers=())):
        assert model.layer_count == 0 and model.layers == [] and model.sequences == []
        assert model.learning is None and model.device is None and model.power_events == []
        assert model.metrics.names == [] and model.component_count == {} and model.external_memory_size == 0
        model.pop_layer()  # nothing to remove
    with pytest.raises(ValueError, match="Can't get input dimensions on empty model."):
        Model().input_shape
    with pytest.raises(ValueError, match="Can't get output dimensions on empty model."):
        Model().output_shape


def test_structure_and_layer_access():
    model = sequential(input_data(8, 8, 3), conv2d("conv", 4, stride=2), layer(T.Dequantizer, "deq"))
    assert model.layer_count == 3 and [item.name for item in model.layers] == ["in", "conv", "deq"]
    assert model.input_shape == [8, 8, 3] and model.output_shape == [4, 4, 4]
    assert model.get_layer("conv") is model.get_layer(1) and model.get_layer(np.uint8(1)).name == "conv"
    assert model.macs > 0 and model.ip_version == core.v2
    with pytest.raises(ValueError, match="The layer named 'nope' doesn't exist."):
        model.get_layer("nope")
    with pytest.raises(ValueError, match=r"No layer at index 3\."):
        model.get_layer(3)
    for bad in (-1, 2.0, None):
        with pytest.raises(TypeError):
            model.get_layer(bad)
    with pytest.raises(ValueError, match="Only layers instantiated using Layer::create can be added to a Model."):
        model.add(None)
    model.pop_layer()
    assert model.layer_count == 2 and model.output_shape == [4, 4, 4]
    # Inbound layers as any sequence, here a generator.
    model.add(dense1d("d", 5), (item for item in model.layers[1:]))
    assert [item.name for item in model.get_layer("d").inbounds] == ["conv"]


def test_constructor_arguments_that_match_no_overload():
    for bad in (None, 3, 3.5):
        with pytest.raises(TypeError):
            Model(bad)
    with pytest.raises(RuntimeError, match="^Invalid layer received$"):
        Model([input_data(1, 1, 4), None])


def test_copies_from_layers_are_independent():
    first = dense_model()
    second = Model(first.layers)
    assert [item.name for item in second.layers] == [item.name for item in first.layers]
    assert all(a is not b for a, b in zip(first.layers, second.layers))
    weights = first.get_layer("dense").variables["weights"]
    second.get_layer("dense").variables["weights"] = np.ones_like(weights)
    np.testing.assert_array_equal(first.get_layer("dense").variables["weights"], weights)
    assert first.get_layer("dense").inbounds[0] is first.get_layer("in")


@pytest.mark.parametrize("bits, signed", [(8, 1), (4, 0)])
def test_copy_without_input_layer_gets_one(bits, signed):
    source = sequential(input_data(6, 5, 3, bits=bits), conv2d("conv", 4), conv2d("conv2", 2))
    copy = Model(source.layers[1:])
    first = copy.layers[0]
    assert first.name == "InputData" and copy.layer_count == 3
    params = first.parameters
    assert (params.input_width, params.input_height, params.input_channels) == (6, 5, 3)
    assert (params.input_bits, params.input_signed) == (bits, signed)
    assert copy.output_shape == source.output_shape


def test_copy_of_a_compiled_last_layer_keeps_its_learning():
    source = learning_model(num_classes=2)
    x = np.random.default_rng(0).integers(0, 2, (4, 1, 1, 64), dtype=np.uint8)
    source.fit(x, [0, 1, 0, 1])
    copy = Model(source.layers)
    assert copy.learning.num_classes == 2 and copy.learning.num_weights == source.learning.num_weights
    for name in source.layers[1].variables.names:
        np.testing.assert_array_equal(copy.layers[1].variables[name], source.layers[1].variables[name])
    np.testing.assert_array_equal(copy.forward(x), source.forward(x))


def test_learning_view_outlives_the_parameters_it_showed():
    model = learning_model(num_classes=2)
    learning = model.learning
    model.add_classes(1)
    model.pop_layer()
    gc.collect()
    assert learning.num_classes == 2 and model.learning is None


def test_compile_and_map_errors():
    model = learning_model()
    with pytest.raises(RuntimeError, match="Model was already compiled."):
        model.compile(core.LumeqUnsupervised(num_weights=4))
    with pytest.raises(RuntimeError):
        fresh = dense_model()
        fresh.compile(None)
    with pytest.raises(RuntimeError, match="Cannot map on hardware only without device."):
        model._map(None, True)
    model._map(None)
    model._map(device=None, hw_only=False, constraints=None)
    assert model.device is None


def test_software_sequence():
    model = dense_model()
    model._map(None)
    sequences = model.sequences
    assert len(sequences) == 1
    sequence = sequences[0]
    assert sequence.backend == core.Software and sequence.name == "SW/dense-deq"
    assert sequence.program is None
    parts = sequence.program_parts
    assert parts.program_info is None and parts.program_data is None
    passes = sequence.passes
    assert len(passes) == 1 and [item.name for item in passes[0].layers] == ["dense", "deq"]
    assert passes[0].layers[0] is model.get_layer("dense")
    again = sequence.passes
    assert again is not passes and again[0] is passes[0]
    # Sequences outlive a new mapping and the model itself.
    model.pop_layer()
    model.add(dense1d("more", 3))
    assert model.sequences[0].name == "SW/dense-more" and sequence.name == "SW/dense-deq"
    del model, sequences
    gc.collect()
    assert parts.program_info is None and sequence.passes[0].layers[1].name == "deq"
    for cls in (core.Sequence, core.Pass, core.ProgramParts):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(AttributeError):
        sequence.name = "x"


# Builds a chain of 20,000 Dequantizers, then drops the model on a thread of
# 256 KiB of stack: exits with 0 unless the release overflows it.
RELEASE_ON_A_SMALL_STACK = """
import threading
from lumeq.core import LayerParams, LayerType, Layer, Model
model = Model()
model.add(Layer(LayerParams(LayerType.InputData, dict(input_width=1, input_height=1, input_channels=1,
                                                      input_bits=8, input_signed=0)), "in"))
for _ in range(20000):
    model.add(Layer(LayerParams(LayerType.Dequantizer, {}), ""))
held = [model]
del model
threading.stack_size(256 << 10)
thread = threading.Thread(target=held.clear)
thread.start()
thread.join()
print("released")
"""


def test_a_long_chain_is_released_on_a_small_stack():
    result = subprocess.run([sys.executable, "-c", RELEASE_ON_A_SMALL_STACK], capture_output=True, text=True)
    assert result.returncode == 0 and result.stdout.strip() == "released", result.stderr


REFERENCES = {T.Conv2D: conv2d_reference, T.DepthwiseConv2D: depthwise_conv2d_reference}


@pytest.mark.parametrize("kind", [T.Conv2D, T.DepthwiseConv2D], ids=["Conv2D", "DepthwiseConv2D"])
@pytest.mark.parametrize("window", [-1, 2], ids=["global", "2/2"])
@pytest.mark.parametrize("pool_type", [3, -1])
def test_a_pool_type_of_no_kind_runs_and_maps_unpooled(kind, window, pool_type):
    """On a 1x1 map a global or 2/2 window keeps the size: the layer runs
    unpooled on the CPU and maps as its pool_type 0 twin does on the second
    generation, in hybrid and in hardware-only mode."""
    def model_of(pool_type):
        filters = dict(filters=8) if kind == T.Conv2D else {}
        model = sequential(input_data(1, 1, 8),
                           layer(kind, "p", kernel_size=3, kernel_stride=1, padding=1, pool_type=pool_type,
                                 pool_size=window, pool_stride=window, output_bits=8, buffer_bits=32, activation=1,
                                 **filters))
        randomize(model, np.random.default_rng(5))
        return model

    model, twin = model_of(pool_type), model_of(0)
    x = np.random.default_rng(6).integers(0, 256, (2, 1, 1, 8), dtype=np.uint8)
    expected = np.stack([REFERENCES[kind](model.get_layer("p"), s) for s in x])
    np.testing.assert_array_equal(model.forward(x), expected)
    for hw_only in (False, True):
        model._map(v2_device(), hw_only)
        twin._map(v2_device(), hw_only)
        assert [s.name for s in model.sequences] == [s.name for s in twin.sequences] == ["HW/p"]
        assert model.sequences[0].program == twin.sequences[0].program


@pytest.mark.parametrize("window", [16, 100])
@pytest.mark.parametrize("pool_type", [0, 1, 3])
def test_an_input_conv2d_pooling_wider_than_the_hrc_fields(pool_type, window):
    """The HRC's pooling fields hold 4 bits. Unpooled, an InputConv2D maps
    whatever window it names, as its twin of window -1 does; a max pooling the
    HRC does not run is refused by its check, and hybrid mode runs the layer
    on the CPU."""
    def model_of(pool_type, window):
        model = sequential(layer(T.InputConv2D, "p", input_x=5, input_y=5, input_channels=3, filters=8,
                                 kernel_size=5, kernel_stride=5, padding=1, pool_type=pool_type, pool_size=window,
                                 pool_stride=window, output_bits=8, buffer_bits=32, activation=1))
        randomize(model, np.random.default_rng(5))
        return model

    model = model_of(pool_type, window)
    x = np.random.default_rng(6).integers(0, 256, (2, 5, 5, 3), dtype=np.uint8)
    on_cpu = model.forward(x)
    if pool_type == 1:
        with pytest.raises(RuntimeError) as refused:
            model._map(v2_device(), True)
        assert str(refused.value) == (
            "Cannot map layer 'p'. Unsupported max-pooling size, max-pooling stride combinaison. The only "
            "supported combinaison of (Pool_size, Pool_stride) are :(2, 2) or (3, 2). Received (%d, %d)."
            % (window, window))
        model._map(v2_device(), False)
        assert [s.name for s in model.sequences] == ["SW/p"]
        np.testing.assert_array_equal(model.forward(x), on_cpu)
        return
    twin = model_of(0, -1)
    for hw_only in (False, True):
        model._map(v2_device(), hw_only)
        twin._map(v2_device(), hw_only)
        assert [s.name for s in model.sequences] == [s.name for s in twin.sequences] == ["HW/p"]
        assert model.sequences[0].program == twin.sequences[0].program
