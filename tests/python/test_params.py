"""Aberration, FitModelEnum with its Types, the configuration enumerations and FitParams."""

import enum
import gc

import pytest

import _korvane_py as K

T = K.FitModelEnum.Types

# --- Aberration ---------------------------------------------------------------------------

def test_aberration_fields():
    a = K.Aberration()
    assert (a.radial_order, a.azimuthal_order, a.coefficient) == (0, 0, 0.0)
    a.radial_order = 2
    a.azimuthal_order = -2
    a.coefficient = 1
    assert (a.radial_order, a.azimuthal_order, a.coefficient) == (2, -2, 1.0)
    assert type(a.coefficient) is float
    assert [n for n in vars(K.Aberration) if not n.startswith("_")] == [
        "radial_order", "azimuthal_order", "coefficient"]
    for bad in [lambda: K.Aberration(1, 2, 3.0), lambda: setattr(a, "radial_order", 1.5),
                lambda: setattr(a, "radial_order", 2**31), lambda: setattr(a, "coefficient", "1")]:
        with pytest.raises(TypeError):
            bad()
    assert a.radial_order == 2


# --- FitModelEnum and the enumerations ----------------------------------------------------

TYPES = [("xy", 0), ("xy_constaberrations", 32), ("xy_azim", 2), ("xy_azim_pola", 6),
         ("xy_azim_diffusion", 10), ("xy_azim_pola_diffusion", 14), ("xyz", 1),
         ("xyz_constaberrations", 33), ("xyz_aberrations", 17), ("xyz_azim_pola", 7),
         ("xyz_azim_pola_aberrations", 23), ("xyz_azim_pola_diffusion", 15),
         ("xyz_azim_pola_diffusion_aberrations", 31)]

ENUMERATIONS = [
    (K.DoeTypeEnum, [("vortex", 0), ("none", 1)]),
    (K.DipoleTypeEnum, [("free", 0), ("fixed", 1), ("diffusion", 2)]),
    (K.ExcitationEnum, [("constant", 0), ("zstack", 1)]),
    (K.ZTypeEnum, [("stage", 0), ("medium", 1)]),
    (K.InitializationMethod, [("phasor", 0), ("centroid", 1)]),
]


def test_types_members_order_values_and_export():
    assert issubclass(T, enum.Enum) and not issubclass(T, enum.IntEnum)
    assert [(m.name, m.value) for m in T] == TYPES
    for name, _ in TYPES:
        assert getattr(K.FitModelEnum, name) is T[name]
        # The name round-trips through to_string and the model lookup.
        model = K.FitModelEnum(T[name], 6)
        assert model.to_string() == name
        assert K.FitParams.get_fitmodel_from_string(name).to_string() == name
    assert T.__qualname__ == "FitModelEnum.Types"


@pytest.mark.parametrize("cls, members", ENUMERATIONS)
def test_module_enumerations(cls, members):
    assert issubclass(cls, enum.Enum) and not issubclass(cls, enum.IntEnum)
    assert [(m.name, m.value) for m in cls] == members
    assert all(not hasattr(K, name) for name, _ in members)


def test_flag_constants_are_read_only_ints():
    flags = [("HAS_Z", 1), ("HAS_AZIM", 2), ("HAS_POLA", 4), ("HAS_AZIM_POLA", 6),
             ("HAS_DIFFUSION", 8), ("HAS_ABERR", 16), ("HAS_CONST_ABERR", 32)]
    model = K.FitModelEnum(T.xyz)
    for name, value in flags:
        assert type(getattr(K.FitModelEnum, name)) is int
        assert getattr(K.FitModelEnum, name) == value == getattr(model, name)
        with pytest.raises(AttributeError):
            setattr(K.FitModelEnum, name, 0)
        with pytest.raises(AttributeError):
            setattr(model, name, 0)
    assert K.FitModelEnum.HAS_Z == 1
    public = [n for n in vars(K.FitModelEnum) if not n.startswith("_")]
    assert public == [n for n, _ in flags] + ["to_string", "Types"] + [n for n, _ in TYPES]


def test_fit_model_constructors():
    assert K.FitModelEnum(K.FitModelEnum.xyz).to_string() == "xyz"
    assert K.FitModelEnum(T.xyz_azim_pola_diffusion_aberrations, 6).to_string() == \
        "xyz_azim_pola_diffusion_aberrations"
    # Counts are stored as given; they are refused when an estimator is built.
    assert K.FitModelEnum(T.xyz_aberrations, 9).to_string() == "xyz_aberrations"
    assert K.FitModelEnum(T.xyz_aberrations, -1).to_string() == "xyz_aberrations"
    a, b = K.FitModelEnum(T.xy), K.FitModelEnum(T.xy)
    assert a != b and a == a
    assert not hasattr(a, "type") and not hasattr(a, "naberr")
    for args in [(), (1,), (T.xy, 1.0), (T.xy, 2**31), (K.DoeTypeEnum.none,), (T.xy, 0, 0)]:
        with pytest.raises(TypeError):
            K.FitModelEnum(*args)


