"""The array classes: element access, buffer export and import from Python buffers."""

import ctypes
import gc
import weakref

import numpy as np
import pytest

import _korvane_py as K

RECORD = np.dtype([("f0", "<i4"), ("f1", "<i4"), ("f2", "<f8")])

# class, rank, element dtype, buffer format, item size, View class
ARRAYS = [
    (K.aberrationArray1D, 1, RECORD, "iid", 16, K.aberrationView1D),
    (K.boolArray1D, 1, np.dtype(bool), "?", 1, K.boolView1D),
    (K.intArray1D, 1, np.dtype(np.int32), "i", 4, K.intView1D),
    (K.doubleArray1D, 1, np.dtype(np.float64), "d", 8, K.doubleView1D),
    (K.doubleArray2D, 2, np.dtype(np.float64), "d", 8, K.doubleView2D),
    (K.doubleArray4D, 4, np.dtype(np.float64), "d", 8, K.doubleView4D),
    (K.complexArray4D, 4, np.dtype(np.complex128), "Zd", 16, K.complexView4D),
]
NUMERIC = [a for a in ARRAYS if a[0] is not K.aberrationArray1D]


# --- a buffer exporter that reports whatever it is told, for buffers numpy cannot make ----

class _PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
                ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)), ("internal", ctypes.c_void_p)]


_memoryview_from_buffer = ctypes.pythonapi.PyMemoryView_FromBuffer
_memoryview_from_buffer.argtypes = [ctypes.POINTER(_PyBuffer)]
_memoryview_from_buffer.restype = ctypes.py_object
_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(_PyBuffer)]
PyBUF_WRITABLE = 0x0001


class Exporter:
    """Exports memory (zeroed, or the given bytes from an offset on) with the given format,
    item size, shape and byte strides."""

    def __init__(self, format, itemsize, shape, strides, data=bytes(64), offset=0):
        self._memory = ctypes.create_string_buffer(bytes(data), len(data))
        self._format = ctypes.create_string_buffer(format.encode())
        self._shape = (ctypes.c_ssize_t * max(len(shape), 1))(*shape)
        self._strides = (ctypes.c_ssize_t * max(len(shape), 1))(*strides)
        info = _PyBuffer(buf=ctypes.addressof(self._memory) + offset, len=len(data) - offset,
                         itemsize=itemsize,
                         readonly=1, ndim=len(shape),
                         format=ctypes.cast(self._format, ctypes.c_char_p),
                         shape=self._shape, strides=self._strides)
        self._view = _memoryview_from_buffer(ctypes.byref(info))

    def __buffer__(self, flags):
        return self._view.__buffer__(flags)


def request_writable(obj):
    info = _PyBuffer()
    _get_buffer(obj, ctypes.byref(info), PyBUF_WRITABLE)
    _release_buffer(ctypes.byref(info))


# --- class registration -------------------------------------------------------------------

def test_classes_are_registered_in_order():
    classes = [name for name, value in vars(K).items() if isinstance(value, type)]
    assert classes[:15] == [
        "Aberration",
        "aberrationView1D", "aberrationArray1D", "boolView1D", "boolArray1D",
        "intView1D", "intArray1D", "doubleView1D", "doubleArray1D", "doubleView2D",
        "doubleArray2D", "doubleView4D", "doubleArray4D", "complexView4D", "complexArray4D"]


@pytest.mark.parametrize("cls, rank, dtype, fmt, itemsize, view_cls", ARRAYS)
def test_members_and_class_options(cls, rank, dtype, fmt, itemsize, view_cls):
    public = {name for name in vars(cls) if not name.startswith("_")}
    assert public == {"view", "get", "set", "shape"}
    assert {name for name in vars(view_cls) if not name.startswith("_")} == {"get", "shape"}
    with pytest.raises(TypeError):
        view_cls()
    array = cls(*[1] * rank)
    with pytest.raises(AttributeError):
        array.anything = 1

    class Derived(cls):
        pass

    assert Derived(*[2] * rank).shape == [2] * rank


