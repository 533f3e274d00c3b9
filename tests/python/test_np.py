"""The NP submodule: SramSize, Mesh and the component value types."""
import copy

import numpy as np
import pytest

from lumeq.core import NP, IpVersion
from lumeq.core.NP import Ident, Info, Mesh, SramSize, Type


# --- SramSize ---------------------------------------------------------------

def fields(size):
    names = ["input_bytes", "weight_bytes", "stsram_32b_size", "fsram_64b_size", "tsram_51b_size", "evsram_32b_size"]
    return [getattr(size, n) for n in names]


def test_sram_size_constructors():
    assert fields(SramSize(1, 2)) == [1, 2, 0, 0, 0, 0]
    assert fields(SramSize(1, 2, 3, 4)) == [0, 0, 1, 2, 3, 4]
    assert fields(SramSize(input_bytes=5, weight_bytes=6)) == [5, 6, 0, 0, 0, 0]
    assert SramSize() == SramSize(0, 0) == SramSize(0, 0, 0, 0)
    assert SramSize(4294967295, 0).input_bytes == 4294967295
    assert SramSize() != "x"


@pytest.mark.parametrize("args", [(4294967296, 0), (-1, 0), (1, 2, 3), (1.5, 2)])
def test_sram_size_bad_arguments(args):
    with pytest.raises(TypeError):
        SramSize(*args)


def test_sram_size_constants():
    assert fields(NP.SramSize_v1) == [43008, 44800, 0, 0, 0, 0]
    assert fields(NP.SramSize_v2) == [65536, 51200, 0, 0, 0, 0]
    assert fields(NP.SramSize_wisp) == [0, 0, 448, 8192, 892, 256]


def test_sram_size_constants_cannot_be_changed():
    with pytest.raises(AttributeError):
        NP.SramSize_v1.input_bytes = 7
    assert NP.SramSize_v1.input_bytes == 43008
    # The library's own constant is untouched: a fresh mesh still gets it.
    assert v1_mesh().np_sram_size == NP.SramSize_v1
    # A copy can be changed.
    size = copy.copy(NP.SramSize_v1)
    size.input_bytes = 7
    assert size.input_bytes == 7 and NP.SramSize_v1.input_bytes == 43008


def test_sram_size_is_mutable_and_unhashable():
    size = SramSize()
    size.fsram_64b_size = 9
    assert size == SramSize(0, 9, 0, 0)
    with pytest.raises(TypeError):
        size.fsram_64b_size = -1
    with pytest.raises(TypeError):
        hash(size)


# --- Ident, Type, Info ------------------------------------------------------

def test_ident():
    assert str(Ident(1, 2, 3)) == repr(Ident(1, 2, 3, 4)) == "(1, 2, 3)"
    assert Ident(1, 2, 3) != Ident(1, 2, 3, 4)
    assert Ident(1, 2, 3, 0) == Ident(1, 2, 3)
    ident = Ident(255, 255, 255, 255)
    ident.row = 4
    assert (ident.col, ident.row, ident.id, ident.channel) == (255, 4, 255, 255)
    assert Ident(1, 2, 3) != (1, 2, 3)
    with pytest.raises(TypeError):
        hash(ident)


@pytest.mark.parametrize("call", [lambda: Ident(256, 0, 0), lambda: Ident(-1, 0, 0), lambda: Ident(),
                                  lambda: Ident(col=1, row=2, id=3), lambda: Ident(1.0, 2, 3)])
def test_bad_idents(call):
    with pytest.raises(TypeError):
        call()


def test_type_enumeration():
    assert NP.CNP1 is Type.CNP1
    assert Type(3) == Type.CNP2
    assert Type(0).name == "???"
    assert Type.CNP1 != 2
    assert str(Type.HRC) == "Type.HRC" and repr(Type.HRC) == "<Type.HRC: 1>"
    assert list(Type.__members__) == ["HRC", "CNP1", "CNP2", "FNP2", "FNP3", "TNP_B", "TNP_R",
                                      "SKIP_DMA_STORE", "SKIP_DMA_LOAD"]
    assert "Members:" in Type.__doc__


