"""boardKx400: the SPI flash controller of a board built on the second chip."""
import os
import subprocess
import sys
import textwrap

import pytest

from lumeq import core
from lumeq.core import NP, Device, HwVersion
from conftest import PLAIN_BOARD

NO_FLASH = "The device does not contain an KX400 flash"


def test_submodule_and_class():
    assert core.boardKx400.__doc__ == (
        "Spi flash controller for the kx400meant for testing, debugging and validation only.")
    assert core.boardKx400.__name__.endswith("core.boardKx400")
    # The class stands in core; the submodule only hands instances out.
    assert isinstance(core.SpiFlashController, type) and not hasattr(core.boardKx400, "SpiFlashController")
    with pytest.raises(TypeError):
        core.SpiFlashController()


def test_get_flash_refuses_what_is_not_a_kx400_board(boards):
    virtual = Device(HwVersion(0xBC, 0xA1, 3, 9), NP.Mesh(core.v1, NP.Ident(0, 0, 1), NP.Ident(0, 0, 2), None, []))
    with pytest.raises(TypeError):
        core.boardKx400.get_flash(virtual)
    with pytest.raises(ValueError, match=NO_FLASH):
        core.boardKx400.get_flash(boards.devices()[PLAIN_BOARD])


# A second-chip PCIe board needs its device file; a child process sees a
# stand-in file in its place, through the preloaded device-file redirect.
CHILD = textwrap.dedent("""
    from lumeq import core
    board = [d for d in core.devices() if d.desc.startswith("PCIe/KX400/")][0]
    flash = core.boardKx400.get_flash(board)
    del board
    try:
        flash.get_id()
    except RuntimeError as error:
        print(type(flash).__name__, error)
""")


def test_get_flash_on_a_kx400_pcie_board(tmp_path):
    standins = os.environ.get("LUMEQ_STANDIN_DIR")
    if not standins:
        pytest.skip("the stand-in libraries are not built (LUMEQ_STANDIN_DIR)")
    chip = tmp_path / "kx400_0"
    with open(chip, "wb") as file:
        file.truncate(1 << 32)
        file.seek(0xFCC00000)
        file.write(bytes([0x09, 0x03, 0xA1, 0xBC]))  # hardware version BC.A1.03.09
    env = dict(os.environ, NO_USB="1", STANDIN_DEV_DIR=str(tmp_path))
    env["LD_PRELOAD"] = ":".join(filter(None, [env.get("LD_PRELOAD"), os.path.join(standins, "libdevredirect.so")]))
    result = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "SpiFlashController get_id function is not yet implemented"
