"""The Fitter from Python: the workflow through numpy, live views, computed arrays, OTFs,
refusals and core errors, and results equal to the native Fitter's in the same process."""

import ctypes
import gc
import pathlib
import shutil
import subprocess
import weakref

import numpy as np
import pytest

import _korvane_py as K

T = K.FitModelEnum.Types
HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parents[1] / "src"
SIX_ORDERS = np.array([(2, -2, 0), (2, 0, 0), (2, 2, 0), (3, -1, 0), (3, 1, 0), (4, 0, 0)], float)


def make_params(model=T.xy, naberr=0, **fields):
    params = K.FitParams(K.FitModelEnum(model, naberr))
    params.NumThreads = 2
    for name, value in fields.items():
        setattr(params, name, value)
    return params


def blobs(n, size=9, slices=1, seed=1, photons=2000.0, background=5.0):
    """Poisson-noisy Gaussian spots near the window centre, and region positions in a 64 px frame."""
    rng = np.random.default_rng(seed)
    x, y = np.meshgrid(np.arange(size), np.arange(size), indexing="ij")
    centre = (size - 1) / 2 + rng.uniform(-0.5, 0.5, (n, 2))
    spots = np.empty((n, size, size, slices))
    for i in range(n):
        g = np.exp(-((x - centre[i, 0]) ** 2 + (y - centre[i, 1]) ** 2) / (2 * 1.3**2))
        spots[i] = (background + photons * g / g.sum())[:, :, None]
    roi = np.vstack([rng.integers(1, 56, n), rng.integers(1, 56, n)]).astype(float)
    return rng.poisson(spots).astype(float), roi, centre


def make_fitter(params, spots, roi, device="cpu"):
    return K.Fitter(K.doubleArray4D(spots), K.doubleArray2D(roi), params, device)


_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.c_void_p]
PyBUF_WRITABLE, PyBUF_C_CONTIGUOUS = 0x0001, 0x0020 | 0x0018


def request_buffer(obj, flags):
    view = ctypes.create_string_buffer(128)  # larger than a Py_buffer
    _get_buffer(obj, view, flags)
    _release_buffer(view)


# --- the workflow -------------------------------------------------------------------------

def test_workflow_with_live_views(capfd):
    n = 20
    spots, roi, centre = blobs(n)
    params = make_params()
    fitter = make_fitter(params, spots, roi)
    assert "Created parallel CPU estimator with 2 threads!\n" in capfd.readouterr().out

    theta, mu, iters, converged = fitter.theta(), fitter.mu(), fitter.num_iters(), fitter.convergence()
    assert isinstance(theta, K.doubleView2D) and isinstance(mu, K.doubleView4D)
    assert isinstance(iters, K.intView1D) and isinstance(converged, K.boolView1D)
    assert isinstance(fitter.spots(), K.doubleView4D)
    assert theta.shape == [n, 4] and mu.shape == [n, 9, 9, 1] and iters.shape == converged.shape == [n]
    assert np.array_equal(np.asarray(fitter.spots()), spots)
    assert not np.asarray(theta).any() and not np.asarray(mu).any()
    assert fitter.num_spots() == n and fitter.num_otfs() == 100

    fitter.init()
    start = np.asarray(theta).copy()
    assert (start[:, 2] > 0).all()
    fitter.update()
    out = capfd.readouterr().out
    for line in ["Initializing spots..", "Min. num iters: ", "Stdev. num iters: ", "Localization time: "]:
        assert line in out

    # The Views taken before init and update show what those calls wrote.
    estimates = np.asarray(theta)
    assert not np.array_equal(estimates, start)
    assert np.asarray(converged).all() and (np.asarray(iters) > 0).all()
    pixel = params.PixelSizeX
    assert np.abs(estimates[:, 0] - (centre[:, 0] - 4) * pixel).max() < 0.3 * pixel
    assert np.abs(estimates[:, 1] - (centre[:, 1] - 4) * pixel).max() < 0.3 * pixel
    model = np.asarray(mu)
    assert np.abs(model.sum(axis=(1, 2, 3)) - spots.sum(axis=(1, 2, 3))).max() < 0.05 * spots.sum() / n

    assert np.array_equal(np.asarray(fitter.theta_params_only()), estimates)
    crlb = fitter.fisher_crlb()
    assert isinstance(crlb, K.doubleArray2D) and crlb.shape == [4, n]
    assert (np.asarray(crlb) > 0).all() and np.asarray(crlb)[0].mean() < 0.2 * pixel

    outliers = fitter.get_outliers()
    assert "Final merit: mean: " in capfd.readouterr().out
    assert isinstance(outliers, list) and outliers == sorted(outliers)
    assert all(type(i) is int and 0 <= i < n for i in outliers)

    derivatives = fitter.dmudtheta()
    assert isinstance(derivatives, memoryview) and derivatives.readonly
    assert (derivatives.format, derivatives.itemsize) == ("d", 8)
    assert derivatives.shape == (n, 9, 9, 1, 4)
    assert derivatives.strides == (9 * 9 * 4 * 8, 9 * 4 * 8, 4 * 8, 4 * 8, 8)
    # The photon derivative of the model is its PSF: mu = photons * psf + background.
    d = np.asarray(derivatives)
    assert np.allclose(d[..., 2] * estimates[:, 2, None, None, None] + estimates[:, 3, None, None, None],
                       model, rtol=1e-9, atol=1e-9)


