"""Model.forward, predict, fit and evaluate on the CPU: bit-exact outputs
against a numpy reference, the metrics, the label rules and the
classification of evaluate."""
import os
import subprocess
import sys
import time

import numpy as np
import pytest

from lumeq import core
from lumeq.core import LayerType as T, Model
from model_builders import (conv2d, conv2d_reference, dense1d, dense_model, depthwise_conv2d,
                            depthwise_conv2d_reference, dequantize_reference, fully_connected_model, input_data, layer,
                            learning_model, randomize, sequential)

rng = np.random.default_rng(3)


def cnn():
    model = sequential(input_data(6, 5, 3), conv2d("conv", 4), depthwise_conv2d("dw"), layer(T.Dequantizer, "deq"))
    randomize(model, rng, output_shift=(-14, -9))
    return model


def test_convolutional_model_matches_numpy_reference_bit_for_bit():
    model = cnn()
    x = rng.integers(0, 256, (5, 6, 5, 3), dtype=np.uint8)
    conv, dw, deq = model.layers[1:]
    expected = np.stack([dequantize_reference(deq, depthwise_conv2d_reference(dw, conv2d_reference(conv, s)))
                         for s in x])
    activations = np.stack([conv2d_reference(conv, s) for s in x])
    assert 0 < (activations > 0).mean() < 1 and len(np.unique(activations)) > 10  # neither dead nor saturated
    for batch_size in (0, 2):
        got = model.forward(x, batch_size)
        assert got.dtype == np.float32 and got.shape == (5, 3, 3, 4)
        np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(model.predict(x), expected)


def test_new_weights_are_seen_by_the_next_predict():
    model = cnn()
    x = rng.integers(0, 256, (4, 6, 5, 3), dtype=np.uint8)
    conv, dw, deq = model.layers[1:]
    for item in (conv, dw):
        before = model.predict(x)
        weights = item.variables["weights"]
        item.variables["weights"] = rng.integers(-128, 128, weights.shape).astype(weights.dtype)
        expected = np.stack([dequantize_reference(deq, depthwise_conv2d_reference(dw, conv2d_reference(conv, s)))
                             for s in x])
        got = model.predict(x)
        assert not np.array_equal(got, before), item.name
        np.testing.assert_array_equal(got, expected)


def test_inputs_are_read_in_any_memory_layout_and_left_unchanged():
    model = cnn()
    x = rng.integers(0, 256, (5, 6, 5, 3), dtype=np.uint8)
    expected = model.predict(x.copy())
    wide = np.zeros((5, 6, 5, 7), np.uint8)
    wide[..., 2:5] = x
    frozen = x.copy()
    frozen.flags.writeable = False
    for given in (np.asfortranarray(x), wide[..., 2:5], frozen):
        np.testing.assert_array_equal(model.predict(given), expected)
        np.testing.assert_array_equal(model.forward(given), expected)
    np.testing.assert_array_equal(wide[..., 2:5], x)
    assert not wide[..., :2].any() and not wide[..., 5:].any()


# Maps the file of a shared batch and rewrites the batch between all 1s and
# all 255s, each held for 0 to 100 us in turn (the time from the input check
# to the kernels varies), from when it has set the first byte to 1 until the
# test sets it to 2 (or the test's process, passed as its pid, is gone).
FLIPPER = """
import itertools, os, sys, time
import numpy as np
shared = np.memmap(sys.argv[1], np.uint8, "r+")
state, batch = shared[:1], shared[1:]
state[0] = 1
parent = int(sys.argv[2])
for hold in itertools.cycle((0, 5e-6, 10e-6, 20e-6, 50e-6, 100e-6)):
    if state[0] != 1 or os.getppid() != parent:
        break
    for value in (255, 1):
        batch[:] = value
        held = time.perf_counter() + hold
        while time.perf_counter() < held:
            pass
"""