def test_info():
    info = Info(Ident(1, 1, 0), (t for t in [Type.CNP2, Type.CNP1, Type.CNP2]))
    assert info.types == [Type.CNP1, Type.CNP2]
    assert info.has_lut is False
    assert Info.hrc(True) == Info(Ident(0, 0, 0, 0), [Type.HRC], True)
    info.ident.col = 9  # refers into the Info
    assert info.ident == Ident(9, 1, 0)
    info.types = {Type.FNP3}
    assert info.types == [Type.FNP3]
    with pytest.raises(TypeError):
        Info.hrc()
    with pytest.raises(TypeError):
        hash(info)


def test_numpy_booleans_are_booleans():
    # numpy 2 names its scalar numpy.bool; numpy.bool_ is the same type.
    for flag in (np.bool_(True), np.bool(True)):
        assert Info.hrc(flag) == Info.hrc(True)
        assert Info(Ident(1, 1, 0), [Type.CNP1], flag).has_lut is True


def test_info_refuses_non_type_elements():
    for types, given in (([1, 2], "<class 'int'>"), ([Type.CNP1, "CNP2"], "<class 'str'>")):
        with pytest.raises(RuntimeError, match=f"^Unable to cast Python instance of type {given} to a member of "
                                               "NP.Type") as error:
            Info(Ident(1, 1, 0), types)
        assert "PYBIND11" not in str(error.value) and "#define" not in str(error.value)
    info = Info(Ident(1, 1, 0), [Type.CNP1])
    with pytest.raises(RuntimeError):
        info.types = [Type.CNP2, 2]
    assert info.types == [Type.CNP1]
    with pytest.raises(TypeError):
        Info(Ident(1, 1, 0), 5)
    with pytest.raises(TypeError):
        Info(None, [])


# --- NpSpace, MemoryInfo, Component ------------------------------------------

def test_np_space_and_memory_info():
    space = NP.NpSpace()
    assert (space.x, space.y, space.shape) == (0, 0, [])
    assert space != NP.NpSpace()
    hash(space)
    with pytest.raises(AttributeError):
        space.x = 1
    info = NP.MemoryInfo()
    assert info == NP.MemoryInfo()
    assert [info.input_size, info.weight_size, info.external_size, info.stsram_32b_size, info.fsram_64b_size,
            info.tsram_51b_size, info.evsram_32b_size] == [0] * 7
    with pytest.raises(AttributeError):
        info.input_size = 1


def test_component_has_no_constructor():
    with pytest.raises(TypeError, match="Component: No constructor defined!"):
        NP.Component()


# --- Mesh ------------------------------------------------------------------

def nps():
    return [Info(Ident(1, 1, i), [Type.CNP1, Type.FNP3]) for i in range(2)]


def v1_mesh(**kw):
    return Mesh(IpVersion.v1, Ident(0, 0, 1), Ident(0, 0, 2), Info.hrc(False), nps(), **kw)


@pytest.mark.parametrize("version, expected", [(IpVersion.v1, "SramSize_v1"), (IpVersion.v2, "SramSize_v2"),
                                               (IpVersion.wisp, "SramSize_wisp")])
def test_mesh_sram_size_follows_version(version, expected):
    mesh = Mesh(version, Ident(0, 0, 1), Ident(0, 0, 2), None, [])
    assert mesh.np_sram_size == getattr(NP, expected)
    assert mesh.hrc is None and mesh.skip_dmas == [] and mesh.nps == []


def test_mesh_of_no_version_is_refused():
    with pytest.raises(RuntimeError, match=r"^The mesh should have a valid IP version\.$"):
        Mesh(IpVersion.none, Ident(0, 0, 1), Ident(0, 0, 2), None, [])
    with pytest.raises(RuntimeError, match=r"^The mesh should have a valid IP version\.$"):
        Mesh(IpVersion.none, Ident(0, 0, 1), Ident(0, 0, 2), None, [], [], SramSize())


def test_mesh_second_constructor_keeps_its_sram_size():
    mesh = Mesh(IpVersion.v2, Ident(0, 0, 1), Ident(0, 0, 2), None, nps(), [], SramSize(1, 2))
    assert mesh.np_sram_size == SramSize(1, 2)
    mesh = Mesh(IpVersion.v2, Ident(0, 0, 1), Ident(0, 0, 2), has_hrc=None, nps=nps(), np_sram_size=SramSize(3, 4))
    assert mesh.np_sram_size == SramSize(3, 4)
    with pytest.raises(TypeError):
        Mesh(IpVersion.v2, Ident(0, 0, 1), Ident(0, 0, 2), hrc=None, nps=nps(), np_sram_size=SramSize(3, 4))


