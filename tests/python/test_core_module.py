"""The module body: names, enumerations and submodules."""
import pytest

from lumeq import core


def test_module_identity():
    assert core.__doc__ == "Lumeq core library"
    assert core.__version__ == "2.19.1"
    assert core.NP.__name__ == core.__name__ + ".NP"
    assert core.NP.__doc__ == "Neural Processor"
    assert core.NP.__file__ == core.__file__


def test_enumerations_export_their_members():
    assert core.Hardware is core.BackendType.Hardware
    assert int(core.Hardware) == 1
    assert core.wisp is core.IpVersion.wisp and core.wisp.value == 3
    assert core.IpVersion.__doc__.startswith("The reference Lumeq IP version")
    assert [m for m in core.IpVersion.__members__] == ["none", "v1", "v2", "wisp"]


@pytest.mark.parametrize(
    "member, value",
    [(core.BackendType.Software, 0), (core.IpVersion.v2, 2), (core.LayerType.Conv2D, 14), (core.Padding.Same, 1)],
)
def test_enum_members_never_equal_plain_ints(member, value):
    assert member != value
    assert int(member) == value and member.value == value
    assert hash(member) == value
    assert type(member)(value) == member
    assert [1, 2, 3][core.Padding.Same] == 2  # usable as an index


def test_members_of_different_enumerations_differ():
    assert core.PoolType.Max != core.ActivationType.ReLU  # both 1
    assert str(core.PoolType.Max) == "PoolType.Max"
    assert repr(core.PoolType.Max) == "<PoolType.Max: 1>"
