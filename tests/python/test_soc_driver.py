"""SoC clock and power measurements of a simulated SoC board."""
import numpy as np
import pytest

from lumeq import core
from lumeq.core import soc
from conftest import SOC_BOARD
from test_hardware_device import mapped_program, slot_words


@pytest.fixture
def driver(boards):
    driver = boards.devices()[SOC_BOARD].soc
    yield driver
    driver.power_measurement_enabled = False


def test_soc_module_and_clock_modes(driver):
    assert soc.__name__.endswith("core.soc") and not hasattr(core, "LowPower")
    assert [int(mode) for mode in (soc.Performance, soc.Economy, soc.LowPower)] == [300000000, 100000000, 5000000]
    assert soc.ClockMode.__doc__.startswith("Clock mode configuration")
    for mode in (soc.Economy, soc.Performance):
        driver.clock_mode = mode
        assert driver.clock_mode == mode
    for wrong in (100000000, "Economy", soc.ClockMode):
        with pytest.raises(TypeError):
            driver.clock_mode = wrong
    with pytest.raises(RuntimeError, match="^clock_mode cannot be None: it takes a member of soc.ClockMode$"):
        driver.clock_mode = None
    assert driver.clock_mode == soc.Performance


def test_power_measurement(driver, boards):
    assert driver.power_measurement_enabled is False and driver.power_meter is None
    for on in (np.bool_(True), 1, True):
        driver.power_measurement_enabled = False
        driver.power_measurement_enabled = on
        assert driver.power_measurement_enabled is True
    with pytest.raises(TypeError):
        driver.power_measurement_enabled = "yes"
    meter = driver.power_meter
    assert isinstance(meter, core.PowerMeter) and meter.floor is None and meter.events() == []
    boards.log_power(SOC_BOARD, 5000000, 1000)
    boards.log_power(SOC_BOARD, 4000000, 1000)
    events = meter.events()
    assert [(e.voltage, e.current, e.power) for e in events] == [(5000000, 1000, 5000), (4000000, 1000, 4000)]
    assert events[0].ts <= events[1].ts and meter.floor == pytest.approx(4000.0)
    # The product of two 32-bit values does not wrap.
    boards.log_power(SOC_BOARD, 4000000000, 4000000000)
    assert meter.events()[-1].power == 16000000000000
    for _ in range(120):
        boards.log_power(SOC_BOARD, 1000000, 1)
    assert len(meter.events()) == 100
    driver.power_measurement_enabled = False
    assert driver.power_meter is None and len(meter.events()) == 100
    with pytest.raises(TypeError):
        core.PowerEvent()


def test_inference_power_events(driver, boards):
    device = boards.devices()[SOC_BOARD]
    program, model = mapped_program(device)
    boards.answer_with(SOC_BOARD, [0] * slot_words(program))
    x = np.zeros((1, 1, 16, 64), np.int8)
    driver.power_measurement_enabled = True
    boards.log_power(SOC_BOARD, 3000000, 500)
    model.forward(x)
    assert [(e.voltage, e.current) for e in model.power_events] == [(3000000, 500)]
    device.forward(x.astype(np.uint8))
    kept = device.inference_power_events
    assert [e.power for e in kept] == [1500]
    # Without measurement the events of the last measured run stay.
    driver.power_measurement_enabled = False
    device.forward(x.astype(np.uint8))
    assert [e.power for e in device.inference_power_events] == [1500] and kept[0].power == 1500
    model.forward(x)
    assert model.power_events == []
    device.unprogram()
