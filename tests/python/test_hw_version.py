"""HwVersion: text, constants, IP version and comparison."""
import pytest

from lumeq.core import HwVersion, IpVersion


@pytest.mark.parametrize(
    "name, text, ip",
    [
        ("Quill_v1", "BC.00.000.001", IpVersion.v1),
        ("Quill_v2", "BC.00.000.002", IpVersion.v1),
        ("Tandem_v1", "BC.A1.003.006", IpVersion.v1),
        ("KX400_v1", "BC.A1.003.009", IpVersion.v1),
        ("Proto_v2", "BC.A2.001.000", IpVersion.v2),
        ("Wisp_FPGA", "BC.B1.001.000", IpVersion.wisp),
    ],
)
def test_named_versions(name, text, ip):
    version = getattr(HwVersion, name)
    assert str(version) == repr(version) == text
    assert version.ip_version == ip


def test_fields_text_and_equality():
    version = HwVersion(0xBC, 0xA1, 3, 9)
    assert version == HwVersion.KX400_v1
    assert not (version == HwVersion.Tandem_v1)
    assert (version.vendor_id, version.product_id, version.major_rev, version.minor_rev) == (0xBC, 0xA1, 3, 9)
    assert str(HwVersion(0, 0, 255, 7)) == "00.00.255.007"
    assert str(HwVersion(0xAB, 0xCD, 1, 2)) == "AB.CD.001.002"
    assert HwVersion(0xBC, 0x42, 0, 0).ip_version == IpVersion.none


@pytest.mark.parametrize("args", [(1, 2, 3, 256), (1.0, 2, 3, 4), (-1, 2, 3, 4), (1, 2, 3), (None, 2, 3, 4)])
def test_bad_bytes_raise_type_error(args):
    with pytest.raises(TypeError):
        HwVersion(*args)


def test_read_only_unhashable_strict_equality():
    version = HwVersion(1, 2, 3, 4)
    with pytest.raises(AttributeError):
        version.major_rev = 5
    with pytest.raises(TypeError):
        hash(version)
    with pytest.raises(TypeError):
        version == "1.2.3.4"
