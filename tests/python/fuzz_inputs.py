"""Malformed and extreme inputs for the fuzz tests, drawn from a numpy Generator.

Every maker takes the generator first and returns the value together with a short text that
names what was drawn, so that a failing case can be read without re-running it.
"""

import math

import numpy as np

NAN = math.nan
INF = math.inf

# Values that break naive arithmetic: non-finite, signed zero, subnormal, the float32 range
# edges, and doubles that overflow or underflow on their way to float32.
SPECIAL_FLOATS = [NAN, INF, -INF, 0.0, -0.0, 1e-45, -1e-45, 3.4028235e38, -3.4028235e38,
                  1e300, -1e300, 1e-300]

# Sizes at the edges where arithmetic on unsigned 64-bit values goes wrong: the int32 and
# uint32 limits, the first integer a double cannot hold, the sign bit of int64 (where doubling
# wraps to a small number) and the top of the range.
BOUNDARY_SIZES = [2**31 - 1, 2**32, 2**53 + 1, 2**63 - 1, 2**63, 2**63 + 1, 2**64 - 2, 2**64 - 1]
BOUNDARY_NAMES = {2**31 - 1: "2**31 - 1", 2**32: "2**32", 2**53 + 1: "2**53 + 1",
                  2**63 - 1: "2**63 - 1", 2**63: "2**63", 2**63 + 1: "2**63 + 1",
                  2**64 - 2: "2**64 - 2", 2**64 - 1: "2**64 - 1"}
# Unsigned 64-bit parameters from nothing to the top of the range.
HUGE_INTS = BOUNDARY_SIZES + [2**31, 2**32 + 1, 2**62]
BEYOND_UINT64 = [2**64, -1, -(2**63)]
ODD_FLOATS = [0.0, -0.0, 1e-300, 1e-7, 0.5, 1.0, 2.0, -1.0, 1e300, NAN, INF, -INF]


def show_int(value):
    """An int (or a list of them) as a reader would write it: boundary sizes as powers of two."""
    if isinstance(value, list):
        return "[" + ", ".join(show_int(v) for v in value) + "]"
    return BOUNDARY_NAMES.get(value, repr(value)) if type(value) is int else repr(value)


def pick(rng, options):
    return options[int(rng.integers(len(options)))]


def chance(rng, p):
    return bool(rng.random() < p)


def small_int(rng):
    return pick(rng, [0, 1, 1, 2, 2, 3, 4, 7])


def size_param(rng):
    """An unsigned size keyword: mostly small, sometimes huge, now and then not an int at all."""
    roll = rng.random()
    if roll < 0.75:
        return small_int(rng)
    if roll < 0.9:
        return pick(rng, HUGE_INTS)
    return pick(rng, BEYOND_UINT64 + [1.0, 2.5, None, "3", True, np.int64(3), np.uint64(2**64 - 1)])


def float_param(rng):
    roll = rng.random()
    if roll < 0.6:
        return pick(rng, [0.0, 1e-7, 0.01, 0.5])
    if roll < 0.95:
        return pick(rng, ODD_FLOATS)
    return pick(rng, [None, "0.1", 1, True, np.float32(0.25), 10**400])


def sample_count(rng):
    return pick(rng, [0, 1, 1, 2, 3, 5, 8, 12, 20, 33])


def feature_count(rng):
    return pick(rng, [0, 1, 1, 2, 3, 4, 6])


def float_values(rng, shape, special_rate=None):
    """float64 values: smooth, tied or constant, with a share of SPECIAL_FLOATS."""
    style = pick(rng, ["normal", "normal", "ties", "constant", "wide"])
    if style == "normal":
        a = rng.normal(0.0, 2.0, size=shape)
    elif style == "ties":
        a = rng.integers(0, 3, size=shape).astype(np.float64)
    elif style == "constant":
        a = np.full(shape, float(rng.normal()))
    else:
        a = rng.normal(0.0, 1.0, size=shape) * 10.0 ** rng.integers(-40, 40, size=shape)
    if special_rate is None:
        special_rate = pick(rng, [0.0, 0.0, 0.05, 0.3, 1.0])
    if a.size and special_rate:
        mask = rng.random(shape) < special_rate
        specials = np.array(SPECIAL_FLOATS)[rng.integers(len(SPECIAL_FLOATS), size=shape)]
        a = np.where(mask, specials, a)
    return a, f"{style}/{special_rate}"