def test_update_starts_from_the_current_theta():
    spots, roi, _ = blobs(6)
    fitter = make_fitter(make_params(), spots, roi)
    fitter.init()
    fitter.update()
    first = np.asarray(fitter.theta()).copy()
    fitter.update()
    assert np.allclose(np.asarray(fitter.theta()), first, rtol=1e-4, atol=0.05)


@pytest.mark.parametrize("tollim, niter_max, converged, estimates", [
    (0.0, 30, True, "starts"),      # no relative change is below 0: stopped before the first step
    (-1.0, 30, True, "starts"),
    (1e-6, 0, False, "zeros"),      # no iteration, nothing written to theta
    (0.0, 0, True, "zeros"),
])
def test_tolerance_zero_and_no_iterations(tollim, niter_max, converged, estimates):
    spots, roi, _ = blobs(4)
    fitter = make_fitter(make_params(Tollim=tollim, NiterMax=niter_max), spots, roi)
    fitter.init()
    start = np.array(fitter.theta())
    reference = make_fitter(make_params(Tollim=0.0), spots, roi)
    reference.init()
    reference.update()
    fitter.update()
    expected = start if estimates == "starts" else np.zeros_like(start)
    assert np.array_equal(np.asarray(fitter.theta()), expected)
    assert np.asarray(fitter.convergence()).tolist() == [converged] * 4
    assert np.asarray(fitter.num_iters()).tolist() == [0] * 4
    # The bounds are those of the starting values either way.
    assert np.array_equal(np.array(fitter.fisher_crlb()), np.array(reference.fisher_crlb()))
    assert np.isfinite(np.array(fitter.fisher_crlb())).all()


def test_flip_z_through_the_live_view():
    spots, roi, _ = blobs(4)
    fitter = make_fitter(make_params(T.xyz, initialization=K.InitializationMethod.phasor), spots, roi)
    theta = fitter.theta()
    fitter.init()
    before = np.asarray(theta).copy()
    fitter.flip_z()
    after = np.asarray(theta)
    assert np.array_equal(after[:, 2], -before[:, 2])
    assert np.array_equal(np.delete(after, 2, axis=1), np.delete(before, 2, axis=1))


# --- ownership ----------------------------------------------------------------------------

VIEW_METHODS = ["spots", "theta", "theta_params_only", "num_iters", "mu", "convergence", "dmudtheta"]


@pytest.mark.parametrize("method", VIEW_METHODS)
def test_a_view_keeps_its_fitter_alive(method):
    spots, roi, _ = blobs(3)
    fitter = make_fitter(make_params(), spots, roi)
    fitter.init()
    fitter.update()
    expected = np.array(getattr(fitter, method)())
    alive = weakref.ref(fitter)
    view = getattr(fitter, method)()
    del fitter
    gc.collect()
    assert alive() is not None
    assert np.array_equal(np.asarray(view), expected)
    # A buffer exported from the View (a numpy array) keeps it, and so the Fitter, alive.
    array = np.asarray(view)
    part = view[1:2] if isinstance(view, memoryview) else None
    del view
    gc.collect()
    assert alive() is not None and np.array_equal(array, expected)
    del array
    gc.collect()
    if part is not None:  # a memoryview slice shares the exporter
        assert alive() is not None and np.array_equal(np.asarray(part), expected[1:2])
        del part
        gc.collect()
    assert alive() is None


