"""HardwareDevice boards: the same objects on every call, their properties,
programs loaded from Python and samples run on them. The boards are the
simulated ones plugged by conftest.py, handed out by the test module."""
from pathlib import Path

import numpy as np
import pytest

from lumeq import core
from lumeq.core import Device, HwVersion, NP
from conftest import PLAIN_BOARD, SOC_BOARD
from model_builders import wisp_model


def mapped_program(device):
    """The program of a Wisp chain mapped on `device`, and the model."""
    model = wisp_model()
    model._map(device, True)
    return model.sequences[0].program, model


def slot_words(program):
    return (core.get_program_memory_infos(program).output_memory - 32) // 4


@pytest.fixture
def board(boards):
    """The SoC board, unprogrammed, answering every input with zeros."""
    device = boards.devices()[SOC_BOARD]
    device.unprogram()
    yield device
    device.unprogram()
    boards.answer_with(SOC_BOARD, [])


def test_devices_are_the_same_objects_on_every_call(boards):
    first, second = boards.devices(), boards.devices()
    assert first is not second and len(first) == 2
    # The library's own list has no way in for them.
    assert not any(d.desc.startswith("Simulated") for d in core.devices())
    assert all(a is b for a, b in zip(first, second))
    assert first[0] == second[0] and first[0] != first[1]
    virtual = Device(HwVersion.Wisp_FPGA, first[0].mesh)
    assert first[0] != virtual
    with pytest.raises(TypeError):
        hash(first[0])
    with pytest.raises(TypeError):
        first[0] == "board"  # noqa: B015
    # Per-board state lives as long as the process.
    program, _ = mapped_program(first[0])
    first[0].program = program
    assert "program_clk" in boards.devices()[0].metrics.names
    first[0].unprogram()


def test_the_shipped_library_has_no_simulated_board():
    library = Path(core.__file__).with_name("liblumeq.so.2").read_bytes()
    for name in (b"SimulatedBoard", b"plug_simulated_link", b"simulated_board"):
        assert name not in library


def test_hardware_device_properties(boards):
    soc_board, plain = boards.devices()
    assert isinstance(soc_board, core.HardwareDevice) and isinstance(soc_board, Device)
    assert (soc_board.desc, plain.desc) == ("Simulated SoC board", "Simulated board")
    assert soc_board.version == HwVersion.Wisp_FPGA and soc_board.ip_version == core.wisp
    assert soc_board.program is None and soc_board.learn_enabled is False
    used, top = soc_board.memory
    assert used <= top
    soc_board.reset_top_memory()
    assert soc_board.memory[1] == soc_board.memory[0]
    assert isinstance(soc_board.soc, core.SocDriver) and plain.soc is None
    assert soc_board.inference_power_events == []
    for name in ("metrics", "memory", "soc", "inference_power_events"):
        with pytest.raises(AttributeError):
            setattr(soc_board, name, None)
    with pytest.raises(TypeError):
        core.HardwareDevice()


def test_program_load_and_unload(board):
    program, _ = mapped_program(board)
    board.program = program
    assert board.program == program and board.metrics["program_clk"] >= 0
    board.program = board.program  # reloads from the same bytes
    assert board.program == program
    board.unprogram()
    assert board.program is None and board.learn_enabled is False
    for value in (bytearray(program), memoryview(program), None, "x"):
        with pytest.raises(TypeError):
            board.program = value
    with pytest.raises(RuntimeError, match="^program should not be null$"):
        board.program = b""
    assert board.program is None
    with pytest.raises(RuntimeError, match="^program_info_buffer should not be null$"):
        board.program_external(b"", 0)
    for address in (-1, 2**32, 1.0):
        with pytest.raises(TypeError):
            board.program_external(program, address)
    with pytest.raises(RuntimeError, match="Unable to parse program info"):
        board.program = bytes(8)


def test_learning_memory_refusals(board):
    with pytest.raises(RuntimeError, match="^learn is not enabled$"):
        board.learn_mem
    # Three bytes are 0 words, the size of no program, but nothing is loaded.
    with pytest.raises(RuntimeError):
        board.learn_mem = b"abc"
    with pytest.raises(RuntimeError, match="^Unexpected input buffer size.$"):
        board.learn_mem = b"abcd"
    with pytest.raises(RuntimeError, match="^Cannot toggle learn if device is not programmed$"):
        board.learn_enabled = True
    board.learn_enabled = False  # the current state: nothing is called