def test_what_the_input_check_sees_is_what_runs(tmp_path):
    """A batch that another process rewrites between valid values and values
    the 4-bit input refuses is either refused or computed from valid values."""
    model = sequential(input_data(8, 8, 3, bits=4), dense1d("dense", 10), layer(T.Dequantizer, "deq"))
    randomize(model, rng)
    shape = (16, 8, 8, 3)
    expected = model.predict(np.ones(shape, np.uint8))
    path = tmp_path / "batch"
    path.write_bytes(b"\0" + b"\1" * int(np.prod(shape)))
    shared = np.memmap(path, np.uint8, "r+")
    state, batch = shared[:1], shared[1:].reshape(shape)
    flipper = subprocess.Popen([sys.executable, "-c", FLIPPER, str(path), str(os.getpid())])
    computed = refused = 0
    try:
        deadline = time.monotonic() + 60  # only a flipper that failed to start takes that long
        while state[0] != 1 and time.monotonic() < deadline:
            time.sleep(0.001)
        for call in range(4000):
            try:
                got = (model.predict if call % 2 else model.forward)(batch)
            except RuntimeError as error:
                assert str(error).startswith("Input values must be in the range (0, 15). Got "), error
                refused += 1
                continue
            np.testing.assert_array_equal(got, expected)
            computed += 1
    finally:
        state[0] = 2
        flipper.wait(60)
    assert computed and refused  # both states were met


def test_metrics_of_a_software_inference():
    model = dense_model()
    metrics = model.metrics  # a live view: later inferences show through
    assert metrics.names == [] and model.power_events == []
    model.forward(np.zeros((7, 4, 4, 3), np.uint8))
    assert sorted(metrics.names) == ["inference_end", "inference_frames", "inference_start"]
    assert metrics["inference_frames"] == 7
    assert metrics["inference_end"] >= metrics["inference_start"] > 0
    model.predict(np.zeros((2, 4, 4, 3), np.uint8))
    assert metrics["inference_frames"] == 2 and model.power_events == []
    del model
    assert metrics["inference_frames"] == 2  # the view keeps the model alive


def test_input_dtype_and_type_errors_come_before_the_run():
    model = dense_model()
    with pytest.raises(ValueError, match=r"^Input dtype should be int8, uint8, int16 or float32\.$"):
        model.forward(np.zeros((1, 4, 4, 3), np.float64))
    assert model.metrics.names == []
    with pytest.raises(TypeError):
        model.forward([[0]])
    with pytest.raises(ValueError, match="Cannot perform an inference on a model with no layers"):
        Model().forward(np.zeros((1, 4, 4, 3), np.uint8))
    with pytest.raises(TypeError):
        model.forward(np.zeros((1, 4, 4, 3), np.uint8), -1)
    # int16 passes the binding's check; the library refuses it for this model.
    with pytest.raises(ValueError, match="Unsupported input type int16"):
        model.forward(np.zeros((1, 4, 4, 3), np.int16))
    # Values are never cast on the way in.
    with pytest.raises(ValueError, match="Number of inputs|Input shape"):
        model.forward(np.zeros((1, 4, 4, 4), np.uint8))


def test_fit_label_overloads():
    x = rng.integers(0, 2, (3, 1, 1, 64), dtype=np.uint8)
    model = learning_model(num_classes=2)
    for labels in (1.0, 1, np.int64(1), np.array([0, 1, 1], np.uint8), [0, 1, 1], [np.int32(1)]):
        assert model.fit(x, labels).shape == (3, 1, 1, 10), labels
    assert model.fit(x).shape == (3, 1, 1, 10)
    assert model.fit(inputs=x, input_labels=[1], batch_size=1).shape == (3, 1, 1, 10)
    # 16777217.5 would pass as 16777218 if narrowed to a 32-bit float first.
    for bad in (1.5, float("nan"), 2.0 ** 31, 16777217.5, np.array([1.0]), np.array([True]), [1, "a"], [1.5],
                [2 ** 31]):
        with pytest.raises(TypeError, match="^fit method expects integers as labels$"):
            model.fit(x, bad)
    # Elements that do not convert: the binding library's cast error, naming
    # the element's type, then what a label is and the element.
    for labels, type_, given in ((np.array([2 ** 40, 0, 0]), "numpy.int64", r"np.int64\(1099511627776\)"),
                                 (np.ones((3, 2), np.int32), "numpy.ndarray", r"array\(\[1, 1\], dtype=int32\)")):
        with pytest.raises(RuntimeError, match=f"^Unable to cast Python instance of type <class '{type_}'> to an "
                                               f"integer from -2147483648 to 2147483647 \\(a label, got {given}\\)$"):
            model.fit(x, labels)
    with pytest.raises(TypeError):
        model.fit(x, (0, 1, 1))  # labels are a number, an array or a list
    with pytest.raises(RuntimeError, match="larger than allowed"):
        model.fit(x, 16777217.0)  # reaches the library as itself
    with pytest.raises(ValueError, match=r"^Number of input labels must match number of inputs: 3\.$"):
        model.fit(x, [0, 1])
    with pytest.raises(RuntimeError, match="To fit a model, last layer should be compiled."):
        fully_connected_model().fit(x, 0)