def test_computed_results_are_independent_arrays():
    spots, roi, _ = blobs(3)
    fitter = make_fitter(make_params(), spots, roi)
    fitter.init()
    fitter.update()
    alive = weakref.ref(fitter)
    crlb = fitter.fisher_crlb()
    params = fitter.params()
    outliers = fitter.get_outliers()
    del fitter
    gc.collect()
    assert alive() is None
    assert crlb.shape == [4, 3] and params.Mx == 9 and isinstance(outliers, list)


def test_dmudtheta_buffer_is_read_only_and_hidden():
    spots, roi, _ = blobs(2)
    fitter = make_fitter(make_params(), spots, roi)
    derivatives = fitter.dmudtheta()
    with pytest.raises(BufferError, match="^Writable buffer requested for readonly storage$"):
        request_buffer(derivatives.obj, PyBUF_WRITABLE)
    request_buffer(derivatives.obj, PyBUF_C_CONTIGUOUS)
    exporter = type(derivatives.obj)
    assert all(value is not exporter for value in vars(K).values())
    assert all(value is not exporter for value in vars(K.Fitter).values())
    with pytest.raises(TypeError):
        exporter()
    with pytest.raises(ValueError, match="read-only"):
        np.asarray(derivatives)[0, 0, 0, 0, 0] = 1.0


def test_bound_rows_follow_the_model():
    params = K.FitParams(K.FitModelEnum(T.xyz_azim_pola_diffusion_aberrations, 6))
    params.NiterMax = 1
    params.Excitation = K.ExcitationEnum.zstack
    fitter = make_fitter(params, np.zeros((3, 9, 9, 1)), np.zeros((2, 3)))
    # Before a fit the bounds have their shape already, every one "no bound".
    before = np.asarray(fitter.fisher_crlb())
    assert before.shape == (4 + 1 + 1 + 1 + 1 + 6, 3) and np.isnan(before).all()
    fitter.update()
    assert fitter.fisher_crlb().shape == [4 + 1 + 1 + 1 + 1 + 6, 3]
    assert fitter.theta().shape == [3, 14] and fitter.dmudtheta().shape == (3, 9, 9, 1, 14)


def test_construction_copies_its_inputs():
    spots, roi, _ = blobs(3)
    spot_array, roi_array = K.doubleArray4D(spots), K.doubleArray2D(roi)
    params = make_params()
    fitter = K.Fitter(spot_array, roi_array, params, "cpu")
    np.asarray(spot_array)[:] = -1.0
    params.Mx = 5
    assert np.array_equal(np.asarray(fitter.spots()), spots)
    assert fitter.params().Mx == 9
    copy = fitter.params()
    assert copy is not fitter.params()
    copy.NiterMax = 3
    assert fitter.params().NiterMax == 30


# --- constant aberrations, field-dependent coefficients and OTFs --------------------------

def otf_params(**fields):
    return make_params(T.xy_constaberrations, 6, FlagOTF=True, OTFGridSizeX=2, OTFGridSizeY=2,
                       imgSizeX=64, imgSizeY=64, **fields)


def test_theta_params_only_skips_the_constant_aberrations():
    spots, roi, _ = blobs(5)
    fitter = make_fitter(make_params(T.xy_constaberrations, 6), spots, roi)
    fitter.init()
    view = fitter.theta_params_only()
    assert view.shape == [5, 4]
    buffer = memoryview(view)
    assert buffer.shape == (5, 4) and buffer.strides == (10 * 8, 8) and buffer.readonly
    assert np.array_equal(np.asarray(view), np.asarray(fitter.theta())[:, :4])
    with pytest.raises(BufferError, match="^C-contiguous buffer requested for discontiguous storage$"):
        request_buffer(view, PyBUF_C_CONTIGUOUS)
    fitter.update()
    assert fitter.fisher_crlb().shape == [4, 5]


