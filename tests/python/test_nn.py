"""The nn submodule: every kernel against a numpy reference, and the argument
checks that keep bad input away from the kernels."""
import math

import numpy as np
import pytest

from lumeq.core import Padding, nn

rng = np.random.default_rng(7)


def sat(x, bits):
    m = 1 << (bits - 1)
    return np.clip(np.asarray(x, dtype=np.int64), -m, m - 1)


def ints(shape, lo=-50, hi=50, dtype=np.int32):
    return rng.integers(lo, hi, size=shape).astype(dtype)


# --- shifts and rescale ------------------------------------------------------

def shift_ref(x, s, rounded):
    x = x.astype(np.int64)
    s = np.broadcast_to(s.astype(np.int64), x.shape)
    left = x << np.maximum(s, 0)
    k = np.maximum(-s, 0)
    right = ((x + np.where(k > 0, 1 << np.maximum(k - 1, 0), 0)) >> k) if rounded else (x >> k)
    return np.where(s >= 0, left, right)


def test_lshift():
    x, s = ints((2, 3, 4)), np.array([0, 1, 3, 7], np.uint8)
    np.testing.assert_array_equal(nn.lshift(x, s, 10), sat(shift_ref(x, s, False), 10))
    assert nn.lshift(x, s, 10).dtype == np.int32


@pytest.mark.parametrize("fn, rounded", [(nn.shift, False), (nn.shift_out, True)])
def test_signed_shifts(fn, rounded):
    x, s = ints((2, 2, 4), -300, 300), np.array([-3, -1, 0, 2], np.int8)
    np.testing.assert_array_equal(fn(x, s, 16), sat(shift_ref(x, s, rounded), 16))


def test_shift_out_result_type_follows_bits():
    x, s = ints((1, 2, 2)), np.zeros(2, np.int8)
    assert nn.shift_out(x, s, 8).dtype == np.int8
    assert nn.shift_out(x, s, 9).dtype == np.int32


def test_shift_amount_errors():
    x = ints((1, 1, 1))
    with pytest.raises(RuntimeError, match=r"^Cannot perform a left shift higher than 31\.$"):
        nn.lshift(x, np.array([32], np.uint8), 32)
    with pytest.raises(RuntimeError, match=r"^Cannot perform a right shift higher than 31\.$"):
        nn.shift(x, np.array([-32], np.int8), 32)


def scale_out_ref(x, scales, shifts, out_bits, buf_bits):
    p = sat(x.astype(np.int64) * scales.astype(np.int64), buf_bits)
    v = shift_ref(p, shifts, True)
    if out_bits <= 4:
        return np.clip(v, 0, (1 << out_bits) - 1).astype(np.uint8)
    dtype = np.int8 if out_bits <= 8 else np.int16 if out_bits == 16 else np.int32
    return sat(v, out_bits).astype(dtype)


@pytest.mark.parametrize("out_bits, dtype", [(4, np.uint8), (8, np.int8), (16, np.int16), (12, np.int32),
                                             (32, np.int32)])
def test_scale_out(out_bits, dtype):
    x = ints((2, 3, 3), -2000, 2000)
    scales, shifts = np.array([1, 3, 200], np.uint8), np.array([-2, 0, -8], np.int8)
    result = nn.scale_out(x, scales, shifts, out_bits, 24)
    assert result.dtype == dtype
    np.testing.assert_array_equal(result, scale_out_ref(x, scales, shifts, out_bits, 24))


def test_scale_out_scales_dtype():
    x, shifts = np.full((1, 1, 1), 3, np.int32), np.zeros(1, np.int8)
    # uint16 scales are kept as they are for a 16-bit output...
    assert nn.scale_out(x, np.array([300], np.uint16), shifts, 16, 32)[0, 0, 0] == 900
    # ...while other dtypes are cast to uint8 (300 wraps to 44).
    assert nn.scale_out(x, np.array([300], np.int32), shifts, 16, 32)[0, 0, 0] == 132
    with pytest.raises(TypeError):
        nn.scale_out(x, [3], shifts, 16, 32)


# --- element-wise kernels ----------------------------------------------------

