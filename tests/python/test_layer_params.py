"""LayerParams, the layer enumerations and the Optimizer."""
import collections
import copy
import pydoc

import numpy as np
import pytest

from lumeq import core
from lumeq.core import LayerParams, LayerType


def conv_params(**entries):
    return LayerParams(LayerType.Conv2D, entries)


def test_layer_type_members():
    assert LayerType(26).name == "StatefulRecurrent"
    names = list(LayerType.__members__)
    assert names.index("StatefulRecurrent") == names.index("Dense1D") - 1
    assert core.WispPostProcessing is LayerType.WispPostProcessing
    assert LayerType.Conv2D != 14 and int(LayerType.Conv2D) == 14


def test_padding_documents_itself_and_its_members():
    same = "Padded so that output size is input size divided by the stride. It always produces a {} padding."
    assert core.Padding.__doc__.split("\n\nMembers:")[0] == (
        "Sets the effective padding of the input for convolution, thereby determining the output dimensions. "
        "Naming conventions are the same as Keras/Tensorflow.")
    for member, doc in (("Valid", "No padding"), ("Same", same.format("bottom right")),
                        ("SameUpper", same.format("top left"))):
        assert f"  {member} : {doc}" in core.Padding.__doc__


def test_tuple_names_read_their_two_keys():
    params = conv_params(kernel_width=3, kernel_height=5)
    assert params.kernel_size == [3, 5]
    assert params.get("kernel_size") == [3, 5]
    assert params.get("kernel_width") == 3
    assert not params.has("kernel_size")
    assert dir(params) == ["kernel_height", "kernel_width"]
    assert params.layer_type == LayerType.Conv2D


def test_a_stored_tuple_name_reads_as_its_int():
    params = conv_params(kernel_size=3)
    assert params.kernel_size == 3
    assert params.has("kernel_size")


@pytest.mark.parametrize(
    "name, missing",
    [("pool_size", "pooling_width"), ("foo", "foo"), ("kernel_stride", "stride_x")],
)
def test_missing_keys_raise_value_error(name, missing):
    params = LayerParams(LayerType.InputData, {"input_width": 4})
    with pytest.raises(ValueError, match=f"^Key {missing} not found$") as error:
        getattr(params, name)
    assert isinstance(error.value, AttributeError)
    with pytest.raises(ValueError, match=f"^Key {missing} not found$"):
        params.get(name)


def test_entries_accept_any_mapping():
    class Items:
        def items(self):
            return [("units", 4)]

    class Frozen(collections.abc.Mapping):
        def __init__(self, d):
            self.d = d

        def __getitem__(self, k):
            return self.d[k]

        def __iter__(self):
            return iter(self.d)

        def __len__(self):
            return len(self.d)

    for entries in (Items(), Frozen({"units": 4}), collections.OrderedDict(units=4)):
        assert LayerParams(LayerType.FullyConnected, entries).units == 4


@pytest.mark.parametrize(
    "layer_type, entries",
    [
        (LayerType.FullyConnected, {"units": 2**31}),
        (LayerType.FullyConnected, {"units": 1.5}),
        (LayerType.FullyConnected, {"units": (1, 2)}),
        (LayerType.FullyConnected, {1: 2}),
        (LayerType.FullyConnected, [("units", 1)]),
        (LayerType.FullyConnected, None),
        (3, {"units": 1}),
    ],
)
def test_bad_constructor_arguments_raise_type_error(layer_type, entries):
    with pytest.raises(TypeError):
        LayerParams(layer_type, entries)


def test_any_int_value_is_accepted_here():
    assert LayerParams(LayerType.FullyConnected, {"units": -5}).units == -5
    assert LayerParams(LayerType.FullyConnected, {"units": -(2**31)}).units == -(2**31)


def test_copy_is_independent():
    params = conv_params(kernel_width=3)
    clone = copy.copy(params)
    assert clone is not params
    assert clone.layer_type == LayerType.Conv2D and dir(clone) == ["kernel_width"]


def test_params_are_read_only():
    params = conv_params(kernel_width=3)
    with pytest.raises((AttributeError, TypeError)):
        params["kernel_width"] = 4
    assert params.kernel_width == 3


def test_lumeq_unsupervised_defaults():
    optimizer = core.LumeqUnsupervised(10)
    assert dir(optimizer) == [
        "initial_plasticity",
        "learning_competition",
        "min_plasticity",
        "num_classes",
        "num_weights",
        "plasticity_decay",
    ]
    assert optimizer.get("num_weights") == 10.0
    assert optimizer.num_classes == 1.0
    assert optimizer.min_plasticity == 0.10000000149011612
    assert optimizer.plasticity_decay == 0.25
    assert optimizer.learning_type == 0
    assert core.LumeqUnsupervised(10, min_plasticity=0.1).min_plasticity == 0.1
    assert core.LumeqUnsupervised(0, initial_plasticity=5).initial_plasticity == 5.0


def test_optimizer_refusals():
    with pytest.raises(TypeError):
        core.Optimizer()
    for bad in (-1, 2**32, 1.0):
        with pytest.raises(TypeError):
            core.LumeqUnsupervised(bad)
    with pytest.raises(TypeError):
        core.LumeqUnsupervised(1, initial_plasticity="x")
    with pytest.raises(ValueError, match="^Key foo not found$"):
        core.LumeqUnsupervised(1).foo


@pytest.mark.parametrize("params", [conv_params(kernel_width=3), core.LumeqUnsupervised(3, 2)],
                         ids=["LayerParams", "Optimizer"])
def test_python_protocols_see_missing_keys_as_missing_attributes(params):
    assert not hasattr(params, "foo") and getattr(params, "foo", None) is None
    clone = copy.deepcopy(params)
    assert type(clone) is type(params) and clone is not params
    assert [clone.get(k) for k in dir(clone)] == [params.get(k) for k in dir(params)]
    wrapped = np.asarray(params)
    assert wrapped.shape == () and wrapped.dtype == object and wrapped[()] is params
    assert type(params).__name__ in pydoc.render_doc(params)


def test_optimizer_copy():
    optimizer = core.LumeqUnsupervised(3, 2)
    clone = copy.copy(optimizer)
    assert isinstance(clone, core.Optimizer) and clone is not optimizer
    assert [clone.get(k) for k in dir(clone)] == [optimizer.get(k) for k in dir(optimizer)]
