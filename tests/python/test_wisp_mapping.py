"""Models mapped from Python onto a virtual Wisp device: hardware and
software sequences with their programs, and mapping constraints whose
Python hooks steer the choice of neural processors."""
import os
import signal
import struct
import threading
import time
import warnings

import numpy as np
import pytest

from lumeq import core
from lumeq.core import NP, Device, HwVersion, MapConstraints
from model_builders import dense_model, recurrent, wisp_model

TNP_RS = [NP.Ident(1, 2, 0), NP.Ident(1, 3, 0)]


def wisp_device(tnp_rs=TNP_RS):
    nps = [NP.Info(ident, [NP.TNP_R], False) for ident in tnp_rs]
    return Device(HwVersion.Wisp_FPGA, NP.Mesh(core.wisp, NP.Ident(0, 0, 1), NP.Ident(0, 0, 2), None, nps))


def expect_chain_sequence(sequence):
    assert sequence.backend == core.Hardware and sequence.name == "HW/r0-deq"
    assert [item.name for item in sequence.passes[0].layers] == ["r0", "r1", "deq"]
    program, parts = sequence.program, sequence.program_parts
    (info_length,) = struct.unpack_from("<I", program)
    assert len(parts.program_info) == 4 + info_length
    assert parts.program_info + parts.program_data == program


@pytest.mark.parametrize("hw_only", [False, True])
def test_a_recurrent_chain_maps_on_hardware(hw_only):
    model, device = wisp_model(), wisp_device()
    model._map(device, hw_only)
    assert model.device is device
    assert [sequence.name for sequence in model.sequences] == ["HW/r0-deq"]
    expect_chain_sequence(model.sequences[0])
    assert model.component_count == {NP.TNP_R: 1}
    assert model.get_layer("r0").mapping.nps[0].ident == TNP_RS[0]
    # The device has no board to run the program on.
    with pytest.raises(RuntimeError, match="^An actual hardware device is required.$"):
        model.predict(np.zeros((1, 1, 16, 64), np.int8))


def test_a_layer_the_device_cannot_take_runs_in_software():
    model = wisp_model(front_states=48)
    model._map(wisp_device())
    sequences = model.sequences
    assert [(sequence.name, sequence.backend) for sequence in sequences] == [("SW/front", core.Software),
                                                                          ("HW/r0-deq", core.Hardware)]
    assert sequences[0].program is None
    expect_chain_sequence(sequences[1])
    with pytest.raises(RuntimeError) as refused:
        model._map(wisp_device(), True)
    assert str(refused.value) == "Cannot map layer 'front'. State channels must be a power of 2. (got 48)."


def test_mapping_refusals():
    with pytest.raises(RuntimeError, match="^The IP version of the model and device must be identical.$"):
        dense_model()._map(wisp_device())
    other = Device(HwVersion(0xBC, 0xB1, 2, 0), wisp_device().mesh)
    with pytest.raises(RuntimeError) as refused:
        wisp_model()._map(wisp_device(), constraints=MapConstraints(other))
    assert str(refused.value) == ("The device 188.177.1.0 is not compatible with the map constraints from "
                                  "device 188.177.2.0.")
    with pytest.raises(RuntimeError, match="^A software mapping is not compatible with map constraints.$"):
        wisp_model()._map(None, constraints=MapConstraints(wisp_device()))
    with pytest.raises(TypeError):
        wisp_model()._map(HwVersion.Wisp_FPGA)


class Recording(MapConstraints):
    """Takes the free processors from the last; records every hook call."""

    def __init__(self, device):
        super().__init__(device)
        self.calls = []

    def next_layer_handler(self, layer_name):
        self.calls.append(layer_name)

    def select_nps(self, source_nps, num_nps, type):
        self.calls.append((source_nps, num_nps, type))
        return source_nps[::-1][:num_nps]


