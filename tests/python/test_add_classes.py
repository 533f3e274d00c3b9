"""Model.add_classes: a wider compiled last layer that keeps what the old one
learned, and a model left as it was when that cannot be done."""
import struct

import cramjam
import numpy as np
import pytest

from lumeq import core
from lumeq.core import LayerType as T, Model
from model_builders import dense_model, fully_connected_model, input_data, layer, learning_model, sequential


def trained(units=10, num_classes=2):
    model = learning_model(units=units, num_classes=num_classes)
    x = np.random.default_rng(2).integers(0, 2, (8, 1, 1, 64), dtype=np.uint8)
    model.fit(x, np.arange(8) % num_classes)
    return model


def variables(model):
    fc = model.layers[-1]
    return {name: fc.variables[name] for name in fc.variables.names}


def test_new_neurons_follow_the_learned_ones():
    model = trained(units=10, num_classes=2)
    old = variables(model)
    model.add_classes(3)
    fc = model.layers[-1]
    assert fc.name == "fc" and fc.parameters.units == 25 and model.layer_count == 2
    assert model.learning.num_classes == 5 and model.learning.num_weights == 16
    new = variables(model)
    assert new["weights"].shape == (1, 1, 64, 25)
    np.testing.assert_array_equal(new["weights"][..., :10], old["weights"])  # per input, the old neurons first
    for name in old:
        if name != "weights":
            np.testing.assert_array_equal(new[name][:10], old[name])
    # The model learns the new classes.
    model.fit(np.ones((2, 1, 1, 64), np.uint8), 4)


def test_the_layer_is_added_after_its_own_inbound_layers():
    """A last layer fed by an earlier layer (not the one before it in model
    order) keeps that inbound layer."""
    model = sequential(input_data(1, 1, 64, bits=1),
                       layer(T.FullyConnected, "side", units=32, weights_bits=1, activation=1, act_bits=1))
    model.add(layer(T.FullyConnected, "fc", units=4, weights_bits=1, activation=0, act_bits=1),
              [model.get_layer("in")])
    model.compile(core.LumeqUnsupervised(num_weights=8, num_classes=2))
    model.add_classes(1)
    assert [item.name for item in model.get_layer("fc").inbounds] == ["in"]
    assert model.get_layer("fc").parameters.units == 6


@pytest.mark.parametrize("make, count, error, message", [
    (trained, 0, ValueError, r"^The number of classes to add must be positive\.$"),
    (trained, -1, ValueError, r"^The number of classes to add must be positive\.$"),
    (Model, 1, RuntimeError, r"^The model must have at least one layer\.$"),
    (dense_model, 1, RuntimeError, r"^The last layer must be a FullyConnected layer\.$"),
    (fully_connected_model, 1, RuntimeError, r"^The last layer must be compiled\.$"),
    (lambda: learning_model(num_classes=0), 1, RuntimeError, "positive number of classes"),
    (trained, 2 ** 30, ValueError, "^Too many units for the new layer\\.$"),
])
def test_refusals_leave_the_model_unchanged(make, count, error, message):
    model = make()
    before = model.to_buffer() if model.layer_count else None
    with pytest.raises(error, match=message):
        model.add_classes(count)
    assert (model.to_buffer() if model.layer_count else None) == before
    with pytest.raises(TypeError):
        model.add_classes(1.5)


def test_a_failed_widening_restores_the_learned_layer(tmp_path):
    """A model file whose learning parameters hold 2.5 classes: 10 units make
    4 per class, 14 units for 3.5 classes are refused when compiling the new
    layer, after the old one was taken out. It comes back as it was."""
    buffer = trained(units=10, num_classes=2).to_buffer()
    two = struct.pack("<d", 2.0)
    assert buffer.count(two) == 1
    path = tmp_path / "odd.fbz"
    path.write_bytes(bytes(cramjam.snappy.compress_raw(buffer.replace(two, struct.pack("<d", 2.5)))))
    model = Model(str(path))
    before, old_layer = model.to_buffer(), model.layers[-1]
    with pytest.raises(ValueError, match="The number of neurons must be a multiple of the number of classes."):
        model.add_classes(1)
    assert model.to_buffer() == before and model.layers[-1] is old_layer
    assert model.learning.num_classes == 2.5
    x = np.ones((1, 1, 1, 64), np.uint8)
    model.fit(x, 1)  # still compiled
