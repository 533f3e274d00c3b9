"""Simulated boards for the whole test session.

The test-only module _simulated_board, built by `make python` into the
directory named by LUMEQ_PYTHON_TEST_MODULES, makes its boards into devices
once, on its first devices() call, so they are plugged here, before any test
runs. The library's own devices() never lists them. Without the module the
board tests are skipped."""
import importlib
import os
import sys
from pathlib import Path

import pytest

from lumeq import core  # noqa: F401  (loads liblumeq before the test module)

BOARD_VERSION = (0xBC, 0xB1, 1, 0)  # the Wisp FPGA
SOC_BOARD, PLAIN_BOARD = 0, 1


def _load_simulated_board():
    default = Path(__file__).resolve().parents[2] / "build" / "wheel" / "python_tests"
    sys.path.insert(0, os.environ.get("LUMEQ_PYTHON_TEST_MODULES", str(default)))
    try:
        module = importlib.import_module("_simulated_board")
    except ImportError:
        return None
    finally:
        sys.path.pop(0)
    assert module.plug(BOARD_VERSION, "Simulated SoC board", True) == SOC_BOARD
    assert module.plug(BOARD_VERSION, "Simulated board", False) == PLAIN_BOARD
    return module


simulated_board = _load_simulated_board()


@pytest.fixture
def boards():
    """The test module driving the simulated boards; its devices()[i] is board i."""
    if simulated_board is None:
        pytest.skip("the _simulated_board test module is not built")
    return simulated_board