def test_python_hooks_steer_the_mapping():
    model, device = wisp_model(), wisp_device()
    constraints = Recording(device)
    model._map(device, True, constraints)
    # Only the chain's first layer is placed on a processor.
    assert constraints.calls == ["r0", (TNP_RS, 1, NP.TNP_R)]
    assert model.get_layer("r0").mapping.nps[0].ident == TNP_RS[1]
    # The model keeps a copy without the hooks for its later mappings.
    model.get_layer("r0").variables["bias"] = np.ones_like(model.get_layer("r0").variables["bias"])
    assert model.sequences[0].name == "HW/r0-deq"
    assert len(constraints.calls) == 2
    assert model.get_layer("r0").mapping.nps[0].ident == TNP_RS[0]
    # Called from Python, next_layer runs the hook.
    constraints.next_layer("x")
    assert constraints.calls[-1] == "x"


class Returning(MapConstraints):
    """Returns `count` copies of the first offered processor."""

    def __init__(self, device, count):
        super().__init__(device)
        self.count = count

    def select_nps(self, source_nps, num_nps, type):
        return source_nps[:1] * self.count


class Raising(MapConstraints):
    def next_layer_handler(self, layer_name):
        raise ValueError("no layer " + layer_name)


class NotIdents(MapConstraints):
    def select_nps(self, source_nps, num_nps, type):
        return [1]


class NotCallable(MapConstraints):
    next_layer_handler = 5


class NoBaseInit(MapConstraints):
    def __init__(self):
        pass


class Inheriting(MapConstraints):
    def select_nps(self, source_nps, num_nps, type):
        self.asked = num_nps
        return super().select_nps(source_nps, num_nps, type)


class OnlyNextLayer(MapConstraints):
    seen = []

    def next_layer(self, layer_name):
        self.seen.append(layer_name)


@pytest.mark.parametrize("count, message", [
    (0, "Not enough hardware components of type TNP_R available. 1 is needed but 0 are available."),
    (12, "select_nps returned 12 TNP_R where 1 is needed."),
])
def test_wrong_count_fails_the_placement(count, message):
    model, device = wisp_model(), wisp_device()
    with pytest.raises(RuntimeError) as refused:
        model._map(device, True, Returning(device, count))
    assert str(refused.value) == "Cannot map layer 'r0'. " + message
    # Without hardware only, the chain falls back to software.
    model._map(device, False, Returning(device, count))
    assert [sequence.backend for sequence in model.sequences] == [core.Software]


def test_hook_errors_reach_the_caller():
    model, device = wisp_model(), wisp_device()
    with pytest.raises(ValueError, match="^no layer r0$"):
        model._map(device, False, Raising(device))
    with pytest.raises(RuntimeError,
                       match=r"^Unable to cast Python instance of type <class 'list'> to a list of NP.Ident "
                             r"\(the result of select_nps, got \[1\]\)$"):
        model._map(device, True, NotIdents(device))
    with pytest.raises(TypeError, match="^The mapping hook next_layer_handler of NotCallable must be callable; "
                                        "it is an object of type 'int'.$"):
        model._map(device, True, NotCallable(device))
    with pytest.raises(TypeError):
        NoBaseInit()


class Changing(MapConstraints):
    """Runs `change` on the model being mapped when its first layer comes."""

    def __init__(self, device, change):
        super().__init__(device)
        self.change = change

    def next_layer_handler(self, layer_name):
        self.change()