# --- the extents constructor, shape, get and set ------------------------------------------

def test_new_arrays_are_zero_filled():
    array = K.doubleArray2D(3, 4)
    assert array.shape == [3, 4]
    assert all(array.get((i, j)) == 0.0 for i in range(3) for j in range(4))
    assert K.boolArray1D(2).get((1,)) is False
    assert K.intArray1D(2).get((1,)) == 0
    assert K.complexArray4D(1, 1, 2, 1).get((0, 0, 1, 0)) == 0j
    record = K.aberrationArray1D(2).get((1,))
    assert (record.radial_order, record.azimuthal_order, record.coefficient) == (0, 0, 0.0)


@pytest.mark.parametrize("extents, error", [
    ((-1,), MemoryError), ((-2, -3), MemoryError), ((65536, 32768), MemoryError),
    ((0, 2**16, 2**16, 1), MemoryError), ((0, 2**30, 2, 1), MemoryError),
    ((2.0,), TypeError), (("3",), TypeError), ((2**31,), TypeError), ((3, 4, 5), TypeError)])
def test_extents_constructor_refusals(extents, error):
    cls = {1: K.doubleArray1D, 2: K.doubleArray2D, 3: K.doubleArray2D, 4: K.doubleArray4D}[len(extents)]
    with pytest.raises(error):
        cls(*extents)


def test_get_set_index_conversion_and_refusals():
    array = K.doubleArray2D(3, 4)
    array.set(7.0, (1, 0))
    assert array.get((1.9, 0)) == 7.0
    assert array.get(("1", 0)) == 7.0
    assert array.get((True, np.int64(0))) == 7.0

    class Index(tuple):
        pass

    assert array.get(Index((1, 0))) == 7.0
    with pytest.raises(TypeError):
        array.get([1, 0])
    with pytest.raises(TypeError):
        array.get(1)
    with pytest.raises(RuntimeError, match=r"^incorrect index type, expected tuple of length 2 not 1!$"):
        array.get((0,))
    with pytest.raises(RuntimeError, match="expected tuple of length 2 not 3!"):
        array.set(1.0, (0, 0, 0))
    with pytest.raises(ValueError):
        array.get(("x", 0))
    with pytest.raises(TypeError):
        array.get((None, 0))
    for index in [(-1, 0), (3, 0), (0, 4), (0, -1), (2**32, 0), (2**32 + 1, 0), (2**64, 0),
                  (-2**63, 0), (0, 2**200)]:
        with pytest.raises(IndexError):
            array.get(index)
        with pytest.raises(IndexError):
            array.set(1.0, index)
    assert np.count_nonzero(np.asarray(array)) == 1


def test_empty_arrays_refuse_every_index():
    for array, shape, strides in [(K.doubleArray1D(0), [0], (8,)),
                                  (K.doubleArray2D(0, 5), [0, 5], (40, 8)),
                                  (K.doubleArray4D(0, 2**15, 2**15, 1), [0, 2**15, 2**15, 1],
                                   (2**33, 2**18, 8, 8))]:
        assert array.shape == shape
        buffer = memoryview(array)
        assert (buffer.nbytes, buffer.strides) == (0, strides)
        assert np.asarray(array).shape == tuple(shape)
        with pytest.raises(IndexError):
            array.get((0,) * len(shape))


def test_set_converts_by_element_type():
    ints = K.intArray1D(1)
    with pytest.raises(TypeError):
        ints.set(2**31, (0,))
    with pytest.raises(TypeError):
        ints.set(1.5, (0,))
    ints.set(-2**31, (0,))
    assert ints.get((0,)) == -2**31
    doubles = K.doubleArray1D(1)
    doubles.set(3, (0,))
    assert doubles.get((0,)) == 3.0 and isinstance(doubles.get((0,)), float)
    bools = K.boolArray1D(1)
    bools.set(True, (0,))
    assert bools.get((0,)) is True
    complexes = K.complexArray4D(1, 1, 1, 1)
    complexes.set(1 + 2j, (0, 0, 0, 0))
    assert complexes.get((0, 0, 0, 0)) == 1 + 2j
    complexes.set(3, (0, 0, 0, 0))
    assert complexes.get((0, 0, 0, 0)) == 3 + 0j
    aberrations = K.aberrationArray1D(1)
    with pytest.raises(TypeError):
        aberrations.set(None, (0,))
    with pytest.raises(TypeError):
        aberrations.set((2, 0, 0.5), (0,))
    assert aberrations.get((0,)).radial_order == 0