# --- FitParams ----------------------------------------------------------------------------

PROPERTIES = [
    "initialization", "imgSizeX", "imgSizeY", "NiterMax", "Tollim", "Varfit", "Mx", "My", "Mz",
    "ZRange", "XRange", "YRange", "FitModel", "ZType", "DipoleType", "Excitation", "psf_blur",
    "ReadNoiseStd", "ReadNoiseVariance", "Alpha", "Beta", "NA", "RefMed", "RefCov", "RefImm",
    "RefImmNom", "Lambda", "LambdaCentral", "LambdaSpread", "PupilSize", "NPupil", "PixelSizeX",
    "PixelSizeY", "SamplingDistanceX", "SamplingDistanceY", "Fwd", "Depth", "ZSpread", "zstage",
    "RingRadius", "DoeType", "DoeLevels", "DoePhaseDepth", "DoeVortexFlip", "MaxNaberr",
    "ZoneFunction", "AberrationOrders", "InitialAberrationOrders", "FlagOTF", "NumThreads",
    "get_fitmodel_from_string", "K", "Mpsfx", "Mpsfy", "Mpsfz", "Notfx", "Notfy", "Notfz",
    "OTFGridSizeX", "OTFGridSizeY"]

INT_FIELDS = ["imgSizeX", "imgSizeY", "NiterMax", "Mx", "My", "Mz", "NPupil", "RingRadius",
              "DoeLevels", "DoePhaseDepth", "DoeVortexFlip", "NumThreads", "Mpsfx", "Mpsfy",
              "Mpsfz", "Notfx", "Notfy", "Notfz", "OTFGridSizeX", "OTFGridSizeY"]
DOUBLE_FIELDS = ["Tollim", "Varfit", "XRange", "YRange", "ReadNoiseStd", "ReadNoiseVariance",
                 "Alpha", "Beta", "NA", "RefMed", "RefCov", "RefImm", "RefImmNom", "Lambda",
                 "LambdaCentral", "PupilSize", "PixelSizeX", "PixelSizeY", "SamplingDistanceX",
                 "SamplingDistanceY", "Fwd", "Depth", "zstage"]
PAIR_FIELDS = ["ZRange", "LambdaSpread", "ZSpread"]
ENUM_FIELDS = {"initialization": K.InitializationMethod, "ZType": K.ZTypeEnum,
               "DipoleType": K.DipoleTypeEnum, "Excitation": K.ExcitationEnum,
               "DoeType": K.DoeTypeEnum}


def test_property_order_and_nothing_more():
    assert [n for n in vars(K.FitParams) if not n.startswith("_")] == PROPERTIES
    p = K.FitParams()
    for missing in ["PSFBlur", "PsfXRange", "PsfYRange", "PsfZRange"]:
        with pytest.raises(AttributeError):
            getattr(p, missing)
    with pytest.raises(AttributeError):
        p.unknown = 1


def test_defaults_follow_the_model():
    xy, xyz = K.FitParams(), K.FitParams(K.FitModelEnum(T.xyz))
    assert xy.FitModel.to_string() == "xy" and xyz.FitModel.to_string() == "xyz"
    assert (xy.Notfz, xy.Mpsfz, xyz.Notfz, xyz.Mpsfz) == (1, 1, 48, 129)
    assert (xy.Mx, xy.My, xy.Mz, xy.NiterMax, xy.NA, xy.Lambda) == (9, 9, 1, 30, 1.33, 550.0)
    assert xy.ZRange == [-1000.0, 1000.0]
    assert xy.AberrationOrders == [[2, -2], [2, 0], [2, 2], [3, -1], [3, 1], [4, 0]]
    assert xy.InitialAberrationOrders == xy.ZoneFunction
    assert xy.initialization is K.InitializationMethod.centroid
    assert xy.DoeType is K.DoeTypeEnum.none and xy.psf_blur is False
    assert K.FitParams.MaxNaberr == xy.MaxNaberr == 6


def test_every_setter_stores_into_its_own_member():
    p = K.FitParams(K.FitModelEnum(T.xyz))
    expected = {}
    for k, name in enumerate(INT_FIELDS):
        expected[name] = 100 + k
    for k, name in enumerate(DOUBLE_FIELDS):
        expected[name] = 0.5 + k
    for k, name in enumerate(PAIR_FIELDS):
        expected[name] = [float(k), k + 0.25]
    expected["ZoneFunction"] = [[k, -k, 0.5 * k] for k in range(6)]
    expected["AberrationOrders"] = [[k + 1, k] for k in range(6)]
    expected["InitialAberrationOrders"] = [[k + 2, -k, 7.0] for k in range(6)]
    for name, cls in ENUM_FIELDS.items():
        expected[name] = list(cls)[-1] if list(cls)[-1] is not getattr(p, name) else list(cls)[0]
    expected["psf_blur"] = True
    expected["FlagOTF"] = True
    for name, value in expected.items():
        setattr(p, name, value)
    for name, value in expected.items():
        assert getattr(p, name) == value, name
    for name in INT_FIELDS:
        assert type(getattr(p, name)) is int
    for name in DOUBLE_FIELDS:
        assert type(getattr(p, name)) is float