def indicator_values(rng, shape):
    """0/1 columns, with a few NaN and values just around the 0.5 cut."""
    a = (rng.random(shape) < 0.4).astype(np.float64)
    if a.size and chance(rng, 0.3):
        mask = rng.random(shape) < 0.2
        a = np.where(mask, np.array([NAN, 0.49999997, 0.5, 2.0, -1.0])[
            rng.integers(5, size=shape)], a)
    return a


def misaligned(a):
    """A copy of a whose data starts one byte past an aligned address."""
    buffer = np.zeros(a.nbytes + a.itemsize + 1, dtype=np.uint8)
    view = np.ndarray(a.shape, dtype=a.dtype, buffer=buffer, offset=1)
    view[...] = a
    return view


def strided(a):
    """A non-contiguous view with the values of a: every other row and column of a bigger array."""
    if a.ndim == 0:
        return a
    big = np.zeros(tuple(2 * s for s in a.shape), dtype=a.dtype)
    index = tuple(slice(None, None, 2) for _ in a.shape)
    big[index] = a
    return big[index]


def reversed_view(a):
    """A negative-stride view with the values of a."""
    if a.ndim == 0:
        return a
    flipped = np.ascontiguousarray(a[::-1])
    return flipped[::-1]


def read_only(a):
    a = np.array(a)
    a.flags.writeable = False
    return a


LAYOUTS = {
    "C": lambda a: np.ascontiguousarray(a),
    "F": lambda a: np.asfortranarray(a),
    "strided": strided,
    "reversed": reversed_view,
    "misaligned": misaligned,
    "read-only": read_only,
    "masked": lambda a: np.ma.masked_array(a),
    "broadcast": lambda a: np.broadcast_to(a[:1], a.shape) if a.ndim and a.shape[0] else a,
}


def dressed(rng, a, dtype, layout_weight=0.35):
    """a cast to dtype, then now and then given an awkward memory layout."""
    a = np.asarray(a)
    with np.errstate(all="ignore"):
        a = a.astype(dtype) if a.dtype != np.dtype(dtype) else a
    layout = pick(rng, list(LAYOUTS)) if chance(rng, layout_weight) else "C"
    return LAYOUTS[layout](a), f"{np.dtype(dtype).name}/{layout}"


def unusual_array(rng, n):
    """Something that is not a good numeric array of n entries."""
    options = [
        ("list", lambda: [1.0] * n),
        ("tuple", lambda: tuple([0.0] * n)),
        ("None", lambda: None),
        ("scalar", lambda: np.float32(1.0)),
        ("0-d", lambda: np.array(2.0)),
        ("str array", lambda: np.array(["1.5"] * n)),
        ("bad str array", lambda: np.array(["x"] * n)),
        ("object array", lambda: np.array([None] * n, dtype=object)),
        ("complex", lambda: np.ones(n, dtype=np.complex128) * 1j),
        ("datetime", lambda: np.array(["2020-01-01"] * n, dtype="datetime64[D]")),
        ("structured", lambda: np.zeros(n, dtype=[("a", "f4"), ("b", "i4")])),
        ("3-D", lambda: np.zeros((n, 1, 1), dtype=np.float32)),
        ("dict", lambda: {"a": 1}),
        ("string", lambda: "abc"),
    ]
    name, make = pick(rng, options)
    return make(), name


X_DTYPES = [np.float32] * 6 + [np.float64] * 3 + [np.float16, np.int32, np.uint8, np.bool_,
                                                   np.complex64, object]


def feature_matrix(rng, n=None, d=None, indicator_columns=()):
    """An X of shape (n, d) that is usually numeric, often odd, sometimes not even 2-D."""
    n = sample_count(rng) if n is None else n
    d = feature_count(rng) if d is None else d
    roll = rng.random()
    if roll < 0.06:
        value, name = unusual_array(rng, n)
        return value, f"X={name}"
    if roll < 0.1:
        shape = pick(rng, [(n,), (n, d, 1), (), (1, n, d)])
        value, _ = float_values(rng, shape)
        return value.astype(np.float32), f"X=float32{shape}"
    values, style = float_values(rng, (n, d))
    for c in indicator_columns:
        if c < d:
            values[:, c] = indicator_values(rng, n)
    array, dress = dressed(rng, values, pick(rng, X_DTYPES))
    return array, f"X={dress}{array.shape}:{style}"