def test_aberration_get_returns_a_copy():
    array = K.aberrationArray1D(2)
    record = array.get((0,))
    record.radial_order, record.azimuthal_order, record.coefficient = 4, -2, 0.125
    assert array.get((0,)).radial_order == 0
    array.set(record, (0,))
    stored = array.get((0,))
    assert (stored.radial_order, stored.azimuthal_order, stored.coefficient) == (4, -2, 0.125)
    assert stored is not record
    assert np.asarray(array)[0].tolist() == (4, -2, 0.125)


# --- buffer export ------------------------------------------------------------------------

@pytest.mark.parametrize("cls, extents, fmt, itemsize, strides", [
    (K.doubleArray2D, (3, 4), "d", 8, (32, 8)),
    (K.doubleArray4D, (2, 3, 4, 5), "d", 8, (480, 160, 40, 8)),
    (K.complexArray4D, (1, 2, 3, 4), "Zd", 16, (384, 192, 64, 16)),
    (K.complexArray4D, (1, 1, 1, 1), "Zd", 16, (16, 16, 16, 16)),
    (K.aberrationArray1D, (2,), "iid", 16, (16,)),
    (K.boolArray1D, (3,), "?", 1, (1,)),
    (K.intArray1D, (3,), "i", 4, (4,)),
    (K.doubleArray1D, (5,), "d", 8, (8,)),
    (K.doubleArray2D, (5, 0), "d", 8, (0, 8)),
])
def test_exported_buffers(cls, extents, fmt, itemsize, strides):
    array = cls(*extents)
    for obj, readonly in [(array, False), (array.view(), True)]:
        buffer = memoryview(obj)
        assert (buffer.format, buffer.itemsize, buffer.shape, buffer.strides, buffer.readonly) == (
            fmt, itemsize, extents, strides, readonly)
        assert buffer.nbytes == itemsize * int(np.prod(extents))
        as_numpy = np.asarray(obj)
        assert (as_numpy.shape, as_numpy.strides, as_numpy.itemsize) == (extents, strides, itemsize)
        assert as_numpy.flags.writeable == (not readonly)


def test_writes_through_the_buffer_reach_get_and_the_view():
    cases = [(K.boolArray1D(3), (2,), True), (K.intArray1D(3), (1,), -7),
             (K.doubleArray1D(3), (2,), 2.5), (K.doubleArray2D(3, 4), (1, 2), 5.0),
             (K.doubleArray4D(2, 3, 4, 5), (1, 2, 3, 4), -1.25),
             (K.complexArray4D(1, 2, 3, 4), (0, 1, 2, 3), 1 - 2j)]
    for array, index, value in cases:
        view = array.view()
        np.asarray(array)[index] = value
        assert array.get(index) == value and view.get(index) == value
        assert np.asarray(view)[index] == value
        assert np.count_nonzero(np.asarray(view)) == 1
    memoryview(cases[3][0])[0, 1] = 9.0
    assert cases[3][0].get((0, 1)) == 9.0
    aberrations = K.aberrationArray1D(2)
    np.asarray(aberrations)[1] = (3, -1, 0.5)
    stored = aberrations.view().get((1,))
    assert (stored.radial_order, stored.azimuthal_order, stored.coefficient) == (3, -1, 0.5)