def test_update_zernike_coefficients_matches_the_module_function():
    n = 5
    spots, roi, _ = blobs(n)
    params = make_params(T.xy_constaberrations, 6, imgSizeX=64, imgSizeY=64)
    fitter = make_fitter(params, spots, roi)
    fitter.init()
    theta = np.asarray(fitter.theta())
    gammas = K.doubleArray1D(np.linspace(-30, 30, 13))
    result = fitter.update_zernike_coefficients(gammas, K.aberrationArray1D(SIX_ORDERS))
    assert isinstance(result, K.doubleArray2D) and result.shape == [n, 6]
    assert np.array_equal(theta[:, 4:10], np.asarray(result))
    # The spots' field positions over the camera frame, and the same coefficients directly.
    px = params.PixelSizeX
    xn = ((roi[0] * px + theta[:, 0]) * 2) / (64 * px) - 1
    yn = ((roi[1] * px + theta[:, 1]) * 2) / (64 * px) - 1
    direct = K.compute_xy_gamma_legendre(K.doubleArray1D(xn), K.doubleArray1D(yn), gammas,
                                         K.aberrationArray1D(SIX_ORDERS))
    assert np.array_equal(np.asarray(direct), np.asarray(result))
    with pytest.raises(RuntimeError, match=r"^Fitmodel has 0 aberrations, but 6 aberration orders provided$"):
        make_fitter(make_params(T.xyz), spots, roi).update_zernike_coefficients(
            gammas, K.aberrationArray1D(SIX_ORDERS))
    with pytest.raises(TypeError):
        fitter.update_zernike_coefficients(gammas.view(), K.aberrationArray1D(SIX_ORDERS))