def test_matmul():
    a, b = ints((2, 3, 4)), ints((2, 4, 5))
    np.testing.assert_array_equal(nn.matmul(a, b, 12, False), sat(np.einsum("xyk,xkm->xym", a, b), 12))
    np.testing.assert_array_equal(nn.matmul(a, b.transpose(0, 2, 1), 12, True), nn.matmul(a, b, 12, False))


def test_add_concatenate_relu_dequantize_look_up():
    a, b = ints((2, 3, 4), -100, 100), ints((2, 3, 4), -100, 100)
    np.testing.assert_array_equal(nn.add(a, b, 8), sat(a.astype(np.int64) + b, 8))
    np.testing.assert_array_equal(nn.concatenate(a, b[..., :1]), np.concatenate([a, b[..., :1]], axis=-1))
    maxima = np.array([0, 10, 40, -1], np.int32)
    np.testing.assert_array_equal(nn.relu_activation(a, maxima), np.maximum(np.minimum(a, maxima), 0))
    scales = np.array([0.5, 2.0, -1.0, 0.1], np.float32)
    result = nn.dequantize(a, scales)
    assert result.dtype == np.float32
    np.testing.assert_array_equal(result, a.astype(np.float32) * scales)
    table = np.arange(256, dtype=np.int32) * 3
    np.testing.assert_array_equal(nn.look_up(a, table), table[128 + a])


def test_look_up_index_error():
    with pytest.raises(IndexError, match=r"^lumeq::ops::look_up: Index 2 is out of bounds\.$"):
        nn.look_up(np.array([[[2]]], np.int32), np.arange(4, dtype=np.int32))


def test_global_average_pooling_saturates_as_it_goes():
    x = np.array([100, 100, -100], np.int32).reshape(3, 1, 1)
    np.testing.assert_array_equal(nn.global_average_pooling(x, 8), [[[27]]])
    y = ints((3, 2, 4))
    np.testing.assert_array_equal(nn.global_average_pooling(y, 32), y.sum(axis=(0, 1)).reshape(1, 1, 4))


# --- window kernels ----------------------------------------------------------

def same_pads(size, k, stride):
    out = math.ceil(size / stride)
    total = max(stride * (out - 1) + k - size, 0)
    return out, total // 2


def pad_input(x, kx, ky, stride, padding, fill=0):
    w, h = x.shape[:2]
    if padding == Padding.Valid:
        ow, oh, px, py = math.ceil((w - kx + 1) / stride), math.ceil((h - ky + 1) / stride), 0, 0
    else:
        (ow, px), (oh, py) = same_pads(w, kx, stride), same_pads(h, ky, stride)
    big = np.zeros((stride * (ow - 1) + kx, stride * (oh - 1) + ky) + x.shape[2:], np.int64) + fill
    big[px:px + w, py:py + h] = x[: big.shape[0] - px, : big.shape[1] - py]
    return big, ow, oh


def correlate(x, w, stride, padding, rotate, fill=0):
    kx, ky = w.shape[:2]
    big, ow, oh = pad_input(x, kx, ky, stride, padding, fill)
    if rotate:
        w = w[::-1, ::-1]
    out = np.zeros((ow, oh, w.shape[3]), np.int64)
    for ox in range(ow):
        for oy in range(oh):
            patch = big[stride * ox:stride * ox + kx, stride * oy:stride * oy + ky]
            out[ox, oy] = np.einsum("abc,abcf->f", patch, w.astype(np.int64))
    return out


@pytest.mark.parametrize("padding", [Padding.Valid, Padding.Same])
@pytest.mark.parametrize("stride", [1, 2])
def test_conv2d(padding, stride):
    x, w = ints((6, 5, 3), -20, 20), ints((3, 3, 3, 4), -5, 5, np.int8)
    expected = sat(correlate(x, w, stride, padding, rotate=True), 16)
    np.testing.assert_array_equal(nn.conv2d(x, w, stride, padding, 16), expected)


def test_conv2d_stride_zero_means_kernel_size():
    x, w = ints((6, 6, 2), -20, 20), ints((3, 3, 2, 1), -5, 5, np.int8)
    result = nn.conv2d(x, w, 0, Padding.Valid, 32)
    assert result.shape == (2, 2, 1)
    np.testing.assert_array_equal(result, correlate(x, w, 3, Padding.Valid, rotate=True))