@pytest.mark.parametrize("cls, rank, dtype, fmt, itemsize, view_cls", ARRAYS)
def test_view_shares_storage_keeps_its_array_and_is_read_only(cls, rank, dtype, fmt, itemsize, view_cls):
    array = cls(*[3] * rank)
    view = array.view()
    assert type(view) is view_cls
    assert view.shape == array.shape
    assert memoryview(view).strides == memoryview(array).strides
    with pytest.raises(BufferError, match="^Writable buffer requested for readonly storage$"):
        request_writable(view)
    request_writable(array)
    np.asarray(array).view(np.uint8)[...] = 1  # every byte, through the Array's buffer
    expected = array.get((2,) * rank)
    alive = weakref.ref(array)
    del array
    gc.collect()
    assert alive() is not None
    got = view.get((2,) * rank)
    if cls is K.aberrationArray1D:
        assert (got.radial_order, got.coefficient) == (expected.radial_order, expected.coefficient)
    else:
        assert got == expected
    del view
    gc.collect()
    assert alive() is None


def test_exported_buffer_keeps_its_object_alive():
    array = K.doubleArray1D(4)
    array.set(1.5, (3,))
    alive = weakref.ref(array)
    buffer = memoryview(array)
    del array
    gc.collect()
    assert alive() is not None and buffer[3] == 1.5
    buffer.release()
    gc.collect()
    assert alive() is None


def test_byte_strides_of_two_gigabytes_do_not_wrap():
    array = K.doubleArray2D(1, 2**28)
    array.set(4.0, (0, 2**28 - 1))
    for obj in (array, array.view()):
        assert memoryview(obj).strides == (2**31, 8)
        as_numpy = np.asarray(obj)
        assert as_numpy.strides == (2**31, 8) and as_numpy[0, -1] == 4.0
        del as_numpy
    assert array.view().get((0, 2**28 - 1)) == 4.0
    del obj, array
    gc.collect()


# --- import from buffers ------------------------------------------------------------------

DTYPE_MISMATCH = "array dtype mismatch, cannot construct array with format {}!"


@pytest.mark.parametrize("cls, source, message", [
    (K.intArray1D, np.zeros(3, np.int64), DTYPE_MISMATCH.format("l")),
    (K.intArray1D, np.zeros(3, np.uint32), DTYPE_MISMATCH.format("I")),
    (K.doubleArray1D, np.zeros(3, np.float32), DTYPE_MISMATCH.format("f")),
    (K.doubleArray1D, np.zeros(3, ">f8"), DTYPE_MISMATCH.format(">d")),
    (K.doubleArray1D, np.zeros(9, np.uint8)[1:].view(np.float64), DTYPE_MISMATCH.format("=d")),
    (K.doubleArray1D, Exporter("<d", 8, (2,), (8,)), DTYPE_MISMATCH.format("<d")),
    (K.doubleArray1D, Exporter("d", 4, (2,), (4,)), DTYPE_MISMATCH.format("d")),
    (K.boolArray1D, np.zeros(3, np.uint8), DTYPE_MISMATCH.format("B")),
    (K.doubleArray2D, np.zeros(3), "expected a 2 dimensional array, not 1!"),
    (K.doubleArray4D, np.zeros((2, 2, 2)), "expected a 4 dimensional array, not 3!"),
    (K.doubleArray1D, np.zeros(()), "expected a 1 dimensional array, not 0!"),
    (K.complexArray4D, np.zeros((1, 1, 1, 1), np.complex64), DTYPE_MISMATCH.format("Zf")),
    (K.complexArray4D, np.zeros((1, 1, 1, 1)), DTYPE_MISMATCH.format("d")),
    (K.complexArray4D, Exporter("Zd", 8, (1, 1, 1, 1), (8, 8, 8, 8)), "array dtype size mismatch, 8 != 16!"),
    (K.complexArray4D, np.zeros((2, 2), np.complex128), "expected a 4 dimensional array, not 2!"),
    (K.aberrationArray1D, np.zeros((2, 2)), "incorrect array dimensions, expected a row dimension of 3!"),
    (K.aberrationArray1D, np.zeros((2, 3), np.float32), "incorrect array dtype, expected 2d array of float!"),
    (K.aberrationArray1D, np.zeros((2, 3), np.int32), "incorrect array dtype, expected 2d array of float!"),
    (K.aberrationArray1D, np.zeros((2, 3, 3)),
     "expected a 1 dimensional array of tuples or a 2 dimensional array of float, not 3!"),
    (K.aberrationArray1D, np.zeros(()),
     "expected a 1 dimensional array of tuples or a 2 dimensional array of float, not 0!"),
    (K.aberrationArray1D, np.zeros(3), "incorrect array dtype, could not create array!"),
    (K.aberrationArray1D, K.aberrationArray1D(2), "incorrect array dtype, could not create array!"),
    (K.aberrationArray1D, K.aberrationArray1D(2).view(), "incorrect array dtype, could not create array!"),
    (K.aberrationArray1D, np.zeros(2, "i4,i4,f8").view([("a", "i4"), ("b", "i4"), ("c", "f8")]),
     "incorrect array dtype, could not create array!"),
    (K.aberrationArray1D, np.zeros(2, ">i4,>i4,>f8"), "incorrect array dtype, could not create array!"),
    (K.aberrationArray1D, Exporter("T{i:f0:i:f1:d:f2:}", 12, (2,), (12,)),
     "incorrect array dtype, item size 12 does not match format T{i:f0:i:f1:d:f2:}!"),
    (K.aberrationArray1D, Exporter("O", 4, (2,), (4,)),
     "incorrect array dtype, item size 4 does not match format O!"),
    (K.doubleArray1D, Exporter("d", 8, (-1,), (8,)), "buffer extent -1 of axis 0 is negative!"),
])
def test_import_refusals(cls, source, message):
    with pytest.raises(RuntimeError) as error:
        cls(source)
    assert str(error.value) == message