def test_conversions_accepted():
    p = K.FitParams()
    p.Tollim = 3
    assert p.Tollim == 3.0 and type(p.Tollim) is float
    p.ZRange = (-500, 500)
    assert p.ZRange == [-500.0, 500.0]
    p.ZRange = (v for v in (1, 2))
    assert p.ZRange == [1.0, 2.0]
    p.LambdaSpread = map(float, "34")
    assert p.LambdaSpread == [3.0, 4.0]
    p.psf_blur = 2
    assert p.psf_blur is True
    p.psf_blur = None
    assert p.psf_blur is False
    listed = p.ZRange
    listed[0] = 99.0
    assert p.ZRange == [1.0, 2.0]


@pytest.mark.parametrize("name, value", [
    ("Mx", 2.0), ("Mx", "3"), ("Mx", 2**31), ("Mx", -2**31 - 1), ("Tollim", "1e-6"),
    ("ZRange", [1.0]), ("ZRange", [1.0, 2.0, 3.0]), ("ZRange", "ab"), ("ZRange", 5),
    ("AberrationOrders", [[2, 0]] * 5), ("AberrationOrders", [[2, 0]] * 5 + [[2, 0, 0]]),
    ("ZoneFunction", [[1, 2]] * 6), ("InitialAberrationOrders", [[1, 2, "x"]] * 6),
    ("DoeType", 0), ("ZType", K.DipoleTypeEnum.free), ("initialization", None),
    ("psf_blur", "yes"),
])
def test_refused_values_leave_the_member_unchanged(name, value):
    p = K.FitParams()
    before = getattr(p, name)
    with pytest.raises(TypeError):
        setattr(p, name, value)
    assert getattr(p, name) == before


def test_array_members_are_independent():
    p = K.FitParams()
    zone = p.ZoneFunction
    p.InitialAberrationOrders = [[5, 1, 2.0]] * 6
    assert p.InitialAberrationOrders == [[5.0, 1.0, 2.0]] * 6
    assert p.ZoneFunction == zone
    p.ZoneFunction = [[6, 0, 1.0]] * 6
    assert p.InitialAberrationOrders == [[5.0, 1.0, 2.0]] * 6


def test_write_only_K():
    p = K.FitParams()
    p.K = 1
    assert p.Mz == 1
    p.K = -4
    assert p.Mz == -4
    with pytest.raises(RuntimeError,
                       match=r"^Failed to set parameter K: cannot have K > 1 if fit model does not have Z$"):
        p.K = 3
    assert p.Mz == -4
    p.Mz = 3
    assert p.Mz == 3
    with pytest.raises(AttributeError, match=r"^property 'K' of 'FitParams' object has no getter$"):
        p.K
    z = K.FitParams(K.FitModelEnum(T.xyz))
    z.K = 3
    assert z.Mz == 3
    with pytest.raises(TypeError):
        z.K = 2.0


def test_fit_model_is_read_only_and_keeps_its_record_alive():
    p = K.FitParams(K.FitModelEnum(T.xyz_azim_pola))
    with pytest.raises(AttributeError):
        p.FitModel = K.FitModelEnum(T.xy)
    with pytest.raises(AttributeError):
        p.MaxNaberr = 5
    with pytest.raises(AttributeError):
        K.FitParams.MaxNaberr = 5
    assert K.FitParams.MaxNaberr == 6
    # The model shares ownership of the native record, which outlives the Python object.
    model = p.FitModel
    del p
    gc.collect()
    others = [K.FitParams(K.FitModelEnum(T.xyz_aberrations, 6)) for _ in range(100)]
    assert model.to_string() == "xyz_azim_pola"
    assert K.FitParams(model).FitModel.to_string() == "xyz_azim_pola"
    del others


def test_constructor_copies_the_model():
    model = K.FitModelEnum(T.xyz)
    p = K.FitParams(model)
    assert p.FitModel is not model and p.FitModel.to_string() == "xyz"
    with pytest.raises(TypeError):
        K.FitParams(T.xyz)
    with pytest.raises(TypeError):
        K.FitParams(None)


def test_get_fitmodel_from_string():
    for name in ["xyz", b"xyz", bytearray(b"xyz"), " X-y_Z "]:
        assert K.FitParams.get_fitmodel_from_string(name).to_string() == "xyz"
    assert K.FitParams().get_fitmodel_from_string("xy_azim").to_string() == "xy_azim"
    with pytest.raises(RuntimeError, match=r"^unknown fit model: xq z$"):
        K.FitParams.get_fitmodel_from_string("xq z")
    for bad in [1, None, "\udcff"]:
        with pytest.raises(TypeError):
            K.FitParams.get_fitmodel_from_string(bad)
    with pytest.raises(TypeError):
        K.FitParams.get_fitmodel_from_string(name="xyz")