def test_otf_grid_update_and_set():
    n = 6
    spots, _, _ = blobs(n)
    roi = np.array([[1, 20, 33, 40, 64, 10], [1, 40, 5, 50, 60, 33]], float)
    params = otf_params()
    fitter = make_fitter(params, spots, roi)
    shape = (4, params.Notfx, params.Notfy, params.Notfz)
    otfs, indices = K.complexArray4D(*shape), K.intArray1D(n)
    gammas = K.doubleArray1D(np.linspace(0, 20, 13))
    fitter.update_otfs(gammas.view(), K.aberrationArray1D(SIX_ORDERS), otfs, indices)
    expected = [2 * int((x - 1) // 32) + int((y - 1) // 32) for x, y in roi.T]
    assert np.asarray(indices).tolist() == expected
    assert np.abs(np.asarray(otfs)).max() > 0
    fitter.init()
    fitter.update()
    with_grid = np.asarray(fitter.theta()).copy()
    assert np.asarray(fitter.convergence()).all()

    # set_otfs copies: clearing the caller's arrays afterwards changes nothing.
    other = make_fitter(params, spots, roi)
    other.set_otfs(otfs, indices)
    np.asarray(otfs)[:] = 0
    np.asarray(indices)[:] = 99
    other.init()
    other.update()
    assert np.array_equal(np.asarray(other.theta()), with_grid)

    good = K.intArray1D(np.zeros(n, np.int32))
    for bad in [K.intArray1D(n - 1), K.intArray1D(np.full(n, 4, np.int32)),
                K.intArray1D(np.full(n, -1, np.int32))]:
        with pytest.raises(RuntimeError):
            other.set_otfs(otfs, bad)
    with pytest.raises(RuntimeError, match=(
            r"^assertion failed: otfs\.shape\(\) == shape\(num_otfs\(\), _params\.Notfx, _params\.Notfy, "
            r"_params\.Notfz\) \(Fitter\.cpp:\d+:update_otfs\)$")):
        other.update_otfs(gammas.view(), K.aberrationArray1D(SIX_ORDERS), K.complexArray4D(3, 1, 1, 1), good)
    with pytest.raises(TypeError):
        other.update_otfs(gammas, K.aberrationArray1D(SIX_ORDERS), otfs, good)
    with pytest.raises(TypeError):
        other.set_otfs(np.zeros(shape, complex), good)

    xy = make_fitter(make_params(FlagOTF=True, OTFGridSizeX=2, OTFGridSizeY=2), spots, roi)
    xy.set_otfs(K.complexArray4D(4, xy.params().Notfx, xy.params().Notfy, 1), good)

    plain = make_fitter(make_params(), spots, roi)
    with pytest.raises(RuntimeError, match=r"^Cannot set OTFs because OTFs are not enabled \(FlagOTF is false\)$"):
        plain.set_otfs(otfs, good)
    with pytest.raises(RuntimeError,
                       match=r"^Cannot update OTFs because OTFs are not enabled \(FlagOTF is false\)$"):
        plain.update_otfs(gammas.view(), K.aberrationArray1D(SIX_ORDERS), otfs, good)


def test_models_without_z_take_one_otf_plane_whatever_notfz():
    n = 6
    spots, _, _ = blobs(n)
    roi = np.array([[1, 20, 33, 40, 64, 10], [1, 40, 5, 50, 60, 33]], float)
    gammas = K.doubleArray1D(np.linspace(0, 20, 13))

    def fit(params, given=None):
        fitter = make_fitter(params, spots, roi)
        otfs = K.complexArray4D(4, params.Notfx, params.Notfy, 1)
        cells = K.intArray1D(n)
        if given is None:
            fitter.update_otfs(gammas.view(), K.aberrationArray1D(SIX_ORDERS), otfs, cells)
        else:
            otfs, cells = given
            fitter.set_otfs(otfs, cells)
        fitter.init()
        fitter.update()
        return (otfs, cells), np.array(fitter.theta())

    # Notfz set by hand, as the reader would not for these models.
    grid, theta = fit(otf_params())
    assert np.array_equal(fit(otf_params(Notfz=48))[1], theta)
    xy = [fit(make_params(FlagOTF=True, OTFGridSizeX=2, OTFGridSizeY=2, imgSizeX=64, imgSizeY=64, Notfz=notfz),
              grid)[1] for notfz in (1, 48)]
    assert np.array_equal(xy[0], xy[1])

    xyz = make_fitter(make_params(T.xyz, FlagOTF=True, OTFGridSizeX=2, OTFGridSizeY=2, imgSizeX=64,
                                  imgSizeY=64), spots, roi)
    with pytest.raises(RuntimeError, match=(
            r"^each OTF must have the extents \(Notfx, Notfy, Notfz\) = \(64, 64, 48\) of the configuration, "
            r"got \(64, 64, 1\)$")):
        xyz.set_otfs(*grid)


@pytest.mark.parametrize("model", [T.xy, T.xyz])
def test_update_otfs_refuses_a_model_without_coefficients_before_writing(model, capfd):
    n = 3
    spots, roi, _ = blobs(n)
    fitter = make_fitter(make_params(model, FlagOTF=True, OTFGridSizeX=2, OTFGridSizeY=2), spots, roi)
    p = fitter.params()
    otfs = K.complexArray4D(np.full((4, p.Notfx, p.Notfy, p.Notfz), 3 - 3j))
    indices = K.intArray1D(np.full(n, -7, np.int32))
    capfd.readouterr()
    name = K.FitModelEnum(model).to_string()
    with pytest.raises(RuntimeError, match=(
            rf"^Cannot update OTFs because fitmodel '{name}' has 0 aberration coefficients, but the OTF "
            rf"grid is computed from 6: give its OTFs with set_otfs, or use {name}_constaberrations with "
            r"6 coefficients, whose OTFs update_otfs computes$")):
        fitter.update_otfs(K.doubleArray1D(13).view(), K.aberrationArray1D(SIX_ORDERS), otfs, indices)
    assert capfd.readouterr().out == ""
    assert (np.asarray(otfs) == 3 - 3j).all() and (np.asarray(indices) == -7).all()
    fitter.init()
    with pytest.raises(RuntimeError, match=r"^ParallelEstimator: OTF data not set$"):
        fitter.update()


def test_compute_xy_gamma_legendre():
    gammas = K.doubleArray1D(np.arange(13.0))
    empty = K.compute_xy_gamma_legendre(K.doubleArray1D(0), K.doubleArray1D(0), gammas,
                                        K.aberrationArray1D(SIX_ORDERS))
    assert isinstance(empty, K.doubleArray2D) and empty.shape == [0, 6]
    xn = K.doubleArray1D(np.array([-0.5, 0.0, 0.75]))
    values = np.asarray(K.compute_xy_gamma_legendre(xn, xn, gammas, K.aberrationArray1D(SIX_ORDERS)))
    assert values.shape == (3, 6) and np.isfinite(values).all() and values.any()
    with pytest.raises(ValueError):
        K.compute_xy_gamma_legendre(xn, xn, gammas, K.aberrationArray1D(SIX_ORDERS[:5]))
    with pytest.raises(RuntimeError):
        K.compute_xy_gamma_legendre(xn, xn, K.doubleArray1D(12), K.aberrationArray1D(SIX_ORDERS))
    with pytest.raises(RuntimeError):
        K.compute_xy_gamma_legendre(xn, K.doubleArray1D(2), gammas, K.aberrationArray1D(SIX_ORDERS))
    with pytest.raises(TypeError):
        K.compute_xy_gamma_legendre(xn.view(), xn, gammas, K.aberrationArray1D(SIX_ORDERS))


# --- refusals and core errors -------------------------------------------------------------

def test_argument_types_are_not_converted():
    spots, roi, _ = blobs(2)
    params = make_params()
    good = (K.doubleArray4D(spots), K.doubleArray2D(roi), params, "cpu")
    for position, bad in [(0, spots), (0, K.doubleArray4D(spots).view()), (0, None), (1, roi),
                          (1, K.doubleArray2D(roi).view()), (2, None), (2, K.FitModelEnum(T.xy)),
                          (3, None), (3, 1), (3, "\udcff")]:
        args = list(good)
        args[position] = bad
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            K.Fitter(*args)
    with pytest.raises(TypeError):
        K.Fitter(*good[:3])
    with pytest.raises(TypeError):
        K.Fitter(good[0], good[1], good[2], device="cpu")

    fitter = K.Fitter(*good)
    otfs, indices = K.complexArray4D(1, 1, 1, 1), K.intArray1D(2)
    gammas, orders = K.doubleArray1D(13), K.aberrationArray1D(SIX_ORDERS)
    calls = {"params": (), "spots": (), "num_spots": (), "init": (), "flip_z": (), "update": (),
             "get_outliers": (), "update_zernike_coefficients": (gammas, orders), "theta": (),
             "theta_params_only": (), "num_iters": (), "mu": (), "dmudtheta": (), "convergence": (),
             "fisher_crlb": (), "update_otfs": (gammas.view(), orders, otfs, indices),
             "set_otfs": (otfs, indices), "num_otfs": ()}
    assert [n for n in vars(K.Fitter) if not n.startswith("_")] == list(calls)
    for name, args in calls.items():
        with pytest.raises(TypeError, match="incompatible function arguments"):
            getattr(fitter, name)(*args, extra=1)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            getattr(fitter, name)(*args, None)


@pytest.mark.parametrize("device", ["cpu", "", b"cpu", bytearray(b"cpu"), b""])
def test_devices_accepted(device):
    spots, roi, _ = blobs(1)
    make_fitter(make_params(), spots, roi, device)


@pytest.mark.parametrize("device, message", [
    ("gpu", "CUDA is not supported, please compile using `-DUSECUDA=0`"),
    ("gpu0", "CUDA is not supported, please compile using `-DUSECUDA=0`"),
    (b"gpu1", "CUDA is not supported, please compile using `-DUSECUDA=0`"),
    ("CPU", "Unknown device: CPU"), ("cpu0", "Unknown device: cpu0"), ("cuda", "Unknown device: cuda"),
    ("g", "Unknown device: g"),
])
def test_devices_refused(device, message):
    spots, roi, _ = blobs(1)
    with pytest.raises(RuntimeError) as error:
        make_fitter(make_params(), spots, roi, device)
    assert str(error.value) == message


@pytest.mark.parametrize("model, naberr", [
    (T.xyz_aberrations, -1), (T.xy_constaberrations, -1), (T.xyz_constaberrations, -2**31),
    (T.xyz_azim_pola_aberrations, 7), (T.xyz_aberrations, 9)])
def test_aberration_counts_out_of_range_raise(model, naberr):
    spots, roi, _ = blobs(1)
    params = make_params(model, naberr)
    assert params.FitModel.to_string() == model.name
    with pytest.raises(RuntimeError, match="aberration coefficients"):
        make_fitter(params, spots, roi)


def test_core_failures_reach_python(capfd):
    spots, roi, _ = blobs(2)
    with pytest.raises(RuntimeError):
        make_fitter(make_params(), spots, roi[:, :1])
    with pytest.raises(RuntimeError):
        make_fitter(make_params(), spots, np.vstack([roi, roi]))
    with pytest.raises(RuntimeError):
        make_fitter(make_params(NumThreads=0), spots, roi)
    with pytest.raises(MemoryError):
        make_fitter(make_params(NiterMax=2**30), spots, roi)
    with pytest.raises(RuntimeError, match=r"^Cannot flip Z: fitmodel 'xy' has no Z$"):
        make_fitter(make_params(), spots, roi).flip_z()
    with pytest.raises(RuntimeError, match=r"^the spot stack must have the extents \(spots, Mx, My, Mz\) = "
                                           r"\(2, 7, 7, 1\) of the configured window, got \(2, 9, 9, 1\)"):
        make_fitter(make_params(Mx=7, My=7), spots, roi).init()
    with pytest.raises(RuntimeError, match=r"^assertion failed: yn.size\(0\) == xn.size\(0\)"):
        K.compute_xy_gamma_legendre(K.doubleArray1D(np.zeros(3)), K.doubleArray1D(np.zeros(2)),
                                    K.doubleArray1D(np.zeros(13)), K.aberrationArray1D(SIX_ORDERS))

    empty = make_fitter(make_params(), np.zeros((0, 9, 9, 1)), np.zeros((2, 0)))
    capfd.readouterr()
    empty.init()
    assert capfd.readouterr().err == "no spots found\n"
    with pytest.raises(RuntimeError, match=r"^Spots are not initialized$"):
        empty.update()
    assert empty.dmudtheta().shape == (0, 9, 9, 1, 4)
    assert empty.fisher_crlb().shape == [4, 0] and empty.get_outliers() == []


# --- the same fit natively, in this process -----------------------------------------------

@pytest.fixture(scope="module")
def native_fit(tmp_path_factory):
    compiler = shutil.which("g++")
    if compiler is None or not (SOURCE / "Fitter.h").exists():
        pytest.skip("needs g++ and the core library's headers")
    library_dir = pathlib.Path(K.__file__).parent
    target = tmp_path_factory.mktemp("native") / "native_fit.so"
    subprocess.run([compiler, "-std=c++20", "-O2", "-ffp-contract=off", "-fPIC", "-shared",
                    f"-I{SOURCE}", str(HERE / "native_fit.cpp"), "-o", str(target),
                    f"-L{library_dir}", "-lKorvaneCore_lib", f"-Wl,-rpath,{library_dir}"],
                   check=True, capture_output=True)
    library = ctypes.CDLL(str(target))
    # One core library in the process: the helper shares the module's.
    maps = pathlib.Path("/proc/self/maps").read_text().splitlines()
    assert len({line.split()[-1] for line in maps if line.endswith("libKorvaneCore_lib.so")}) == 1
    function = library.korvane_native_fit
    function.restype = ctypes.c_int
    return function


def pointer(array):
    return array.ctypes.data_as(ctypes.c_void_p)


@pytest.mark.parametrize("model, method, slices", [
    (T.xy, K.InitializationMethod.centroid, 1),
    (T.xyz, K.InitializationMethod.phasor, 1),
    (T.xy_azim_pola, K.InitializationMethod.centroid, 1)])
def test_results_equal_the_native_fitter(native_fit, model, method, slices):
    n, size = 12, 9
    spots, roi, _ = blobs(n, size, slices, seed=7)
    params = make_params(model, 0, initialization=method, Mx=size, My=size, Mz=slices)
    fitter = make_fitter(params, spots, roi)
    fitter.init()
    fitter.update()
    num_parameters = np.asarray(fitter.theta()).shape[1]

    theta = np.empty((n, num_parameters))
    mu = np.empty((n, size, size, slices))
    dmudtheta = np.empty((n, size, size, slices, num_parameters))
    crlb = np.empty((num_parameters, n))
    iters = np.empty(n, np.int32)
    converged = np.empty(n, np.bool_)
    outliers = np.empty(n, np.int32)
    count = ctypes.c_int()
    error = ctypes.create_string_buffer(512)
    spots_c, roi_c = np.ascontiguousarray(spots), np.ascontiguousarray(roi)
    status = native_fit(int(model.value), 0, int(method.value), 2, n, size, size, slices,
                        pointer(spots_c), pointer(roi_c), pointer(theta), pointer(mu), pointer(dmudtheta),
                        pointer(crlb), pointer(iters), pointer(converged), pointer(outliers),
                        ctypes.byref(count), error, len(error))
    assert status == 0, error.value.decode()

    def same_bits(a, b):
        return np.asarray(a).tobytes() == np.ascontiguousarray(b).tobytes()

    assert same_bits(fitter.theta(), theta)
    assert same_bits(fitter.theta_params_only(), theta)
    assert same_bits(fitter.mu(), mu)
    assert same_bits(fitter.dmudtheta(), dmudtheta)
    assert same_bits(fitter.fisher_crlb(), crlb)
    assert same_bits(fitter.num_iters(), iters)
    assert same_bits(fitter.convergence(), converged)
    assert fitter.get_outliers() == outliers[:count.value].tolist()