def class_labels(rng, n, classes, outputs=1):
    """Labels below classes, then corrupted now and then: out of range, negative, fractional,
    non-finite, or of another shape or dtype."""
    shape = (n,) if outputs == 1 and chance(rng, 0.8) else (n, outputs)
    y = rng.integers(0, max(classes, 1), size=shape).astype(np.int64)
    corruption = "none" if chance(rng, 0.6) else pick(
        rng, ["beyond", "negative", "huge", "fraction", "nan", "inf", "shape", "dtype", "odd"])
    if corruption == "beyond" and y.size:
        y.flat[int(rng.integers(y.size))] = classes + int(rng.integers(0, 3))
    elif corruption == "negative" and y.size:
        y.flat[int(rng.integers(y.size))] = -1
    elif corruption == "huge" and y.size:
        y = y.astype(np.uint64)
        y.flat[int(rng.integers(y.size))] = np.uint64(pick(rng, [2**63, 2**64 - 1]))
    elif corruption in ("fraction", "nan", "inf") and y.size:
        y = y.astype(np.float64)
        y.flat[int(rng.integers(y.size))] = {"fraction": 0.5, "nan": NAN, "inf": INF}[corruption]
    elif corruption == "shape":
        y = np.resize(y, pick(rng, [(max(n - 1, 0),), (n + 1,), (n, 1, 1), (), (n, 0)]))
    elif corruption == "odd":
        value, name = unusual_array(rng, n)
        return value, f"y={name}"
    dtype = pick(rng, [np.uint64, np.uint64, np.int64, np.float64, np.uint8, np.bool_, np.float32])
    if corruption == "dtype" or chance(rng, 0.2):
        y, dress = dressed(rng, y, dtype)
    else:
        y, dress = dressed(rng, y, y.dtype if y.dtype != np.int64 else np.uint64)
    return y, f"y={dress}{y.shape}:{corruption}"


def regression_targets(rng, n, outputs=1):
    shape = (n,) if outputs == 1 and chance(rng, 0.8) else (n, outputs)
    special = 0.0 if chance(rng, 0.6) else pick(rng, [0.05, 0.5, 1.0])
    values, style = float_values(rng, shape, special)
    corruption = "none"
    if chance(rng, 0.1):
        corruption = "shape"
        values = np.resize(values, pick(rng, [(max(n - 1, 0),), (n + 1,), (n, 1, 1), (), (n, 0)]))
    elif chance(rng, 0.05):
        value, name = unusual_array(rng, n)
        return value, f"y={name}"
    dtype = pick(rng, [np.float32] * 4 + [np.float64, np.int64, np.float16])
    y, dress = dressed(rng, values, dtype)
    return y, f"y={dress}{y.shape}:{style}:{corruption}"


def sample_weights(rng, n):
    """None, good weights, or weights that are zero, negative, non-finite, huge, tiny, of the
    wrong length or rank, or not numbers at all."""
    kind = pick(rng, ["none", "none", "ones", "random", "zeros", "some zero", "negative", "nan",
                      "inf", "huge", "tiny", "short", "long", "2-D", "list", "odd"])
    if kind == "none":
        return None, "w=None"
    if kind == "odd":
        value, name = unusual_array(rng, n)
        return value, f"w={name}"
    w = rng.uniform(0.1, 3.0, size=n)
    if kind == "ones":
        w = np.ones(n)
    elif kind == "zeros":
        w = np.zeros(n)
    elif kind == "some zero" and n:
        w[rng.random(n) < 0.5] = 0.0
    elif kind in ("negative", "nan", "inf", "huge", "tiny") and n:
        special = {"negative": -1.0, "nan": NAN, "inf": INF, "huge": 3e38, "tiny": 1e-45}[kind]
        w[rng.random(n) < 0.5] = special
    elif kind == "short":
        w = w[: max(n - 1, 0)]
    elif kind == "long":
        w = np.ones(n + 1)
    elif kind == "2-D":
        w = w.reshape(n, 1)
    if kind == "list":
        return w.tolist(), "w=list"
    w, dress = dressed(rng, w, pick(rng, [np.float32, np.float32, np.float64, np.int64]))
    return w, f"w={kind}:{dress}"


def column_index(rng, d):
    """A column of an X with d columns, or one that no X has."""
    roll = rng.random()
    if roll < 0.8 and d:
        return int(rng.integers(d))
    return pick(rng, [d, d + 1, 2**63, 2**64 - 1, -1, 1.0, None, "0", True, np.int64(0)])
