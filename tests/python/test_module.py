import lumeq
from lumeq import core


def test_version_is_the_library_version():
    assert core.__version__ == "2.19.1"
    assert lumeq.__version__ == core.__version__