def test_input_conv2d():
    x, w = ints((5, 5, 3), 0, 255, np.uint8), ints((3, 3, 3, 2), -5, 5, np.int8)
    pads = np.array([1, 2, 255], np.uint8)
    expected = correlate(x.astype(np.int64), w, 1, Padding.Same, rotate=False, fill=pads.astype(np.int64))
    for sixth in (0, 4294967295):
        np.testing.assert_array_equal(nn.input_conv2d(x, w, 1, Padding.Same, pads, sixth), expected)
    with pytest.raises(TypeError):
        nn.input_conv2d(x, w, 1, Padding.Same, pads, -1)


def test_depthwise_conv2d():
    x, w = ints((5, 4, 3), -20, 20), ints((3, 3, 3), -5, 5, np.int8)
    c = x.shape[2]
    expected = np.stack([correlate(x[..., i:i + 1], w[..., i:i + 1, None], 2, Padding.Same, rotate=True)[..., 0]
                         for i in range(c)], axis=-1)
    np.testing.assert_array_equal(nn.depthwise_conv2d(x, w, 2), expected)


def test_conv2d_transpose():
    x, w, s = ints((3, 2, 2), -9, 9), ints((3, 3, 2, 4), -5, 5, np.int8), 2
    pad = (3 - s) // 2
    full = np.zeros((s * 3 + 3, s * 2 + 3, 4), np.int64)
    for i in range(3):
        for j in range(2):
            full[s * i:s * i + 3, s * j:s * j + 3] += np.einsum("c,abcf->abf", x[i, j].astype(np.int64), w)
    np.testing.assert_array_equal(nn.conv2d_transpose(x, w, s), full[pad:pad + 6, pad:pad + 4])


def max_pool_ref(x, pw, ph, sx, sy, bits):
    x = sat(x, bits)
    w, h = x.shape[:2]
    (ow, px), (oh, py) = same_pads(w, pw, sx), same_pads(h, ph, sy)
    out = np.full((ow, oh, x.shape[2]), -(1 << (bits - 1)), np.int64)
    for ox in range(ow):
        for oy in range(oh):
            xs = slice(max(sx * ox - px, 0), max(sx * ox - px + pw, 0))
            ys = slice(max(sy * oy - py, 0), max(sy * oy - py + ph, 0))
            window = x[xs, ys]
            if window.size:
                out[ox, oy] = np.maximum(out[ox, oy], window.max(axis=(0, 1)))
    return out


def test_max_pooling():
    x = ints((5, 6, 2), -300, 300)
    np.testing.assert_array_equal(nn.max_pooling(x, 3, 2, 2, 2, Padding.Same, 8), max_pool_ref(x, 3, 2, 2, 2, 8))
    # Padding is ignored, not taken as zero.
    neg = -np.ones((4, 4, 1), np.int32)
    assert (nn.max_pooling(neg, 3, 3, 2, 2, Padding.Same, 16) == -1).all()
    # SameUpper 3/3 on 9 columns: windows over columns 0-1, 2-4 and 5-7;
    # column and row 8, which hold the largest values, are never read.
    ramp = np.add.outer(10 * np.arange(9), np.arange(9)).astype(np.int32)[:, :, None]
    np.testing.assert_array_equal(
        nn.max_pooling(ramp, 3, 3, 3, 3, Padding.SameUpper, 32)[:, :, 0],
        [[11, 14, 17], [41, 44, 47], [71, 74, 77]],
    )


# --- temporal kernels --------------------------------------------------------

def test_fifo_op_returns_updated_copy():
    fifo = ints((2, 1, 3, 2), -9, 9, np.int8)
    frame = ints((2, 1, 2), -9, 9, np.int8)
    before = fifo.copy()
    result = nn.fifo_op(fifo, frame)
    np.testing.assert_array_equal(fifo, before)
    np.testing.assert_array_equal(result, np.concatenate([before[:, :, 1:], frame[:, :, None]], axis=2))


def test_depth_conv_like_op_running_saturation():
    x = np.array([200, -100], np.int32).reshape(1, 1, 2, 1)
    w = np.array([-1, -1], np.int8).reshape(1, 1, 2, 1)
    np.testing.assert_array_equal(nn.depth_conv_like_op(x, w, 8), [[[-28]]])