@pytest.mark.parametrize(
    "args",
    [
        (1, Ident(0, 0, 1), Ident(0, 0, 2), None, []),
        (IpVersion.v1, None, Ident(0, 0, 2), None, []),
        (IpVersion.v1, Ident(0, 0, 1), Ident(0, 0, 2), None, [1]),
        (IpVersion.v1, Ident(0, 0, 1), Ident(0, 0, 2), None, "ab"),
        (IpVersion.v1, Ident(0, 0, 1), Ident(0, 0, 2), None, {"a": 1}),
        (IpVersion.v1, Ident(0, 0, 1), Ident(0, 0, 2), None, [], [], None),
    ],
)
def test_mesh_bad_arguments(args):
    with pytest.raises(TypeError):
        Mesh(*args)


def test_mesh_refuses_nps_its_programs_cannot_select():
    # Nodes of 8 NPs: ids 4 to 7 fit no 4-bit one-hot NP select.
    eight = [Info(Ident(1, 1, i), [Type.CNP1]) for i in range(8)]
    message = "The NP at column 1, row 1 has id 4: a node holds NPs 0 to 3."
    with pytest.raises(ValueError, match=message):
        Mesh(IpVersion.v1, Ident(0, 0, 1), Ident(0, 0, 2), None, eight)
    mesh = Mesh(IpVersion.v1, Ident(0, 0, 1), Ident(0, 0, 2), None, eight[:4])
    with pytest.raises(ValueError, match=message):
        mesh.nps = eight
    assert len(mesh.nps) == 4
    assert len(Mesh(IpVersion.wisp, Ident(0, 0, 1), Ident(0, 0, 2), None, eight).nps) == 8


def test_mesh_refuses_skip_dmas_its_programs_cannot_select():
    # A skip DMA is selected by the same 4-bit one-hot field as an NP.
    dma = [Info(Ident(1, 1, i, 4), [Type.SKIP_DMA_STORE, Type.SKIP_DMA_LOAD]) for i in (3, 4)]
    message = "The skip DMA at column 1, row 1 has id 4: a node selects ids 0 to 3."
    with pytest.raises(ValueError, match=message):
        Mesh(IpVersion.v2, Ident(0, 0, 1), Ident(0, 0, 2), None, nps(), dma)
    mesh = Mesh(IpVersion.v2, Ident(0, 0, 1), Ident(0, 0, 2), None, nps(), dma[:1])
    with pytest.raises(ValueError, match=message):
        mesh.skip_dmas = dma
    assert mesh.skip_dmas == dma[:1]


def test_mesh_accepts_any_iterable_in_order():
    a, b = nps()
    for sequence in ((a, b), iter([a, b]), map(lambda x: x, [a, b]), {0: a, 1: b}.values()):
        assert Mesh(IpVersion.v1, Ident(0, 0, 1), Ident(0, 0, 2), None, sequence).nps == [a, b]


def test_mesh_members_views_and_copies():
    mesh = v1_mesh()
    mesh.np_sram_size.input_bytes = 7
    assert mesh.np_sram_size.input_bytes == 7
    mesh.dma_event.id = 5
    assert mesh.dma_event == Ident(0, 0, 5)
    listed = mesh.nps
    listed.append(listed[0])
    assert len(mesh.nps) == 2
    hrc = mesh.hrc
    mesh.hrc = None
    assert mesh.hrc is None and hrc == Info.hrc(False)  # the earlier read stays valid
    assert mesh != v1_mesh()
    mesh.skip_dmas = (Info(Ident(2, 2, 0, 1), [Type.SKIP_DMA_LOAD]),)
    assert len(mesh.skip_dmas) == 1
    with pytest.raises(TypeError):
        mesh.nps = [1]
    assert len(mesh.nps) == 2


def test_mesh_equality():
    assert v1_mesh() == v1_mesh()
    assert v1_mesh() != Mesh(IpVersion.v1, Ident(0, 0, 1), Ident(0, 0, 2), Info.hrc(False), nps()[::-1])
    assert v1_mesh() != 3
    with pytest.raises(TypeError):
        hash(v1_mesh())
