"""A model file costs what it weighs: a small file whose layer parameters
declare gigabytes of weights it does not hold is refused at once."""
import os
import subprocess
import sys
from pathlib import Path

import cramjam
import pytest

from lumeq.core import Model

CORPUS = Path(__file__).resolve().parents[1] / "fuzz" / "corpus" / "model_buffer"
# A model buffer of 2,304 bytes with an InputConvolutional layer whose
# parameters declare 2 GB of weights, found by the reader's fuzzer.
DECLARES_GIGABYTES = CORPUS / "oom-input-convolutional-weights"
# A Dequantizer whose record stores two tensors named by 11 bytes that
# overlap in one stored string: "wts", NUL, 11 as 4 bytes, "wts".
REPEATS_A_NAME_WITH_NUL = CORPUS / "equal-tensor-names-overlapping-with-nul"

# Run in a child whose address space may grow by 10 MB only once the module
# is loaded (not under the sanitizers, which reserve their own, so there only
# the refusal is checked): prints the refusal. Gigabytes of weights made
# before it end the child with a MemoryError.
CHILD = """
import os, resource, sys
from lumeq.core import Model
if "asan" not in os.environ.get("LD_PRELOAD", ""):
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + (10 << 20), size + (10 << 20)))
try:
    Model(sys.argv[1])
    print("loaded")
except (ValueError, RuntimeError) as e:
    print(type(e).__name__, e)
"""


def test_a_file_that_declares_more_than_it_holds_is_refused_cheaply(tmp_path):
    path = tmp_path / "big.fbz"
    path.write_bytes(bytes(cramjam.snappy.compress_raw(DECLARES_GIGABYTES.read_bytes())))
    result = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True,
                            env=dict(os.environ), check=True)
    assert result.stdout.strip() == ("ValueError Cannot load serialized tensor of shape ( 16 3 5 5 ) "
                                     "into a tensor of shape ( 16 5373955 5 5 )")


def test_a_repeated_name_is_quoted_whole_with_its_bytes_escaped(tmp_path):
    path = tmp_path / "repeated.fbz"
    path.write_bytes(bytes(cramjam.snappy.compress_raw(REPEATS_A_NAME_WITH_NUL.read_bytes())))
    with pytest.raises(ValueError) as refusal:
        Model(str(path))
    assert str(refusal.value) == r"d: Serialized tensor (wts\x00\x0b\x00\x00\x00wts) is stored more than once"
