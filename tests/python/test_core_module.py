"""The module body: names, enumerations, submodules, signatures and the
interpreter check on import."""
import json
import os
import pydoc
import shutil
import subprocess
import sys
from pathlib import Path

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


def test_help_shows_python_type_names():
    for module in (core, core.NP, core.nn, core.soc, core.graph_utils, core.boardKx400):
        text = pydoc.render_doc(module, renderer=pydoc.plaintext)
        assert "lumeq::" not in text and "std::" not in text
    assert "layer: lumeq.core.Layer" in core.Model.add.__doc__
    assert "version: lumeq.core.IpVersion" in core.NP.Mesh.__init__.__doc__


def python_3_12():
    """Another interpreter that can load the module far enough to run its
    check (3.10 and 3.13 miss symbols the module links to)."""
    pyenv = Path(os.environ.get("PYENV_ROOT", "~/.pyenv")).expanduser()
    found = sorted(pyenv.glob("versions/3.12*/bin/python3"))
    if not found or sys.version_info[:2] == (3, 12):
        pytest.skip("needs Python 3.12 beside the interpreter the module is built for")
    return str(found[0])


def test_another_interpreter_version_is_refused_on_import(tmp_path):
    # The other interpreter looks for another file suffix: a copy of the
    # package whose module carries the plain ".so" suffix, which every
    # interpreter accepts, with an empty __init__.
    package = tmp_path / "lumeq"
    shutil.copytree(Path(core.__file__).parent, package, ignore=shutil.ignore_patterns("__pycache__"))
    (package / Path(core.__file__).name).rename(package / "core.so")
    (package / "__init__.py").write_text("")
    script = """if True:
        import json, sys
        sys.path.insert(0, sys.argv[1])
        try:
            import lumeq.core
            print(json.dumps(["imported", sys.version]))
        except ImportError as error:
            print(json.dumps([str(error), sys.version]))
    """
    result = subprocess.run([python_3_12(), "-c", script, str(tmp_path)],
                            capture_output=True, text=True, check=True)
    message, version = json.loads(result.stdout)
    built = "%d.%d" % sys.version_info[:2]
    assert version.startswith("3.12")
    assert message == ("Python version mismatch: module was compiled for Python " + built +
                       ", but the interpreter version is incompatible: " + version + ".")
