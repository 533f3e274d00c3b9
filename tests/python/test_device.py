"""Device: virtual devices made from a hardware version and a mesh, and the
(empty) list of hardware devices."""
import gc

import pytest

from lumeq import core
from lumeq.core import NP, Device, HwVersion


def mesh(version, nps=()):
    return NP.Mesh(version, NP.Ident(0, 0, 1), NP.Ident(0, 0, 2), None, list(nps))


@pytest.mark.parametrize("version, ip", [(HwVersion(0xBC, 0xA2, 1, 0), core.v2), (HwVersion(0xBC, 0x00, 0, 2), core.v1),
                                         (HwVersion(0xBC, 0xA1, 3, 9), core.v1), (HwVersion.Wisp_FPGA, core.wisp)])
def test_virtual_device(version, ip):
    device = Device(version, mesh(ip))
    assert device.desc == "VirtualDevice/" + str(version) and device.ip_version == ip
    assert device.version == version and device.version is not version
    assert device.mesh == mesh(ip)
    assert Device(HwVersion(0xBC, 0xA2, 1, 0), mesh(core.v2)).desc == "VirtualDevice/BC.A2.001.000"


@pytest.mark.parametrize("version, ip, text", [
    (HwVersion(0xBC, 0xA2, 1, 0), core.v1, "188.162.1.0 with product id = 162 while IP version is v1."),
    (HwVersion.Wisp_FPGA, core.v2, "188.177.1.0 with product id = 177 while IP version is v2."),
    (HwVersion(0xBC, 0x00, 0, 1), core.wisp, "188.0.0.1 with product id = 0 while IP version is wisp."),
    (HwVersion(1, 0x55, 2, 3), core.v2, "1.85.2.3 with product id = 85 while IP version is v2."),
])
def test_mismatched_versions_are_refused(version, ip, text):
    with pytest.raises(ValueError) as refused:
        Device(version, mesh(ip))
    assert str(refused.value) == "Incompatible hardware and Ip versions: HW Version is " + text


@pytest.mark.parametrize("args, kwargs", [((None, mesh(core.v2)), {}), ((HwVersion.Proto_v2, None), {}),
                                          ((), dict(version=HwVersion.Proto_v2, mesh=mesh(core.v2)))])
def test_constructor_arguments(args, kwargs):
    with pytest.raises(TypeError):
        Device(*args, **kwargs)


def test_mesh_is_a_view_that_keeps_the_device_alive():
    device = Device(HwVersion.Wisp_FPGA, mesh(core.wisp, [NP.Info(NP.Ident(1, 2, 0), [NP.TNP_R], False)]))
    view, other = device.mesh, device.mesh
    view.dma_event = NP.Ident(3, 4, 5)
    assert other.dma_event == NP.Ident(3, 4, 5)
    del device, other
    gc.collect()
    assert view.nps[0].ident == NP.Ident(1, 2, 0) and view.np_sram_size == NP.SramSize_wisp


def test_read_only_properties():
    device = Device(HwVersion.Proto_v2, mesh(core.v2))
    for name in ("desc", "version", "ip_version", "mesh"):
        with pytest.raises(AttributeError):
            setattr(device, name, None)
