"""Argument conversion, argument binding and error mapping, seen through
FlatIndex: which Python objects are accepted, what they become, and the
exact exception (type, text, note) for each refusal."""
import array
import contextlib
import ctypes

import numpy as np
import pytest

import lumora

DIM = 3
F32_TENTH = float(np.float32(0.1))


class Index:
    """An object usable as an integer through __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BufferOnly:
    """Exports a buffer but is not a sequence, so a refused buffer shows up
    as the not-a-Sequence TypeError instead of being read item by item."""

    def __init__(self, view):
        self.view = memoryview(view)

    def __buffer__(self, flags):
        return self.view


def strided_native(values):
    """A float32 view whose buffer format is "=f" (numpy writes the explicit
    '=' for arrays whose strides are not a multiple of the item size)."""
    raw = np.zeros(8 * len(values), dtype=np.uint8)
    view = np.lib.stride_tricks.as_strided(
        raw.view(np.float32), shape=(len(values),), strides=(5,))
    view[:] = values
    assert memoryview(view).format == "=f"
    return view


def ctypes_floats(values):
    """A float32 buffer whose format is "<f"."""
    data = (ctypes.c_float * len(values))(*values)
    assert memoryview(data).format == "<f"
    return data


def native_cast(values):
    view = memoryview(bytearray(np.array(values, dtype=np.float32).tobytes())).cast("@f")
    assert view.format == "@f"
    return view


@contextlib.contextmanager
def raises(exc_type, text):
    """Expects `exc_type` whose message (notes aside) is exactly `text`."""
    with pytest.raises(exc_type) as info:
        yield info
    assert str(info.value) == text


def notes_of(info):
    return getattr(info.value, "__notes__", [])


@pytest.fixture
def index():
    return lumora.FlatIndex(DIM)


# ---------------------------------------------------------------- unsigned ints

@pytest.mark.parametrize("value, expected", [
    (0, 0),
    (True, 1),
    (2**64 - 1, 2**64 - 1),
    (Index(7), 7),
    (np.uint64(2**63), 2**63),
    (np.int8(5), 5),
], ids=["zero", "bool", "max", "__index__", "np.uint64", "np.int8"])
def test_unsigned_accepts(index, value, expected):
    index.add(value, [1.0, 2.0, 3.0])
    assert index.contains(expected)
    assert index.search([1.0, 2.0, 3.0], 1) == [(expected, 0.0)]


OUT_OF_RANGE = " out of range for an unsigned integer"


@pytest.mark.parametrize("call, exc_type, text, note", [
    (lambda ix: ix.get(-1), ValueError, "id" + OUT_OF_RANGE, "id"),
    (lambda ix: ix.remove(2**64), ValueError, "id" + OUT_OF_RANGE, "id"),
    (lambda ix: ix.contains(Index(-5)), ValueError, "id" + OUT_OF_RANGE, "id"),
    (lambda ix: ix.add(-1, [0, 0, 0]), ValueError, "id" + OUT_OF_RANGE, "id"),
    (lambda ix: ix.search([0, 0, 0], -1), ValueError, "size" + OUT_OF_RANGE, "k"),
    (lambda ix: ix.search([0, 0, 0], 2**70), ValueError, "size" + OUT_OF_RANGE, "k"),
    (lambda ix: lumora.FlatIndex(-1), ValueError, "size" + OUT_OF_RANGE, "dim"),
    (lambda ix: ix.get(1.5), TypeError,
     "'float' object cannot be interpreted as an integer", "id"),
    (lambda ix: ix.get("3"), TypeError, "'str' object cannot be interpreted as an integer", "id"),
    (lambda ix: ix.search([0, 0, 0], None), TypeError,
     "'NoneType' object cannot be interpreted as an integer", "k"),
    (lambda ix: lumora.FlatIndex(3.0), TypeError,
     "'float' object cannot be interpreted as an integer", "dim"),
], ids=["get-neg", "remove-2**64", "contains-index-neg", "add-neg", "k-neg", "k-huge", "dim-neg",
        "float-id", "str-id", "None-k", "float-dim"])
def test_unsigned_refusals_carry_label_and_note(index, call, exc_type, text, note):
    with raises(exc_type, text) as info:
        call(index)
    assert notes_of(info) == [f"while processing '{note}'"]


def test_unsigned_index_errors_propagate_unchanged(index):
    class Broken:
        def __index__(self):
            raise ZeroDivisionError("inner")
    with raises(ZeroDivisionError, "inner") as info:
        index.get(Broken())
    assert notes_of(info) == ["while processing 'id'"]


# -------------------------------------------------------------- single vectors

@pytest.mark.parametrize("vector, expected", [
    (np.array([1.5, -2.0, 3.25], dtype=np.float32), [1.5, -2.0, 3.25]),
    (np.array([0.1, 2.0, 3.0], dtype=np.float64), [F32_TENTH, 2.0, 3.0]),
    ([0.1, 2.0, 3.0], [F32_TENTH, 2.0, 3.0]),
    ([1, 2, 3], [1.0, 2.0, 3.0]),
    ((1.0, True, Index(3)), [1.0, 1.0, 3.0]),
    (array.array("f", [1, 2, 3]), [1.0, 2.0, 3.0]),
    (array.array("d", [0.1, 2, 3]), [F32_TENTH, 2.0, 3.0]),
    (np.arange(6, dtype=np.float32)[::2], [0.0, 2.0, 4.0]),
    (np.arange(3, dtype=np.float32)[::-1], [2.0, 1.0, 0.0]),
    (np.arange(9, dtype=np.float64).reshape(3, 3)[:, 1], [1.0, 4.0, 7.0]),
    (np.frombuffer(np.array([1, 2, 3], dtype=np.float32).tobytes(), dtype=np.float32),
     [1.0, 2.0, 3.0]),
    (np.array([1, 2, 3], dtype=">f4"), [1.0, 2.0, 3.0]),
    (np.array([1, 2, 3], dtype=np.int32), [1.0, 2.0, 3.0]),
    (BufferOnly(native_cast([1, 2, 3])), [1.0, 2.0, 3.0]),
    (BufferOnly(strided_native([1, 2, 3])), [1.0, 2.0, 3.0]),
    (BufferOnly(ctypes_floats([1, 2, 3])), [1.0, 2.0, 3.0]),
    (BufferOnly(np.array([1, 2, 3], dtype=np.float32)), [1.0, 2.0, 3.0]),
], ids=["f32", "f64-rounded", "list-rounded", "list-int", "tuple-mixed", "array-f",
        "array-d", "strided", "reversed", "column-f64", "read-only", "big-endian-as-sequence",
        "int32-as-sequence", "format-@f", "format-=f", "format-<f", "format-f"])
def test_vector_accepts(index, vector, expected):
    index.add(1, vector)
    assert index.get(1) == expected


@pytest.mark.parametrize("vector, exc_type, text", [
    (np.zeros((1, 3), dtype=np.float32), ValueError, "expected a 1-D vector, got a 2-D buffer"),
    (np.array(1.0, dtype=np.float32), ValueError, "expected a 1-D vector, got a 0-D buffer"),
    (np.zeros((1, 1, 3)), ValueError, "expected a 1-D vector, got a 3-D buffer"),
    (BufferOnly(np.array([1, 2, 3], dtype=">f4")), TypeError,
     "'BufferOnly' object is not an instance of 'Sequence'"),
    (BufferOnly(np.array([1, 2, 3], dtype=np.float16)), TypeError,
     "'BufferOnly' object is not an instance of 'Sequence'"),
    ((x for x in [1.0, 2.0, 3.0]), TypeError,
     "'generator' object is not an instance of 'Sequence'"),
    ({0: 1.0, 1: 2.0, 2: 3.0}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    (None, TypeError, "'NoneType' object is not an instance of 'Sequence'"),
    ([1.0, "2", 3.0], TypeError, "must be real number, not str"),
    ([1.0, None, 3.0], TypeError, "must be real number, not NoneType"),
    (np.array([1e300, 0, 0]), ValueError, "vector must contain only finite values"),
    ([1e300, 0, 0], ValueError, "vector must contain only finite values"),
    ([float("nan"), 0, 0], ValueError, "vector must contain only finite values"),
    ([1.0, 2.0], ValueError, "dimension mismatch: expected 3, got 2"),
    ([], ValueError, "dimension mismatch: expected 3, got 0"),
], ids=["2-D", "0-D", "3-D", "big-endian-buffer-only", "float16-buffer-only", "generator",
        "dict", "None", "str-item", "None-item", "f64-overflow", "float-overflow", "nan",
        "short", "empty"])
def test_vector_refusals_have_no_note(index, vector, exc_type, text):
    with raises(exc_type, text) as info:
        index.add(1, vector)
    assert notes_of(info) == []
    assert len(index) == 0


@pytest.mark.parametrize("text", ["abc", "", type("S", (str,), {})("123")])
def test_str_is_never_a_vector(index, text):
    with pytest.raises(TypeError, match="str") as info:
        index.search(text, 1)
    assert "Sequence" not in str(info.value)
    assert notes_of(info) == []


# --------------------------------------------------------------------- id lists

ROWS2 = np.ones((2, DIM), dtype=np.float32)


@pytest.mark.parametrize("ids, expected", [
    (np.array([5, 2**64 - 1], dtype=np.uint64), [5, 2**64 - 1]),
    (np.array([5, 2**63 - 1], dtype=np.int64), [5, 2**63 - 1]),
    (np.array([9, 5, 7, 6], dtype=np.uint64)[::2], [9, 7]),
    (np.array([1, 2], dtype=np.int32), [1, 2]),
    (np.array([1, 2], dtype=">u8"), [1, 2]),
    ([3, Index(4)], [3, 4]),
    ((i for i in (10, 11)), [10, 11]),
    (range(20, 22), [20, 21]),
    ({30: "x", 31: "y"}, [30, 31]),
], ids=["uint64", "int64", "strided", "int32-iterated", "big-endian-iterated", "list",
        "generator", "range", "dict-keys"])
def test_id_list_accepts(index, ids, expected):
    index.add_batch(ids, ROWS2)
    assert sorted(hit for hit, _ in index.search([1, 1, 1], 10)) == sorted(expected)


@pytest.mark.parametrize("ids, exc_type, text", [
    (np.array([1, -3], dtype=np.int64), ValueError, "negative id: -3"),
    (np.array([-1, -2], dtype=np.int64), ValueError, "negative id: -1"),
    (np.array([[1, 2], [3, 4]], dtype=np.uint64), ValueError, "ids must be 1-D"),
    (np.array([[1, 2]], dtype=np.int64), ValueError, "ids must be 1-D"),
    (np.array(1, dtype=np.uint64), ValueError, "ids must be 1-D"),
    ([1, -1], ValueError, "id out of range for an unsigned integer"),
    ([1, 2**64], ValueError, "id out of range for an unsigned integer"),
    ([1, 1.5], TypeError, "'float' object cannot be interpreted as an integer"),
    (np.array([1.0, 2.0]), TypeError, "'numpy.float64' object cannot be interpreted as an integer"),
    (5, TypeError, "'int' object is not iterable"),
], ids=["negative", "first-negative", "uint64-2-D", "int64-2-D", "0-D", "list-negative",
        "list-2**64", "list-float", "float-array", "not-iterable"])
def test_id_list_refusals_have_no_note(index, ids, exc_type, text):
    with raises(exc_type, text) as info:
        index.add_batch(ids, ROWS2)
    assert notes_of(info) == []
    assert len(index) == 0


# ---------------------------------------------------------------------- batches

ROWS_TEXT = ("vectors must be a 2-D float32 buffer (e.g. numpy array) "
             "or a sequence of float sequences")


@pytest.mark.parametrize("vectors, expected", [
    (np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float32), [[1, 2, 3], [4, 5, 6]]),
    (np.array([[0.1, 2, 3], [4, 5, 6]]), [[F32_TENTH, 2, 3], [4, 5, 6]]),
    (np.asfortranarray(np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float32)),
     [[1, 2, 3], [4, 5, 6]]),
    (np.arange(12, dtype=np.float32).reshape(2, 6)[:, ::2], [[0, 2, 4], [6, 8, 10]]),
    ([[0.1, 2, 3], (4, 5, 6)], [[F32_TENTH, 2, 3], [4, 5, 6]]),
    ([np.array([1, 2, 3], dtype=np.float32), array.array("d", [4, 5, 6])],
     [[1, 2, 3], [4, 5, 6]]),
    (np.array([[1, 2, 3], [4, 5, 6]], dtype=">f4"), [[1, 2, 3], [4, 5, 6]]),
], ids=["f32", "f64-rounded", "fortran", "strided", "lists", "buffer-rows", "big-endian"])
def test_batch_accepts(index, vectors, expected):
    index.add_batch([1, 2], vectors)
    assert [index.get(1), index.get(2)] == expected


@pytest.mark.parametrize("vectors", [np.zeros((0, DIM), dtype=np.float32), [], ()],
                         ids=["array", "list", "tuple"])
def test_empty_batch_is_accepted(index, vectors):
    index.add_batch([], vectors)
    assert len(index) == 0


@pytest.mark.parametrize("ids, vectors, exc_type, text", [
    ([1] * 5, np.zeros((5, DIM + 1), dtype=np.float32), ValueError,
     "dimension mismatch: expected vectors of dimension 3, got 4"),
    ([1], np.zeros((1, DIM - 1)), ValueError,
     "dimension mismatch: expected vectors of dimension 3, got 2"),
    ([1, 2], [[1, 2, 3], [1, 2]], ValueError,
     "dimension mismatch: expected vectors of dimension 3, got 2"),
    ([1], np.zeros(DIM, dtype=np.float32), ValueError,
     "expected a 2-D array of shape (n, 3), got a 1-D buffer"),
    ([1], np.zeros((1, 1, DIM)), ValueError,
     "expected a 2-D array of shape (n, 3), got a 3-D buffer"),
    ([1, 2], [[1, 2, 3], "abc"], TypeError, ROWS_TEXT),
    ([1], "abc", TypeError, ROWS_TEXT),
    ([1], [[1, None, 3]], TypeError, ROWS_TEXT),
    ([1], [[1, 2, 3], 7], TypeError, ROWS_TEXT),
    ([1], ([1.0, 2.0, 3.0] for _ in range(1)), TypeError, ROWS_TEXT),
    ([1], None, TypeError, ROWS_TEXT),
    ([1], [(x for x in (1.0, 2.0, 3.0))], TypeError, ROWS_TEXT),
    ([1, 2], [[1, 2, 3]], ValueError, "ids length 2 does not match number of vectors 1"),
    ([1], np.zeros((2, DIM), dtype=np.float32), ValueError,
     "ids length 1 does not match number of vectors 2"),
    ([1, 2], [[1, 2, 3], [4, float("inf"), 6]], ValueError,
     "vector batch must contain only finite values"),
    ([1, 1], [[1, 2, 3], [4, 5, 6]], ValueError, "duplicate id: 1"),
], ids=["wide-array", "narrow-f64", "short-row", "1-D", "3-D", "str-row", "str-batch",
        "None-item", "int-row", "generator-batch", "None-batch", "generator-row",
        "count-more-ids", "count-more-rows", "non-finite", "duplicate"])
def test_batch_refusals_store_nothing(index, ids, vectors, exc_type, text):
    with raises(exc_type, text) as info:
        index.add_batch(ids, vectors)
    # A failing row (the second in both such rows above) is named in a note.
    row_failures = {"vector batch must contain only finite values", "duplicate id: 1"}
    assert notes_of(info) == (["at batch row 1"] if text in row_failures else [])
    assert len(index) == 0


def test_id_list_is_converted_before_the_batch(index):
    with raises(ValueError, "negative id: -1"):
        index.add_batch(np.array([-1], dtype=np.int64), "not a batch")


# ---------------------------------------------------------------------- metric

@pytest.mark.parametrize("metric, text", [
    ("L2", "'str' object is not an instance of 'Metric'"),
    (0, "'int' object is not an instance of 'Metric'"),
    (None, "'None' is not an instance of 'Metric'"),
    (lumora.Metric, "'type' object is not an instance of 'Metric'"),
])
def test_metric_refusals(metric, text):
    with raises(TypeError, text) as info:
        lumora.FlatIndex(3, metric)
    assert notes_of(info) == ["while processing 'metric'"]


# --------------------------------------------------------------------- binding

@pytest.mark.parametrize("call, text", [
    (lambda ix: ix.add(1), "FlatIndex.add() missing 1 required positional argument: 'vector'"),
    (lambda ix: ix.add(),
     "FlatIndex.add() missing 2 required positional arguments: 'id' and 'vector'"),
    (lambda ix: ix.add(vector=[1, 2, 3]),
     "FlatIndex.add() missing 1 required positional argument: 'id'"),
    (lambda ix: ix.search(k=1), "FlatIndex.search() missing 1 required positional argument: 'query'"),
    (lambda ix: ix.get_vector(), "FlatIndex.get_vector() missing 1 required positional argument: 'id'"),
    (lambda ix: lumora.FlatIndex(),
     "FlatIndex.__new__() missing 1 required positional argument: 'dim'"),
    (lambda ix: lumora.FlatIndex(metric=lumora.Metric.L2),
     "FlatIndex.__new__() missing 1 required positional argument: 'dim'"),
    (lambda ix: ix.add(1, [1, 2, 3], 4),
     "FlatIndex.add() takes 2 positional arguments but 3 were given"),
    (lambda ix: ix.contains(1, 2),
     "FlatIndex.contains() takes 1 positional arguments but 2 were given"),
    (lambda ix: lumora.FlatIndex(3, lumora.Metric.L2, 5),
     "FlatIndex.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda ix: ix.add(1, [1, 2, 3], idd=4),
     "FlatIndex.add() got an unexpected keyword argument 'idd'"),
    (lambda ix: lumora.FlatIndex(3, metrc=lumora.Metric.L2),
     "FlatIndex.__new__() got an unexpected keyword argument 'metrc'"),
    (lambda ix: ix.add(1, [1, 2, 3], id=2),
     "FlatIndex.add() got multiple values for argument 'id'"),
    (lambda ix: lumora.FlatIndex(3, dim=3),
     "FlatIndex.__new__() got multiple values for argument 'dim'"),
    (lambda ix: ix.size(1), "FlatIndex.size() takes no arguments (1 given)"),
    (lambda ix: ix.size(x=1), "FlatIndex.size() takes no keyword arguments"),
], ids=["missing-1", "missing-2", "missing-first", "missing-query", "missing-id", "new-missing",
        "new-missing-kw", "too-many", "too-many-1", "new-too-many", "unexpected", "new-unexpected",
        "multiple", "new-multiple", "noargs", "noargs-kw"])
def test_binding_messages(index, call, text):
    with raises(TypeError, text) as info:
        call(index)
    assert notes_of(info) == []


def test_binding_rejects_before_converting(index):
    # A bad id and a missing argument: binding speaks first.
    with raises(TypeError, "FlatIndex.add() missing 1 required positional argument: 'vector'"):
        index.add(-1)


def test_keywords_bind_by_name(index):
    index.add(vector=[1, 2, 3], id=4)
    assert index.search(k=1, query=[1, 2, 3]) == [(4, 0.0)]
    assert lumora.FlatIndex(metric=lumora.Metric.DOT, dim=2).metric is lumora.Metric.DOT


# ---------------------------------------------------------------- error mapping

def test_not_found_is_a_key_error_with_the_bare_message(index):
    with pytest.raises(KeyError) as info:
        index.get(5)
    assert isinstance(info.value, LookupError)
    assert info.value.args == ("vector not found: 5",)
    assert str(info.value) == "'vector not found: 5'"
    assert info.value.__cause__ is None and notes_of(info) == []


@pytest.mark.parametrize("call, text", [
    (lambda ix: ix.add(1, [1, 2, 3]) or ix.add(1, [1, 2, 3]), "duplicate id: 1"),
    (lambda ix: ix.add(1, [1, 2]), "dimension mismatch: expected 3, got 2"),
    (lambda ix: ix.search([1, float("-inf"), 2], 1), "query must contain only finite values"),
    (lambda ix: ix.search([1, 2, 3], 0), "k must be > 0"),
    (lambda ix: lumora.FlatIndex(0), "dimension must be > 0"),
    (lambda ix: lumora.FlatIndex(2**62),
     "invalid parameter: dim * size_of::<f32>() overflows usize"),
], ids=["duplicate", "dimension", "non-finite", "k", "zero-dimension", "invalid-parameter"])
def test_engine_errors_are_value_errors_with_one_argument(index, call, text):
    with pytest.raises(ValueError) as info:
        call(index)
    assert type(info.value) is ValueError
    assert info.value.args == (text,)
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert notes_of(info) == []


def test_query_type_is_checked_before_k(index):
    with raises(TypeError, "'dict' object is not an instance of 'Sequence'"):
        index.search({}, 0)
    # ...but k is converted first of the two.
    with raises(ValueError, "size out of range for an unsigned integer"):
        index.search({}, -1)


class ClaimsToBeHuge:
    """A sequence whose reported length is far beyond what it yields."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 2**62

    def __getitem__(self, position):
        return self.items[position]  # IndexError past the end ends iteration


def test_a_lying_length_is_only_a_hint(index):
    index.add(1, ClaimsToBeHuge([1.0, 2.0, 3.0]))
    index.add_batch([2], ClaimsToBeHuge([ClaimsToBeHuge([4.0, 5.0, 6.0])]))
    assert [index.get(1), index.get(2)] == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
