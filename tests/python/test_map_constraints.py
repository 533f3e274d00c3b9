"""MapConstraints: limits per IP version, refusals, and the default hooks
called from Python."""
import numpy as np
import pytest

from lumeq import core
from lumeq.core import NP, Device, HwVersion, MapConstraints


def device(version):
    ip = version.ip_version
    return Device(version, NP.Mesh(ip, NP.Ident(0, 0, 1), NP.Ident(0, 0, 2), None, []))


LIMITS = ("cnp_max_width", "cnp_max_height", "cnp_max_filters")
MESSAGES = {"cnp_max_width": "CNP max width should be <= {}. Receives {}.",
            "cnp_max_height": "CNP max height should be <= {}. Receives {}.",
            "cnp_max_filters": "CNP max filters should be <= {}. Receives {}."}


@pytest.mark.parametrize("version, defaults", [(HwVersion.Proto_v2, (64, 256, 512)), (HwVersion.Quill_v1, (32, 256, 512)),
                                               (HwVersion.Quill_v2, (32, 256, 504)), (HwVersion.Wisp_FPGA, (0, 0, 0))])
def test_limits(version, defaults):
    dev = device(version)
    constraints = MapConstraints(dev)
    assert constraints.device is dev and constraints.hwpr_loopitself is False
    for name, default in zip(LIMITS, defaults):
        assert getattr(constraints, name) == default and getattr(constraints, name + "_default") == default
        with pytest.raises(ValueError) as refused:
            setattr(constraints, name, default + 1)
        assert str(refused.value) == MESSAGES[name].format(default, default + 1)
        assert getattr(constraints, name) == default
        setattr(constraints, name, 0)
        assert getattr(constraints, name) == 0
        for wrong in (-1, 2 ** 32, 1.5):
            with pytest.raises(TypeError):
                setattr(constraints, name, wrong)
    with pytest.raises(AttributeError):
        constraints.cnp_max_width_default = 1


def test_hwpr_loopitself():
    v1 = MapConstraints(device(HwVersion.Quill_v1))
    with pytest.raises(ValueError, match="^HWPR NP loopitself feature is only supported for IP v2.$"):
        v1.hwpr_loopitself = True
    v1.hwpr_loopitself = False
    v2 = MapConstraints(device(HwVersion.Proto_v2))
    v2.hwpr_loopitself = np.bool_(True)
    assert v2.hwpr_loopitself is True
    v2.hwpr_loopitself = None
    assert v2.hwpr_loopitself is False
    with pytest.raises(TypeError):
        v2.hwpr_loopitself = "yes"


def test_refused_devices():
    with pytest.raises(ValueError, match="^Invalid device passed to MapConstraints.$"):
        MapConstraints(None)
    with pytest.raises(TypeError):
        MapConstraints(HwVersion.Proto_v2)


def test_default_hooks():
    constraints = MapConstraints(device(HwVersion.Proto_v2))
    offered = [NP.Ident(1, 2, 0), NP.Ident(1, 2, 1), NP.Ident(3, 4, 0)]
    chosen = constraints.select_nps(offered, 2, NP.Type.CNP2)
    assert chosen == offered[:2] and chosen[0] is not offered[0]
    assert constraints.select_nps(offered[:1], 3, NP.Type.CNP2) == offered[:1]
    assert constraints.select_nps(source_nps=[], num_nps=0, type=NP.Type.FNP3) == []
    assert constraints.next_layer("conv") is None
    with pytest.raises(TypeError):
        constraints.select_nps(offered, -1, NP.Type.CNP2)