def recurrence_ref(x, shifts, re, im, ar, ai, buf, state_bits):
    re, im = re.astype(np.int64).ravel(), im.astype(np.int64).ravel()
    out_re, out_im = [], []
    for t in range(x.shape[1]):
        new_re = sat(sat(sat(re * ar, buf) - sat(im * ai, buf), buf) + x[0, t], buf)
        new_im = sat(sat(im * ar, buf) + sat(re * ai, buf), buf)
        re = sat(shift_ref(new_re, shifts, True), state_bits)
        im = sat(shift_ref(new_im, shifts, True), state_bits)
        out_re.append(re)
        out_im.append(im)
    return np.array(out_re)[None], np.array(out_im)[None]


def test_stateful_main_op():
    x = ints((1, 5, 3), -100, 100)
    shifts = np.array([0, -1, -2], np.int8)
    re, im = ints((1, 1, 3), -50, 50), ints((1, 1, 3), -50, 50)
    ar, ai = np.array([3, -2, 1], np.int16), np.array([1, 2, -3], np.int16)
    state = (re.copy(), im.copy())
    result = nn.stateful_main_op(x, shifts, re, im, ar, ai, 16, 12)
    assert isinstance(result, tuple) and len(result) == 2
    np.testing.assert_array_equal(re, state[0])
    np.testing.assert_array_equal(im, state[1])
    expected = recurrence_ref(x, shifts, re, im, ar.astype(np.int64), ai.astype(np.int64), 16, 12)
    np.testing.assert_array_equal(result[0], expected[0])
    np.testing.assert_array_equal(result[1], expected[1])