def test_forward_runs_the_loaded_program(board, boards):
    program, _ = mapped_program(board)
    words = slot_words(program)
    boards.answer_with(SOC_BOARD, [0x04030201] * words)
    with pytest.raises(RuntimeError, match="^Cannot set batch size if device is not programmed$"):
        board.forward(np.zeros((1, 1, 16, 64), np.uint8))
    board.program = program
    metrics = board.metrics
    jobs = boards.jobs(SOC_BOARD)
    outputs = board.forward(np.full((5, 1, 16, 64), 300, np.int16))
    assert boards.jobs(SOC_BOARD) == jobs + 5
    assert outputs.shape[0] == 5 and outputs.dtype == np.int8
    assert np.array_equal(outputs[0].ravel()[:4], [1, 2, 3, 4])
    assert all(np.array_equal(outputs[0], item) for item in outputs)
    assert metrics["inference_frames"] == 5 and metrics["inference_end"] >= metrics["inference_start"]
    assert metrics["inference_clk"] > 0
    predicted = board.predict(np.zeros((3, 1, 16, 64), np.uint8))
    assert predicted.dtype == np.float32 and predicted.shape == (3,) + outputs.shape[1:]
    assert metrics["inference_frames"] == 3


def test_inference_input_checks(board):
    program, _ = mapped_program(board)
    board.program = program
    board.forward(np.zeros((1, 1, 16, 64), np.uint8))
    before = board.metrics["inference_start"]
    with pytest.raises(RuntimeError, match=r"^Input dimensions are not correct \(Should be 4 or 2\).$"):
        board.forward(np.zeros((1, 16, 64), np.uint8))
    with pytest.raises(ValueError):
        board.forward(np.zeros((1, 1, 1, 16, 64), np.uint8))
    x = np.zeros((3, 1, 16, 64), np.uint8)
    # Floats are checked as given: narrowed to single precision first, the
    # last two would read as the integers 16777216 and 3.
    for labels in (2.5, float("nan"), np.array([1.0]), [1, "a"], (1.5, 2), 16777217.5, 3.0000001):
        with pytest.raises(ValueError, match="^fit method expects integers as labels$"):
            board.fit(x, labels)
    # Labels that pass reach the device, a tuple turned into an array.
    for labels in (2, 16777217.0, np.int64(2), np.array([1, 2, 3]), (1, 2, 3), [1, 2, 3]):
        with pytest.raises(RuntimeError, match="^Learn must be enabled to call the fit method.$"):
            board.fit(x, labels)
    for labels in ([1, 2], (1, 2)):
        with pytest.raises(RuntimeError, match="^Number of labels should be the same as number of inputs.$"):
            board.fit(x, labels)
    with pytest.raises(TypeError):
        board.fit(x, None)
    assert board.metrics["inference_start"] == before


def test_a_model_mapped_on_the_board_runs_there(board, boards):
    program, model = mapped_program(board)
    words = slot_words(program)
    boards.answer_with(SOC_BOARD, [0x01010101] * words)
    jobs = boards.jobs(SOC_BOARD)
    x = np.zeros((2, 1, 16, 64), np.int8)
    outputs = model.predict(x)
    assert boards.jobs(SOC_BOARD) == jobs + 2
    assert outputs.shape[0] == 2 and outputs.dtype == np.float32
    # The board answered the same for both samples.
    assert np.array_equal(outputs[0], outputs[1])
    names = set(model.metrics.names)
    assert names == {"inference_frames", "inference_start", "inference_end", "inference_clk", "program_clk"}
    assert model.metrics["inference_frames"] == 2 and model.metrics["inference_clk"] > 0
    # The device points at the model's program.
    assert board.program == program
    assert model.power_events == []


def test_program_memory_infos_of_a_mapped_model(board):
    program, _ = mapped_program(board)
    infos = core.get_program_memory_infos(program)
    assert infos.input_memory == 16 * 64 and infos.input_descriptor_memory in (32, 64)
    assert infos.output_memory % 4 == 0 and infos.output_memory > 32
    assert infos.program_memory > 0 and infos.program_descriptors_memory % 32 == 0
    assert repr(infos) == (
        f"<lumeq.ProgramMemoryRequired(input_memory={infos.input_memory}B, "
        f"input_descriptor_memory={infos.input_descriptor_memory}B, output_memory={infos.output_memory}B, "
        f"program_memory={infos.program_memory}B, extra_program_memory={infos.extra_program_memory}B, "
        f"program_descriptors_memory={infos.program_descriptors_memory}B)>")
    with pytest.raises(AttributeError):
        infos.input_memory = 0
    for bad in (bytes(8), b"", program[:len(program) // 2]):
        with pytest.raises(RuntimeError):
            core.get_program_memory_infos(bad)
    for wrong in (bytearray(program), memoryview(program), None):
        with pytest.raises(TypeError):
            core.get_program_memory_infos(wrong)
    with pytest.raises(TypeError):
        core.ProgramMemoryRequired()


def test_program_memory_infos_without_a_board():
    model = wisp_model()
    nps = [NP.Info(NP.Ident(1, 2, 0), [NP.TNP_R], False)]
    model._map(Device(HwVersion.Wisp_FPGA, NP.Mesh(core.wisp, NP.Ident(0, 0, 1), NP.Ident(0, 0, 2), None, nps)))
    assert core.get_program_memory_infos(model.sequences[0].program).input_memory == 16 * 64
