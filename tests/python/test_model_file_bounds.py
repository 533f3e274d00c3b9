"""A model file costs what it weighs: a small file whose layer parameters
declare gigabytes of weights it does not hold is refused at once."""
import os
import subprocess
import sys
from pathlib import Path

import cramjam
import numpy as np
import pytest

from lumeq.core import LayerType as T, Model
from model_builders import input_data, layer, randomize, recurrent, sequential

CORPUS = Path(__file__).resolve().parents[1] / "fuzz" / "corpus" / "model_buffer"
# A model buffer of 2,304 bytes with an InputConvolutional layer whose
# parameters declare 2 GB of weights, found by the reader's fuzzer.
DECLARES_GIGABYTES = CORPUS / "oom-input-convolutional-weights"
# A Dequantizer whose record stores two tensors named by 11 bytes that
# overlap in one stored string: "wts", NUL, 11 as 4 bytes, "wts".
REPEATS_A_NAME_WITH_NUL = CORPUS / "equal-tensor-names-overlapping-with-nul"
# 100 Dequantizer records pointing at one list of 2,000 inbound names: the
# verifier walked the list once per record.
SHARE_AN_INBOUNDS_LIST = CORPUS / "records-sharing-one-inbounds-list"
# A chain of 1,000 Conv2D records of 64 bytes each with its own name and
# parameter table, all pointing at one dictionary: each made a layer of 5 KB.
SHARE_A_DICTIONARY = CORPUS / "conv2d-records-sharing-one-dictionary"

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


@pytest.mark.parametrize("buffer, refusal", [
    (SHARE_AN_INBOUNDS_LIST, "Inbound layer names exceed what a model buffer of 11620 bytes can hold"),
    (SHARE_A_DICTIONARY, "Layers exceed what a model buffer of 64064 bytes can hold"),
], ids=["inbounds list", "dictionary"])
def test_records_sharing_their_parts_are_refused(tmp_path, buffer, refusal):
    path = tmp_path / "shared.fbz"
    path.write_bytes(bytes(cramjam.snappy.compress_raw(buffer.read_bytes())))
    result = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True,
                            env=dict(os.environ), check=True)
    assert result.stdout.strip() == "ValueError " + refusal


LENGTH = 3000


def input_then_convolution():
    model = sequential(input_data(2, 2, 4))
    model.add(layer(T.Conv2D, "", filters=4, kernel_size=1, kernel_stride=1, padding=0, pool_type=0, pool_size=-1,
                    pool_stride=-1, output_bits=8, buffer_bits=32, activation=1))
    return model


def fed_by_the_convolution(kind):
    """c = Conv2D 1 x 1, then LENGTH layers of `kind`, each fed by the one
    before and by c."""
    def build():
        model = input_then_convolution()
        c = model.layers[1]
        params = dict(output_bits=8, buffer_bits=32) if kind == T.Add else {}
        previous = c
        for _ in range(LENGTH):
            item = layer(kind, "", **params)
            model.add(item, [previous, c])
            previous = item
        return model
    return build


def quantizer_then_dequantizers():
    model = sequential(layer(T.Quantizer, "", output_bits=8, input_width=2, input_height=2, input_channels=4,
                             output_signed=1, channels_first=0))
    for _ in range(LENGTH):
        model.add(layer(T.Dequantizer, ""))
    return model


def recurrent_chain():
    """StatefulRecurrent layers of one channel: the heaviest in memory for
    the smallest records."""
    model = sequential(input_data(1, 1, 1, signed=1))
    for _ in range(LENGTH):
        model.add(recurrent("", states=1, outputs=1))
    return model


def mixed():
    """Blocks of Add, Concatenate and Conv2D 1 x 1, then a Dequantizer."""
    model = input_then_convolution()
    c = model.layers[1]
    previous = c
    for _ in range(LENGTH // 3):
        add = layer(T.Add, "", output_bits=8, buffer_bits=32)
        model.add(add, [previous, c])
        concatenate = layer(T.Concatenate, "")
        model.add(concatenate, [add, c])
        previous = layer(T.Conv2D, "", filters=4, kernel_size=1, kernel_stride=1, padding=0, pool_type=0,
                         pool_size=-1, pool_stride=-1, output_bits=8, buffer_bits=32, activation=1)
        model.add(previous)
    model.add(layer(T.Dequantizer, ""))
    return model


# Layers that hold little or nothing take 150 bytes to 1 KB of buffer each
# and 1 to 7 KB in memory once loaded: every such model the library saves
# loads back, whatever its length.
@pytest.mark.parametrize("build", [fed_by_the_convolution(T.Concatenate), fed_by_the_convolution(T.Add),
                                   quantizer_then_dequantizers, recurrent_chain, mixed],
                         ids=["Concatenate", "Add", "Dequantizer", "StatefulRecurrent", "mixed"])
def test_long_chains_of_small_layers_load_back(tmp_path, build):
    model = build()
    rng = np.random.default_rng(7)
    randomize(model, rng, weights=(-8, 8), output_shift=(-6, 0))
    path = tmp_path / "chain.fbz"
    model.save(str(path))
    loaded = Model(str(path))
    assert [item.name for item in loaded.layers] == [item.name for item in model.layers]
    assert [[inbound.name for inbound in item.inbounds] for item in loaded.layers] == \
        [[inbound.name for inbound in item.inbounds] for item in model.layers]
    assert loaded.to_buffer() == model.to_buffer()
    x = rng.integers(0, 256, (3, 2, 2, 4), dtype=np.uint8)
    if build is recurrent_chain:
        x = rng.integers(-128, 128, (3, 1, 1, 1), dtype=np.int8)
    if build is quantizer_then_dequantizers:
        # A Dequantizer takes no float32 input: both refuse alike.
        x = rng.uniform(-2, 2, (3, 2, 2, 4)).astype(np.float32)
        with pytest.raises(RuntimeError, match="^Unexpected input type.$"):
            model.forward(x)
        with pytest.raises(RuntimeError, match="^Unexpected input type.$"):
            loaded.forward(x)
        return
    np.testing.assert_array_equal(loaded.forward(x), model.forward(x))


def test_a_repeated_name_is_quoted_whole_with_its_bytes_escaped(tmp_path):
    path = tmp_path / "repeated.fbz"
    path.write_bytes(bytes(cramjam.snappy.compress_raw(REPEATS_A_NAME_WITH_NUL.read_bytes())))
    with pytest.raises(ValueError) as refusal:
        Model(str(path))
    assert str(refusal.value) == r"d: Serialized tensor (wts\x00\x0b\x00\x00\x00wts) is stored more than once"
