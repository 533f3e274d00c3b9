"""Model files, and copies from layers, of models compiled for learning and
then changed: a compiled layer keeps its learning variables when the model
drops its learning parameters (a layer added or removed after compiling),
and the file stores them with the layer."""
from pathlib import Path

import cramjam
import numpy as np
import pytest

from lumeq import core
from lumeq.core import LayerType as T, Model
from model_builders import input_data, layer, sequential

# The buffer an earlier build wrote for compiled() with fc's variables set by
# hand, then a FullyConnected fc2 of 2 units added.
EARLIER_BUILD = Path(__file__).resolve().parents[1] / "model" / "data" / "learning_variables_without_learning.buf"

SAMPLES = (np.arange(8 * 16).reshape(8, 1, 1, 16) * 7 // 3 % 2).astype(np.uint8)


def fully_connected(name, units=4):
    return layer(T.FullyConnected, name, units=units, weights_bits=1, activation=1, act_bits=1)


def unsupervised(num_weights=3, num_classes=2):
    return core.LumeqUnsupervised(num_weights=num_weights, num_classes=num_classes, initial_plasticity=0.5,
                                  learning_competition=0.25)


def compiled():
    """in: InputData 1 x 1 x 16 of 1 bit -> fc: FullyConnected of 4 units,
    compiled for learning (3 weights, 2 classes)."""
    model = sequential(input_data(1, 1, 16, bits=1), fully_connected("fc"))
    model.compile(unsupervised())
    return model


def outcome(model):
    """The outputs of a forward pass, or the text of its refusal."""
    try:
        return model.forward(SAMPLES).tobytes()
    except (RuntimeError, ValueError) as error:
        return "refused: " + str(error)


def description(model):
    learning = model.learning
    return {
        "layers": [(item.name, [inbound.name for inbound in item.inbounds],
                    {name: item.variables[name].tobytes() for name in item.variables.names})
                   for item in model.layers],
        "learning": None if learning is None else {key: getattr(learning, key) for key in dir(learning)},
    }


def expect_round_trip(model, path):
    """Saved and loaded again, the model has the same layers, names, links,
    variables and learning, writes the same bytes and gives the same outputs."""
    model.save(str(path))
    loaded = Model(str(path))
    assert description(loaded) == description(model)
    assert loaded.to_buffer() == model.to_buffer()
    assert outcome(loaded) == outcome(model)


def readd_fc(model):
    fc = model.get_layer("fc")
    model.pop_layer()
    model.add(fc)


def fit(model):
    model.fit(SAMPLES, [0, 1, 1, 0, 1, 0, 0, 1])


SEQUENCES = {
    "add fc2": lambda m: m.add(fully_connected("fc2")),
    "add a Dequantizer": lambda m: m.add(layer(T.Dequantizer, "deq")),
    "add fc2, compile it": lambda m: (m.add(fully_connected("fc2")), m.compile(unsupervised(2, 4))),
    "pop fc, add it again": readd_fc,
    "pop fc, add it again, compile": lambda m: (readd_fc(m), m.compile(unsupervised())),
    "fit, add fc2": lambda m: (fit(m), m.add(fully_connected("fc2"))),
    "fit, add_classes": lambda m: (fit(m), m.add_classes(1)),
    "add_classes, add a Dequantizer": lambda m: (m.add_classes(2), m.add(layer(T.Dequantizer, "deq"))),
    "add_classes, pop fc, add it again": lambda m: (m.add_classes(1), readd_fc(m)),
    "add fc2, compile, fit, add_classes, pop fc2": lambda m: (
        m.add(fully_connected("fc2")), m.compile(unsupervised(2, 2)), fit(m), m.add_classes(1), m.pop_layer()),
}


@pytest.mark.parametrize("change", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_models_changed_after_compiling_load_from_their_file(change, tmp_path):
    model = compiled()
    change(model)
    expect_round_trip(model, tmp_path / "model.fbz")


@pytest.mark.parametrize("change", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_copies_of_their_layers_keep_the_learning_variables(change):
    model = compiled()
    change(model)
    copy = Model(model.layers)
    assert description(copy) == description(model)
    assert outcome(copy) == outcome(model)


def add_deq_pop(model):
    model.add(layer(T.Dequantizer, "deq"))
    model.pop_layer()


RECOMPILED = {
    "add a Dequantizer, pop it": add_deq_pop,
    "pop fc, add it again": readd_fc,
    "fit, add a Dequantizer, pop it": lambda m: (fit(m), add_deq_pop(m)),
}


@pytest.mark.parametrize("num_weights", [15, 16, 17, 100])
@pytest.mark.parametrize("change", RECOMPILED.values(), ids=RECOMPILED.keys())
def test_compiling_again_refuses_what_a_file_could_not_hold(change, num_weights, tmp_path):
    """A layer compiled before, compiled again once its model dropped its
    learning, is refused what a fresh layer of 16 inputs is refused, as
    reading the file back would be; the model stays as it was."""
    model = compiled()
    change(model)
    before = description(model), model.to_buffer()
    if num_weights > 16:
        with pytest.raises(IndexError, match=f"^Cannot set {num_weights} values for a tensor of size 16$"):
            model.compile(unsupervised(num_weights))
        assert (description(model), model.to_buffer()) == before
    else:
        model.compile(unsupervised(num_weights))
        fit(model)
    expect_round_trip(model, tmp_path / "model.fbz")
    assert description(Model(model.layers)) == description(model)


def test_files_of_earlier_builds_load(tmp_path):
    path = tmp_path / "earlier.fbz"
    path.write_bytes(bytes(cramjam.snappy.compress_raw(EARLIER_BUILD.read_bytes())))
    model = Model(str(path))
    assert model.learning is None
    assert [item.name for item in model.layers] == ["in", "fc", "fc2"]
    fc = model.get_layer("fc")
    np.testing.assert_array_equal(fc.variables["threshold_learning"], [5, 6, 7, 8])
    np.testing.assert_array_equal(fc.variables["thswap"], [1, 2, 3, 1])
    # Neuron j is connected to inputs j, j + 4 and j + 8.
    expected = np.zeros((1, 1, 16, 4), np.int8)
    for j in range(4):
        expected[0, 0, [j, j + 4, j + 8], j] = 1
    np.testing.assert_array_equal(fc.variables["weights"], expected)
    expect_round_trip(model, tmp_path / "again.fbz")


# Files an earlier build wrote after compiling fc (16 inputs, potentials as
# outputs) again with num_weights 17, after a Dequantizer was added and
# removed, or after fc was removed and added again (see
# tests/model/learning_older_files_test.cpp).
MORE_WEIGHTS_THAN_INPUTS = {
    "add_pop": [[4, 4, 4, 4], [4, 2, 1, 3], [0, 2, 3, 1], [1, 3, 2, 2]],
    "readd": [[0, 0, 0, 0]] * 4,
}
PROBES = np.array([[(mask >> p) & 1 for p in range(16)] for mask in (0xFFFF, 0x00FF, 0xFF00, 0x5A5A)],
                  np.uint8).reshape(4, 1, 1, 16)


@pytest.mark.parametrize("name", MORE_WEIGHTS_THAN_INPUTS)
def test_files_with_more_weights_than_inputs_load_copy_and_stay_on_refusal(name, tmp_path):
    fixture = EARLIER_BUILD.parent / f"more_weights_than_inputs_{name}.buf"
    path = tmp_path / "earlier.fbz"
    path.write_bytes(bytes(cramjam.snappy.compress_raw(fixture.read_bytes())))
    model = Model(str(path))
    assert model.learning.num_weights == 17
    np.testing.assert_array_equal(model.forward(PROBES).reshape(4, 4), MORE_WEIGHTS_THAN_INPUTS[name])
    expect_round_trip(model, tmp_path / "again.fbz")
    copy = Model(model.layers)
    assert description(copy) == description(model)
    # A wider layer would be set up afresh, which 16 inputs refuse: the
    # model stays as it was, compiled.
    before = description(model), model.to_buffer()
    with pytest.raises(IndexError, match="^Cannot set 17 values for a tensor of size 16$"):
        model.add_classes(1)
    assert (description(model), model.to_buffer()) == before


@pytest.mark.parametrize("seed", range(6))
def test_random_building_sequences_load_after_every_step(seed, tmp_path):
    rng = np.random.default_rng(seed)
    model, popped = compiled(), None
    for step in range(30):
        call = int(rng.integers(7))
        try:
            if call == 0:
                model.add(fully_connected(f"f{step}", units=int(rng.choice([2, 4]))))
            elif call == 1:
                model.add(layer(T.Dequantizer, f"d{step}"))
            elif call == 2:
                popped = model.layers[-1] if model.layer_count > 1 else popped
                model.pop_layer()
            elif call == 3 and popped is not None:
                model.add(popped)
            elif call == 4:
                model.compile(unsupervised(int(rng.integers(1, 4)), int(rng.integers(1, 3))))
            elif call == 5:
                model.fit(SAMPLES, int(rng.integers(2)))
            elif call == 6:
                model.add_classes(int(rng.integers(1, 3)))
        except (RuntimeError, ValueError, IndexError):
            pass  # refused: the sequence goes on from the model as it was left
        if model.layer_count == 0:
            model, popped = compiled(), None
        expect_round_trip(model, tmp_path / f"step{step}.fbz")