def test_import_refuses_what_an_array_cannot_hold():
    one = np.zeros(1)
    for cls, source in [
            (K.doubleArray2D, np.zeros((0, 2**31))),  # would narrow to a wrong shape
            (K.doubleArray2D, np.zeros((2**32, 0))),
            (K.doubleArray2D, np.lib.stride_tricks.as_strided(one, shape=(65536, 32768), strides=(0, 0))),
            (K.doubleArray1D, Exporter("d", 8, (2,), (2**31,))),
            (K.doubleArray1D, Exporter("d", 8, (2,), (-2**31,))),
            (K.doubleArray1D, Exporter("d", 8, (0,), (2**40,))),
            (K.doubleArray4D, Exporter("d", 8, (0, 2**16, 2**16, 1), (0, 0, 0, 0))),
            (K.complexArray4D, Exporter("Zd", 16, (0, 2**30, 2, 1), (0, 0, 0, 0))),
            (K.aberrationArray1D, np.lib.stride_tricks.as_strided(one, shape=(2**31, 3), strides=(0, 0))),
            (K.aberrationArray1D, Exporter("d", 8, (2, 3), (2**32, 8)))]:
        with pytest.raises(OverflowError):
            cls(source)
    for stride in (2**31 - 1, -(2**31 - 1)):
        assert K.doubleArray1D(Exporter("d", 8, (1,), (stride,))).shape == [1]


def test_import_refuses_non_buffers_and_passes_exporter_errors_on():
    class Refuses:
        def __buffer__(self, flags):
            raise ValueError("no buffer here")

    for cls, rank, *_ in ARRAYS:
        with pytest.raises(TypeError):
            cls([1.0, 2.0, 3.0] if rank == 1 else [[1.0, 2.0, 3.0]] * 2)
        with pytest.raises(ValueError, match="^no buffer here$"):
            cls(Refuses())