def test_a_hook_cannot_change_the_model_it_maps():
    model, device = wisp_model(), wisp_device()
    model._map(device, True)
    layers, sequences = model.layers, model.sequences
    programs = [sequence.program for sequence in sequences]
    bias = model.get_layer("r0").variables["bias"]

    def set_bias():
        model.get_layer("r0").variables["bias"] = bias + 1

    changed = "mapping hooks must not change the model."
    for change, refused, why in ((model.pop_layer, "remove a layer from", changed),
                                 (set_bias, "set a variable of", changed),
                                 (lambda: model.add(recurrent("r2")), "add a layer to", changed),
                                 (lambda: model._map(None), "map", changed),
                                 (lambda: model.sequences, "read the sequences of",
                                  "the mapping makes them when it ends.")):
        with pytest.raises(RuntimeError) as refusal:
            model._map(device, False, Changing(device, change))
        assert str(refusal.value) == f"Cannot {refused} a model while it is being mapped: {why}"
        assert model.layers == layers
        assert [sequence.program for sequence in model.sequences] == programs
        assert all(a is b for a, b in zip(model.sequences, sequences))
        np.testing.assert_array_equal(model.get_layer("r0").variables["bias"], bias)
    # A hook that leaves the model alone maps it as usual.
    model._map(device, False, Changing(device, lambda: model.layers))
    assert [sequence.program for sequence in model.sequences] == programs


class Beside:
    """Runs `call` on another thread. A refused call returns at once; one
    left waiting for the mapping whose hook started it would wait for good,
    so `outcome` waits a minute at most, and the mapping then ends and lets
    that call go on."""

    def __init__(self, call):
        self.met, self.done = None, threading.Event()
        self.thread = threading.Thread(target=self._run, args=(call,))
        self.thread.start()

    def _run(self, call):
        try:
            call()
            self.met = ""
        except Exception as error:  # noqa: BLE001 - reported by outcome
            self.met = str(error)
        self.done.set()

    def outcome(self):
        """The call's error text, "" when it succeeded."""
        return self.met if self.done.wait(60) else "still waiting after a minute"


def refusal(operation):
    return f"Cannot {operation} a model while it is being mapped: mapping hooks must not change the model."


def set_bias(layer, step=1):
    layer.variables["bias"] = layer.variables["bias"] + step


def uses(model):
    """What another thread may do with `model`, and the operation its
    refusal names."""
    return {"set": (lambda: set_bias(model.get_layer("r0")), "set a variable of"),
            "forward": (lambda: model.forward(np.zeros((1, 1, 16, 64), np.int8)), "map"),
            "predict": (lambda: model.predict(np.zeros((1, 1, 16, 64), np.int8)), "map"),
            "sequences": (lambda: model.sequences, "map"),
            "map": (lambda: model._map(None), "map")}


@pytest.mark.parametrize("use", ["set", "forward", "sequences", "map"])
def test_another_thread_beside_a_hook_is_refused(use):
    """A hook that hands a call on its model to another thread and waits for
    it: the call is refused, where waiting for the hook would never end; the
    mapping goes on undisturbed."""
    model, device = wisp_model(), wisp_device()
    model._map(device, True)
    bias = model.get_layer("r0").variables["bias"]
    call, operation = uses(model)[use]
    besides = []

    def hook():
        if not besides:
            besides.append(Beside(call))
            besides[0].outcome()

    model._map(device, False, Changing(device, hook))
    besides[0].thread.join()
    assert besides[0].met == refusal(operation)
    np.testing.assert_array_equal(model.get_layer("r0").variables["bias"], bias)
    assert [sequence.name for sequence in model.sequences] == ["HW/r0-deq"]


@pytest.mark.parametrize("use", ["set", "predict"])
def test_hooks_reaching_each_others_model_are_refused_not_deadlocked(use):
    """Two models mapped on two threads, each hook reaching the other model
    while that one runs its own hook."""
    device = wisp_device()
    models = [wisp_model(), wisp_model()]
    # Both hooks make their call once both mappings are in their hooks, and
    # end once both calls have ended.
    meet = threading.Barrier(2, timeout=60)
    met = [None, None]

    def map_reaching(index):
        call, _ = uses(models[1 - index])[use]

        def hook():
            if met[index] is None:
                meet.wait()
                beside = Beside(call)
                met[index] = beside.outcome()
                besides.append(beside)
                meet.wait()

        models[index]._map(device, False, Changing(device, hook))

    besides = []
    first = threading.Thread(target=map_reaching, args=(0,))
    first.start()
    map_reaching(1)
    first.join()
    for beside in besides:
        beside.thread.join()
    assert met == [refusal(uses(models[0])[use][1])] * 2