class Outputs:
    """A model stand-in for predict_labels: a Dense1D whose outputs are set
    through its weights (identity) and a rescale of 1."""

    def __init__(self, values, activation=False):
        values = np.asarray(values)
        n, neurons = values.shape
        self.model = sequential(input_data(1, 1, neurons, signed=0),
                                dense1d("d", neurons, activation=int(activation), output_bits=32),
                                *([] if activation else [layer(T.Dequantizer, "deq")]))
        d = self.model.layers[1]
        d.variables["weights"] = np.eye(neurons, dtype=np.int8)
        d.variables["output_scales"] = np.ones(neurons, np.uint8)
        self.inputs = values.astype(np.uint8).reshape(n, 1, 1, neurons)

    def evaluate(self, labels, num_classes=0):
        return self.model.evaluate(self.inputs, np.asarray(labels, np.int32), num_classes)


def test_evaluate_classifies_by_blocks_of_neurons():
    # Blocks [5, 9] and [9, 2]: 9 is first met in block 0.
    assert Outputs([[5, 9, 9, 2]]).evaluate([0], 2) == 1.0
    # Default classes: one per neuron; ties keep the lowest class.
    assert Outputs([[1, 7, 7, 3], [9, 0, 0, 0], [0, 0, 0, 4], [2, 2, 0, 0]]).evaluate([1, 0, 3, 1]) == 0.75
    # All outputs at the starting value (0 for unsigned outputs): class -1.
    assert Outputs([[0, 0], [0, 0]], activation=True).evaluate([0, -1]) == 0.5
    # The accuracy is a single-precision quotient: 2 right of 3 is float32(2/3).
    assert Outputs([[1, 0], [0, 1], [1, 0]]).evaluate([0, 1, 1]) == 0.6666666865348816


@pytest.mark.parametrize("labels, num_classes, error, message", [
    (np.zeros((2, 1), np.int32), 0, ValueError, r"^Labels must be 1-D\.$"),
    (np.zeros(3, np.int32), 0, ValueError, r"^Inputs and labels must have the same size\.$"),
    (np.zeros(2, np.int64), 0, ValueError, r"^Labels must be int32\.$"),
    (np.zeros(2, np.int32), 1, ValueError, r"^Cannot classify with 1class\(es\)\.$"),
    (np.zeros(2, np.int32), 3, ValueError,
     r"^The number of neurons \[4\] is not a multiple of  the number of classes \[3\]\.$"),
])
def test_evaluate_errors(labels, num_classes, error, message):
    outputs = Outputs([[1, 2, 3, 4], [4, 3, 2, 1]])
    with pytest.raises(error, match=message):
        outputs.model.evaluate(outputs.inputs, labels, num_classes)


def test_evaluate_on_an_empty_model():
    x, labels = np.zeros((1, 4, 4, 3), np.uint8), np.zeros(1, np.int32)
    with pytest.raises(ValueError, match="Can't get output dimensions on empty model."):
        Model().evaluate(x, labels)
    with pytest.raises(ValueError, match="Cannot perform an inference on a model with no layers"):
        Model().evaluate(x, labels, 2)


def test_evaluate_refuses_int16_outputs():
    model = sequential(input_data(1, 1, 4), dense1d("d", 4, activation=1, output_bits=16))
    with pytest.raises(RuntimeError, match="^cannot evaluate on a Tensor of type int16$"):
        model.evaluate(np.zeros((2, 1, 1, 4), np.uint8), np.zeros(2, np.int32), 2)


def test_fully_connected_learns_classes():
    """Three noisy binary prototypes: after one pass of fit the classes are
    told apart."""
    classes, inputs = 3, 128
    prototypes = rng.integers(0, 2, (classes, inputs), dtype=np.uint8)

    def samples(n):
        labels = rng.integers(0, classes, n).astype(np.int32)
        x = prototypes[labels] ^ (rng.random((n, inputs)) < 0.1)
        return x.astype(np.uint8).reshape(n, 1, 1, inputs), labels

    model = learning_model(inputs=inputs, units=classes * 4, num_classes=classes)
    before = model.layers[1].variables["weights"]
    model.fit(*samples(60))
    assert not np.array_equal(model.layers[1].variables["weights"], before)
    assert model.evaluate(*samples(60), num_classes=classes) > 0.9