@pytest.mark.parametrize("cls, rank, dtype, fmt, itemsize, view_cls", NUMERIC)
def test_import_copies_in_index_order(cls, rank, dtype, fmt, itemsize, view_cls):
    rng = np.random.default_rng(rank * 100 + itemsize)
    values = rng.normal(size=(7, 6, 5, 4)) * 100
    if dtype == bool:
        base = values > 0
    elif dtype.kind == "c":
        base = (values + 1j * rng.normal(size=values.shape)).astype(dtype)
    else:
        base = values.astype(dtype)
    full = base[(slice(None),) * rank + (0,) * (4 - rank)]
    sources = [np.ascontiguousarray(full), full, full[::-1], full[::2], full[1::3], full.T,
               np.asfortranarray(full), full[(slice(None, None, -2),) * rank],
               np.broadcast_to(full[(slice(0, 1),) * rank], (3,) * rank),
               full[(slice(0, 0),) + (slice(None),) * (rank - 1)]]
    for source in sources:
        copy = cls(source)
        assert copy.shape == list(source.shape)
        c_strides = tuple(int(np.prod(source.shape[k + 1:])) * itemsize for k in range(rank))
        assert memoryview(copy).strides == c_strides
        np.testing.assert_array_equal(np.asarray(copy), source)
        if source.size:
            index = tuple(n - 1 for n in source.shape)
            assert copy.get(index) == source[index]
    # Items off their alignment (numpy would export them with the prefix "="), rows reversed.
    c_strides = np.ascontiguousarray(full).strides
    data = b"\0" + np.ascontiguousarray(full).tobytes()
    last_row = 1 + (full.shape[0] - 1) * c_strides[0]
    copy = cls(Exporter(fmt, itemsize, full.shape, (-c_strides[0],) + c_strides[1:], data=data,
                        offset=last_row))
    np.testing.assert_array_equal(np.asarray(copy), full[::-1])


def test_bool_import_reads_nonzero_bytes_as_true():
    copy = K.boolArray1D(np.array([0, 1, 2, 255], np.uint8).view(bool))
    assert [copy.get((i,)) for i in range(4)] == [False, True, True, True]
    assert np.asarray(copy).view(np.uint8).tolist() == [0, 1, 1, 1]


@pytest.mark.parametrize("cls, rank, dtype, fmt, itemsize, view_cls", ARRAYS)
def test_copy_is_independent_of_its_source(cls, rank, dtype, fmt, itemsize, view_cls):
    source = cls(*[2] * rank)
    source_bytes = np.asarray(source).view(np.uint8)
    source_bytes[...] = 1
    before = source_bytes.tobytes()
    # An aberration array exports "iid", which is no import format; numpy re-exports records.
    copies = [cls(np.asarray(source))] if cls is K.aberrationArray1D else [cls(source), cls(source.view())]
    source_bytes[...] = 0
    for copy in copies:
        assert np.asarray(copy).tobytes() == before
        np.asarray(copy).view(np.uint8)[...] = 2
    assert not source_bytes.any()


# --- aberration layouts -------------------------------------------------------------------

def fields(array):
    return [(a.radial_order, a.azimuthal_order, a.coefficient)
            for a in (array.get((i,)) for i in range(array.shape[0]))]


def test_aberrations_from_records_tables_and_objects():
    records = np.array([(2, -2, 0.5), (3, 1, -0.25), (4, 0, 1.5)], RECORD)
    assert fields(K.aberrationArray1D(records)) == records.tolist()
    assert fields(K.aberrationArray1D(records[::-2])) == records[::-2].tolist()
    assert fields(K.aberrationArray1D(records[:0])) == []

    table = np.array([[2.9, -1.5, 0.25], [-0.5, 3.99, -1.0], [4.0, 0.0, 2.0]])
    assert fields(K.aberrationArray1D(table)) == [(2, -1, 0.25), (0, 3, -1.0), (4, 0, 2.0)]
    assert fields(K.aberrationArray1D(table.T.copy().T[::-1])) == [(4, 0, 2.0), (0, 3, -1.0), (2, -1, 0.25)]
    wide = np.zeros((2, 6))
    wide[:, ::2] = [[1, 1, 0.5], [2, 0, 0.75]]
    assert fields(K.aberrationArray1D(wide[:, ::2])) == [(1, 1, 0.5), (2, 0, 0.75)]

    aberration = K.Aberration()
    aberration.radial_order, aberration.azimuthal_order, aberration.coefficient = 2, 2, 0.125

    class Attributes:
        radial_order, azimuthal_order, coefficient = 5.7, "-3", "0.5"

    class BrokenAttribute(tuple):
        radial_order = azimuthal_order = 1

        @property
        def coefficient(self):
            raise KeyError("lookup fails")

    class Items:
        def __iter__(self):
            return iter((6, 2, 0.0625, "ignored"))

    items = [aberration, (4, 0, 0.25), [4, 0, 0.25], ("3", "1", "0.5"), Attributes(),
             BrokenAttribute((1, -1, 2.0)), Items(), (True, np.int64(-2), np.float32(0.5))]
    objects = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        objects[i] = item
    assert fields(K.aberrationArray1D(objects)) == [
        (2, 2, 0.125), (4, 0, 0.25), (4, 0, 0.25), (3, 1, 0.5), (5, -3, 0.5), (1, -1, 2.0),
        (6, 2, 0.0625), (1, -2, 0.5)]
    assert fields(K.aberrationArray1D(objects[::-3])) == [(1, -2, 0.5), (5, -3, 0.5), (4, 0, 0.25)]