def test_a_set_beside_a_hook_outlives_the_model_dropped_as_the_mapping_ends():
    """A thread maps a model it alone holds, with a slow select_nps hook, and
    drops it as the mapping ends; meanwhile another thread sets a variable
    through a layer it holds. That set is refused; once the model is gone,
    the layer takes sets again."""
    device = wisp_device()
    held, besides = [], []

    class Slow(MapConstraints):
        def select_nps(self, source_nps, num_nps, type):
            if not besides:
                besides.append(Beside(lambda: set_bias(held[0])))
                besides[0].outcome()
            return source_nps[:num_nps]

    def own_and_map():
        model = wisp_model()
        held.append(model.get_layer("r0"))
        model._map(device, True, Slow(device))

    owner = threading.Thread(target=own_and_map)
    owner.start()
    owner.join()
    besides[0].thread.join()
    assert besides[0].met == refusal("set a variable of")
    bias = held[0].variables["bias"]
    set_bias(held[0])
    np.testing.assert_array_equal(held[0].variables["bias"], bias + 1)


def test_a_child_forked_while_another_thread_maps_is_refused_not_left_waiting():
    """A process forked while a thread of its parent runs a mapping hook:
    its calls on the model are refused, rather than left waiting for good
    for a thread it does not have."""
    model, device = wisp_model(), wisp_device()
    mapping, forked = threading.Event(), threading.Event()

    def hook():
        if not mapping.is_set():
            mapping.set()
            forked.wait(60)

    mapper = threading.Thread(target=lambda: model._map(device, False, Changing(device, hook)))
    mapper.start()
    assert mapping.wait(60)
    reading, writing = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking beside threads, on purpose
        child = os.fork()
    if child == 0:
        met = []
        for use in ("set", "predict"):
            try:
                uses(model)[use][0]()
                met.append("done")
            except Exception as error:  # noqa: BLE001 - reported to the parent
                met.append(str(error))
        os.write(writing, "\n".join(met).encode())
        os._exit(0)
    os.close(writing)
    forked.set()
    mapper.join()
    deadline = time.monotonic() + 60
    while os.waitpid(child, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            break
        time.sleep(0.01)
    with os.fdopen(reading, "rb") as pipe:
        met = pipe.read().decode()
    assert met == refusal("set a variable of") + "\n" + refusal("map")


class Choosing(MapConstraints):
    """Returns one given ident, whatever is offered."""

    def __init__(self, device, ident):
        super().__init__(device)
        self.ident = ident

    def select_nps(self, source_nps, num_nps, type):
        return [self.ident] * num_nps


@pytest.mark.parametrize("hw_only", [False, True])
@pytest.mark.parametrize("ident, why", [
    (NP.Ident(0, 0, 1), "(col 0, row 0, id 1, channel 0) for layer 'r0': that is a DMA endpoint."),
    (NP.Ident(4, 4, 0), "(col 4, row 4, id 0, channel 0) for layer 'r0': the mesh has no such component."),
])
def test_a_hook_choosing_no_free_processor_is_refused(hw_only, ident, why):
    model, device = wisp_model(), wisp_device()
    with pytest.raises(RuntimeError) as refused:
        model._map(device, hw_only, Choosing(device, ident))
    assert str(refused.value) == "select_nps chose TNP_R " + why


def test_hooks_that_defer_to_the_library():
    model, device = wisp_model(), wisp_device()
    inheriting = Inheriting(device)
    model._map(device, True, inheriting)
    assert inheriting.asked == 1 and model.get_layer("r0").mapping.nps[0].ident == TNP_RS[0]
    only_next_layer = OnlyNextLayer(device)
    model._map(device, True, only_next_layer)
    assert only_next_layer.seen == []