def test_subsampling_and_wisp_post_processing():
    x = ints((1, 10, 2))
    np.testing.assert_array_equal(nn.subsampling_op(x, 3), x[:, 2::3][:, :3])
    a, b = ints((2, 3, 4), -500, 500, np.int16), ints((2, 3, 4), -500, 500, np.int16)
    threshold = np.array([0, 100, 300, 1000], np.uint16)
    acc = np.zeros((2, 4), np.int64)
    for t in range(3):
        acc = sat(acc + np.abs(sat(b[:, t].astype(np.int64) - a[:, t], 12)), 12)
    mean = (acc // 3)[:, None, :]
    np.testing.assert_array_equal(nn.wisppostprocessing_op(a, b, threshold, 12, True), mean)
    flags = nn.wisppostprocessing_op(a, b, threshold, 12, False)
    assert flags.dtype == np.int8
    np.testing.assert_array_equal(flags, (threshold < mean).astype(np.int8))


# --- argument handling -------------------------------------------------------

def test_arrays_are_cast_and_lists_accepted():
    np.testing.assert_array_equal(nn.add(np.array([[[1.9, -1.9]]]), [[[1, 1]]], 32), [[[2, 0]]])


@pytest.mark.parametrize(
    "call",
    [
        lambda: nn.add(None, [[[1]]], 8),
        lambda: nn.add([[["x"]]], [[[1]]], 8),
        lambda: nn.lshift(inputs=[[[1]]], shifts=[0], bits=8),
        lambda: nn.conv2d(np.zeros((3, 3, 1)), np.zeros((1, 1, 1, 1)), 1, 0, 8),
        lambda: nn.conv2d(np.zeros((3, 3, 1)), np.zeros((1, 1, 1, 1)), 256, Padding.Same, 8),
        lambda: nn.max_pooling(np.zeros((3, 3, 1)), 2, 200, 1, 1, Padding.Same, 8),
        lambda: nn.add([[[1]]], [[[1]]], 1.5),
    ],
)
def test_arguments_that_do_not_convert(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: nn.add(np.zeros((1, 1, 1, 1, 1)), [1], 8), "Cannot instantiate a Dense with 5 dimensions"),
        (lambda: nn.add(np.int32(3), [1], 8), "Cannot instantiate a Dense with 0 dimensions"),
        (lambda: nn.conv2d(np.zeros((3, 3, 1)), np.zeros(3), 1, Padding.Same, 8), "weights"),
        (lambda: nn.conv2d(np.zeros(3), np.zeros((1, 1, 1, 1)), 1, Padding.Same, 8), "inputs"),
        (lambda: nn.conv2d(np.zeros((3, 3, 1)), np.zeros((1, 1, 1, 1)), 200, Padding.Same, 8), "stride"),
        (lambda: nn.conv2d(np.zeros((200, 3, 1)), np.zeros((130, 1, 1, 1)), 0, Padding.Valid, 8), "stride"),
        (lambda: nn.depthwise_conv2d(np.zeros((3, 3, 1)), np.zeros((1, 1, 1)), 128), "stride"),
        (lambda: nn.input_conv2d(np.zeros((3, 3, 1)), np.zeros((1, 1, 1, 1)), 255, Padding.Same, [0], 0),
         "stride"),
        (lambda: nn.max_pooling(np.zeros((3, 3, 1)), 200, 2, 1, 1, Padding.Same, 8), "pool width"),
        (lambda: nn.max_pooling(np.zeros((3, 3, 1)), 2, -2, 1, 1, Padding.Same, 8), "pool height"),
        (lambda: nn.max_pooling(np.zeros((3, 3, 1)), 2, 2, 1, 200, Padding.Same, 8), "stride"),
        (lambda: nn.conv2d_transpose(np.zeros(3), np.zeros((1, 1, 1, 1)), 2), "inputs"),
        (lambda: nn.conv2d_transpose(np.zeros((3, 3, 1)), np.zeros(1), 2), "weights"),
        (lambda: nn.conv2d_transpose(np.zeros((3, 3, 1)), np.zeros((1, 1, 1, 1)), 0), "stride"),
    ],
)
def test_bad_shapes_and_strides_raise_value_error(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_zero_dimension_and_window_errors():
    with pytest.raises(RuntimeError, match="^Cannot have a shape with a dimension set to 0$"):
        nn.add(np.zeros((1, 0, 1)), [1], 8)
    with pytest.raises(RuntimeError, match=r"^Computed output size would not be strictly positive\.$"):
        nn.conv2d(np.zeros((3, 3, 1)), np.zeros((5, 5, 1, 1)), 1, Padding.Valid, 8)


@pytest.mark.parametrize(
    "call",
    [
        # Operands whose sizes disagree must never be read out of bounds.
        lambda: nn.conv2d(np.ones((4, 4, 3)), np.ones((3, 3, 2, 1)), 1, Padding.Same, 8),
        lambda: nn.relu_activation(np.ones((2, 2, 4)), [1]),
        lambda: nn.lshift(np.ones((2, 2, 4)), [1], 8),
        lambda: nn.matmul(np.ones((1, 2, 3)), np.ones((1, 4, 5)), 8, False),
        lambda: nn.add(np.ones((2, 2, 4)), np.ones((3, 3, 3)), 8),
        lambda: nn.concatenate(np.ones((2, 2, 1)), np.ones((3, 2, 1))),
        lambda: nn.fifo_op(np.ones((2, 2, 3, 2), np.int8), np.ones((1, 1, 1), np.int8)),
        lambda: nn.depth_conv_like_op(np.ones((1, 1, 3, 2)), np.ones((1, 1, 1, 1)), 8),
        lambda: nn.stateful_main_op(np.ones((1, 2, 4)), [0], [0], [0], [1], [1], 16, 16),
        lambda: nn.wisppostprocessing_op(np.ones((2, 3, 4)), np.ones((2, 3, 4)), [1], 8, True),
        lambda: nn.dequantize(np.ones((2, 2, 4)), [1.0]),
        lambda: nn.input_conv2d(np.ones((4, 4, 3)), np.ones((3, 3, 3, 1)), 1, Padding.Same, [0], 0),
        lambda: nn.scale_out(np.ones((2, 2, 4)), np.ones(1, np.uint8), [0], 8, 16),
        # Widths outside 1 to 32.
        lambda: nn.add(np.ones((2, 2, 2)), np.ones((2, 2, 2)), 0),
        lambda: nn.lshift(np.ones((2, 2, 2)), [0, 0], 40),
        lambda: nn.max_pooling(np.ones((2, 2, 2)), 2, 2, 1, 1, Padding.Same, 0),
    ],
)
def test_mismatched_operands_are_refused(call):
    with pytest.raises(ValueError):
        call()
