"""The module: its entry point and version check, its execution step, and its surface."""

import enum
import importlib
import subprocess
import sys
import textwrap

import pytest

import _korvane_py as K

CLASSES = [
    "Aberration",
    "aberrationView1D", "aberrationArray1D", "boolView1D", "boolArray1D", "intView1D",
    "intArray1D", "doubleView1D", "doubleArray1D", "doubleView2D", "doubleArray2D",
    "doubleView4D", "doubleArray4D", "complexView4D", "complexArray4D",
    "FitModelEnum", "FitParams", "Fitter"]
ENUMERATIONS = ["DoeTypeEnum", "DipoleTypeEnum", "ExcitationEnum", "ZTypeEnum", "InitializationMethod"]
STANDARD = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]


def run_python(code):
    """Runs code in a fresh interpreter; returns its standard output."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


# --- surface ------------------------------------------------------------------------------

def test_module_attributes_in_registration_order():
    names = [n for n in vars(K) if n not in STANDARD]
    expected = (CLASSES[:16] + ENUMERATIONS + CLASSES[16:] + ["compute_xy_gamma_legendre"])
    assert names == expected
    assert K.__doc__ == "korvane python bindings"
    for name in CLASSES:
        cls = getattr(K, name)
        assert isinstance(cls, type) and not issubclass(cls, enum.Enum)
        assert cls.__bases__ == (K.Aberration.__base__,), name  # no registered base class
        assert "_pybind11_conduit_v1_" in vars(cls)
    for name in ENUMERATIONS:
        assert issubclass(getattr(K, name), enum.Enum)
    assert not hasattr(K, "Types")
    assert callable(K.compute_xy_gamma_legendre)


def _functions():
    """Every function, method and property accessor of the module."""
    yield K.compute_xy_gamma_legendre
    for name in CLASSES:
        for member in vars(getattr(K, name)).values():
            if isinstance(member, property):
                yield from (f for f in (member.fget, member.fset) if f is not None)
            elif isinstance(member, staticmethod):
                yield member.__func__
            elif callable(member) and not isinstance(member, (type, type(object.__init__))):
                yield member  # the interpreter's own slot wrappers aside


def test_no_docstrings_beyond_signatures():
    for name in CLASSES + ENUMERATIONS:
        assert getattr(K, name).__doc__ is None, name
    for name in CLASSES:
        for attribute, member in vars(getattr(K, name)).items():
            if isinstance(member, property):
                assert not member.__doc__, (name, attribute)
    for function in _functions():
        doc = function.__doc__ or ""
        title = getattr(function, "__name__", "")
        for line in doc.splitlines():
            assert (not line or line == "Overloaded function." or line.startswith(title + "(")
                    or line.split(". ", 1)[-1].startswith(title + "(")
                    or line.startswith("(")), (title, line)


def test_keyword_arguments_are_refused():
    model = K.FitModelEnum(K.FitModelEnum.xy)
    calls = [
        lambda: K.compute_xy_gamma_legendre(xn=1),
        lambda: K.Aberration(radial_order=1),
        lambda: K.doubleArray1D(extent=3),
        lambda: K.doubleArray2D(2, 2).get(index=(0, 0)),
        lambda: K.FitModelEnum(type=K.FitModelEnum.xy),
        lambda: K.FitModelEnum(K.FitModelEnum.xy, naberr=0),
        lambda: model.to_string(arg0=1),
        lambda: K.FitParams(model=model),
        lambda: K.FitParams.get_fitmodel_from_string(name="xy"),
        lambda: K.FitParams.get_fitmodel_from_string(arg0="xy"),
    ]
    for call in calls:
        with pytest.raises(TypeError, match="incompatible"):
            call()


def test_classes_accept_subclasses_and_refuse_new_attributes():
    instances = {"Aberration": K.Aberration(), "FitModelEnum": K.FitModelEnum(K.FitModelEnum.xy),
                 "FitParams": K.FitParams(), "doubleArray1D": K.doubleArray1D(1)}
    for name, instance in instances.items():
        with pytest.raises(AttributeError):
            instance.not_a_member = 1
    for name in CLASSES:
        type("Derived" + name, (getattr(K, name),), {})

    class Params(K.FitParams):
        pass

    p = Params(K.FitModelEnum(K.FitModelEnum.xyz))
    p.extra = 1  # a Python subclass has its own dictionary
    p.K = 3
    assert p.Mz == 3


def test_signatures_name_the_module_classes():
    assert K.compute_xy_gamma_legendre.__doc__.splitlines()[0] == (
        "compute_xy_gamma_legendre(arg0: _korvane_py.doubleArray1D, arg1: _korvane_py.doubleArray1D, "
        "arg2: _korvane_py.doubleArray1D, arg3: _korvane_py.aberrationArray1D) -> _korvane_py.doubleArray2D")
    init = K.Fitter.__init__.__doc__.splitlines()[0]
    assert init == ("__init__(self: _korvane_py.Fitter, arg0: _korvane_py.doubleArray4D, "
                    "arg1: _korvane_py.doubleArray2D, arg2: _korvane_py.FitParams, arg3: str) -> None")
    assert K.Fitter.spots.__doc__.splitlines()[0] == \
        "spots(self: _korvane_py.Fitter) -> _korvane_py.doubleView4D"


def _instance(name):
    """An initialised instance of a class of the module; arrays and views of extent 1."""
    if name[-2:-1].isdigit():
        array = getattr(K, name.replace("View", "Array"))(*[1] * int(name[-2]))
        return array.view() if "View" in name else array
    if name == "Fitter":
        p = K.FitParams()
        return K.Fitter(K.doubleArray4D(p.Mx, p.My, 1, 1), K.doubleArray2D(2, 1), p, "cpu")
    return {"Aberration": K.Aberration, "FitParams": K.FitParams,
            "FitModelEnum": lambda: K.FitModelEnum(K.FitModelEnum.xy)}[name]()


READ_ONLY = [(name, attribute) for name in CLASSES for attribute, member in vars(getattr(K, name)).items()
             if isinstance(member, property) and member.fset is None]


@pytest.mark.parametrize("name, attribute", READ_ONLY)
def test_read_only_properties_are_named_when_set(name, attribute):
    cls = getattr(K, name)
    # Static ones (class constants) refuse through the class as well.
    static = type(vars(cls)[attribute]) is not property
    for target in [_instance(name)] + [cls] * static:
        with pytest.raises(AttributeError, match=rf"^property '{attribute}' of '\w+' object has no setter$"):
            setattr(target, attribute, getattr(target, attribute))


def test_read_only_properties_are_collected():
    assert {("FitParams", "FitModel"), ("FitParams", "MaxNaberr"), ("FitModelEnum", "HAS_Z"),
            ("doubleArray1D", "shape"), ("complexView4D", "shape")} <= set(READ_ONLY)


# --- import -------------------------------------------------------------------------------

def test_reimport_returns_the_same_module():
    classes = [getattr(K, name) for name in CLASSES]
    del sys.modules["_korvane_py"]
    try:
        again = importlib.import_module("_korvane_py")
    finally:
        sys.modules["_korvane_py"] = K
    assert again is K
    assert [getattr(again, name) for name in CLASSES] == classes


def test_sub_interpreters_are_refused():
    interpreters = pytest.importorskip("_interpreters")
    interpreter = interpreters.create()
    try:
        failure = interpreters.run_string(interpreter, "import _korvane_py")
    finally:
        interpreters.destroy(interpreter)
    assert failure.type.__name__ == "ImportError"
    assert "does not support loading in subinterpreters" in failure.msg


# The entry point is called directly, with the interpreter's version text rewritten in place
# (Py_GetVersion returns a static buffer).
ENTRY = """
    import ctypes, importlib.util, types
    spec = importlib.util.find_spec("_korvane_py")
    library = ctypes.PyDLL(spec.origin)
    entry = library.PyInit__korvane_py
    entry.restype = ctypes.c_void_p
    get_version = ctypes.pythonapi.Py_GetVersion
    get_version.restype = ctypes.c_void_p
    version = get_version()
    from_def = ctypes.pythonapi.PyModule_FromDefAndSpec2
    from_def.restype = ctypes.py_object
    from_def.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]

    def call_entry(text):
        original = ctypes.string_at(version)
        ctypes.memmove(version, text.encode() + b"\\0", len(text) + 1)
        try:
            return entry()
        finally:
            ctypes.memmove(version, original + b"\\0", len(original) + 1)