@pytest.mark.parametrize("item, error", [
    ((4, 0), IndexError), ([], IndexError), (None, TypeError), (5, TypeError),
    (("x", 0, 0.5), ValueError), ((1, 0, "x"), ValueError), ((1.5, 0, None), TypeError),
    ((2**40, 0, 0.5), OverflowError), ((0, -2**31 - 1, 0.5), OverflowError),
    ((2**70, 0, 0.5), OverflowError), ((float("inf"), 0, 0.5), OverflowError),
    ((float("nan"), 0, 0.5), ValueError)])
def test_aberration_object_refusals(item, error):
    objects = np.empty(2, dtype=object)
    objects[0] = (1, 1, 1.0)
    objects[1] = item
    with pytest.raises(error):
        K.aberrationArray1D(objects)


@pytest.mark.parametrize("order, error", [
    (float("nan"), RuntimeError), (float("inf"), OverflowError), (-float("inf"), OverflowError),
    (2.0**31, OverflowError), (-2.0**31 - 1, OverflowError)])
def test_aberration_table_order_refusals(order, error):
    with pytest.raises(error):
        K.aberrationArray1D(np.array([[1.0, 1.0, 0.5], [order, 0.0, 0.5]]))


def test_aberration_table_order_refusals_print_the_order_with_all_its_digits():
    with pytest.raises(OverflowError, match=r"^aberration order 2147483648\.5 does not fit a 32-bit integer!$"):
        K.aberrationArray1D(np.array([[2.0**31 + 0.5, 0.0, 0.5]]))


def test_aberration_table_orders_at_the_32_bit_limits():
    table = np.array([[2.0**31 - 0.5, -2.0**31 - 0.5, 1.0]])
    assert fields(K.aberrationArray1D(table)) == [(2**31 - 1, -2**31, 1.0)]


# --- random buffers and indices -----------------------------------------------------------

FUZZ_DTYPES = [np.dtype(t) for t in (bool, np.int8, np.uint8, np.int32, np.uint32, np.int64,
                                     np.float16, np.float32, np.float64, ">f8", np.complex64,
                                     np.complex128, object)] + [
    RECORD, np.dtype([("a", "i4"), ("b", "i4"), ("c", "f8")]), np.dtype(">i4,>i4,>f8")]
FORMAT = {np.dtype(bool): "?", np.dtype(np.int32): "i", np.dtype(np.float64): "d",
          np.dtype(np.complex128): "Zd"}