"""


def test_interpreter_version_check():
    texts = ["3.13", "3.13.0 (main, Jan  1 2025, 00:00:00) [GCC 12.2.0]", "3.13+", "3.12.7 (main)",
             "3.14.0", "3.130", "3.1", "2.7.18"]
    output = run_python(ENTRY + """
    for text in %r:
        try:
            print("ok" if call_entry(text) else "null")
        except ImportError as error:
            print("ImportError:", error)
    """ % (texts,))
    assert output.splitlines() == [
        "ok", "ok", "ok",
        *["ImportError: Python version mismatch: module was compiled for Python 3.13, but the "
          "interpreter version is incompatible: %s." % text for text in texts[3:]]]


def test_execution_step_failures_become_import_errors():
    output = run_python(ENTRY + """
    definition = entry()

    # A module without a spec: the binding library's Python error is the cause.
    module = from_def(definition, types.SimpleNamespace(name="_korvane_py"), 1013)
    try:
        exec_def(module, definition)
    except ImportError as error:
        print(type(error).__name__, error, "|", type(error.__cause__).__name__)

    # A spec whose name vanishes after the interpreter has read it.
    class Spec:
        reads = 0
        @property
        def name(self):
            Spec.reads += 1
            return "_korvane_py" if Spec.reads == 1 else None
    try:
        from_def(definition, Spec(), 1013)
    except ImportError as error:
        print(type(error).__name__, error)

    # Defining the module a second time under another name: a native failure's message.
    import _korvane_py
    spec = types.SimpleNamespace(name="_korvane_py_again")
    module = from_def(definition, spec, 1013)
    module.__spec__ = spec
    try:
        exec_def(module, definition)
    except ImportError as error:
        print(type(error).__name__, error, "|", error.__cause__)
    """)
    assert output.splitlines() == [
        "ImportError initialization failed | AttributeError",
        "ImportError module spec is missing a name",
        'ImportError generic_type: type "Aberration" is already registered! | None',
    ]