def random_source(rng, dtype, shape):
    """A random view of the shape (steps of -2 to 2, sometimes a zero stride) of random data."""
    rank = len(shape)
    big = tuple(2 * n + 1 for n in shape)
    if dtype == object:
        valid = [(1, -1, 0.5), [2, 0, 1.5], ("3", 1, "0.25"), K.Aberration()]
        invalid = [None, (1,), "ab", 2**40, (1, 2, "x")]
        pool = valid + (invalid if rng.random() < 0.3 else [])
        base = np.empty(big, dtype=object)
        for index in np.ndindex(big):
            base[index] = pool[rng.integers(len(pool))]
    else:
        base = np.frombuffer(rng.bytes(int(np.prod(big)) * dtype.itemsize), dtype=dtype).reshape(big)
        if dtype.kind == "b":
            base = base.view(np.uint8) % 2 == 1
    selection = []
    for n in shape:
        step = int(rng.choice([1, 2, -1, -2]))
        start = 0 if step > 0 else 2 * n
        selection.append(slice(start, start + step * n, step) if n else slice(0, 0))
    source = base[tuple(selection) + (Ellipsis,)]  # an array also for rank 0
    if rank and rng.random() < 0.2:  # a zero stride
        axis = int(rng.integers(rank))
        if source.shape[axis]:
            first = source[(slice(None),) * axis + (slice(0, 1),)]
            source = np.broadcast_to(first, source.shape[:axis] + (3,) + source.shape[axis + 1:])
    return source


def random_index(rng):
    items = [0, 1, 2, 3, -1, 5, 2**31, 2**32, -2**63, 2**64, 1.7, "1", "x", None, True]
    return tuple(items[rng.integers(len(items))] for _ in range(int(rng.integers(0, 6))))


def expected_index(index, shape):
    if len(index) != len(shape):
        return None
    result = []
    for item, extent in zip(index, shape):
        try:
            value = int(item)
        except (TypeError, ValueError):
            return None
        if not 0 <= value < extent:
            return None
        result.append(value)
    return tuple(result)


def test_random_buffers_and_indices():
    rng = np.random.default_rng(20240611)
    imported = 0
    for _ in range(3000):
        cls, rank, dtype, *_ = ARRAYS[rng.integers(len(ARRAYS))]
        # Half of the buffers have the class's own element type and rank.
        if rng.random() < 0.5:
            source_dtype, source_rank = dtype, rank
            if cls is K.aberrationArray1D:
                source_dtype, source_rank = [(RECORD, 1), (np.dtype(object), 1),
                                             (np.dtype(np.float64), 2)][rng.integers(3)]
        else:
            source_dtype = FUZZ_DTYPES[rng.integers(len(FUZZ_DTYPES))]
            source_rank = int(rng.integers(0, 3 if source_dtype == object else 6))
        shape = tuple(int(n) for n in rng.integers(0, 4, size=source_rank))
        if cls is K.aberrationArray1D and source_rank == 2 and rng.random() < 0.7:
            shape = (shape[0], 3)
        source = random_source(rng, source_dtype, shape)
        if rank == 1 and source.ndim == 0 and source.dtype.kind in "iu" and -2**31 <= source < 2**31:
            # An integer scalar array is an extent to the first constructor.
            if source < 0:
                with pytest.raises(MemoryError):
                    cls(source)
            elif source < 1000:
                assert cls(source).shape == [int(source)]
            continue
        try:
            array = cls(source)
        except (RuntimeError, OverflowError, TypeError, ValueError, IndexError):
            if cls is not K.aberrationArray1D:
                assert not (source.dtype == dtype and source.ndim == rank)
            continue
        imported += 1
        if cls is K.aberrationArray1D:
            assert source.ndim in (1, 2)
            assert source.dtype in (RECORD, np.dtype(object), np.dtype(np.float64))
        else:
            assert source.dtype == dtype and source.ndim == rank
            np.testing.assert_array_equal(np.asarray(array), source)
        assert array.shape == list(source.shape[:1] if cls is K.aberrationArray1D else source.shape)
        view = array.view()
        for _ in range(4):
            index = random_index(rng)
            target = expected_index(index, array.shape)
            try:
                value = view.get(index)
                array.set(value, index)
            except (RuntimeError, IndexError, TypeError, ValueError):
                assert target is None
            else:
                assert target is not None
                if cls is not K.aberrationArray1D:
                    assert value == source[target] or value != value  # NaN from random bytes
                    assert array.get(target) == value or value != value
    assert imported > 1000
