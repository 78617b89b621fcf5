// The Fitter class and the module function compute_xy_gamma_legendre.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Fitter.h"
#include "array_classes.h"
#include "bindings.h"
#include "compute/zernike_coefficients.h"

using compute::zernike_coefficients::Aberration;

namespace {

// Fresh storage filled in index order.
template <class T, std::size_t N>
ArrayND<T, N> copy_of(const ArrayND<T, N>& source)
{
    // The copy takes its shape from the source, so copy_from always sees matching extents on both
    // sides.
    ArrayND<T, N> copy(source.shape());
    copy.copy_from(source);
    return copy;
}

// Builds an owning npArray from the two extents of values and fills it. For example, a 3×5 ArrayND
// gives a 3×5 npArray. Results built this way reach Python as independent arrays that do not
// depend on the Fitter.
std::unique_ptr<npArray<double, 2>> new_double_array(const ArrayND<double, 2>& values)
{
    auto result = std::make_unique<npArray<double, 2>>(values.size(0), values.size(1));
    result->container_.copy_from(values);
    return result;
}

// A View over an array of the Fitter; the binding ties it to the Python Fitter.
template <class T, std::size_t N>
std::unique_ptr<npView<T, N>> view_of(const ArrayND<T, N>& array)
{
    // The View reads the array in place and does not hold the Fitter itself; the keep_alive<0, 1>
    // on each binding supplies that.
    return std::make_unique<npView<T, N>>(array.view());
}

// Backs Fitter(spots, roi, params, device). Both arrays are copied into fresh ArrayNDs and moved
// into the Fitter, so the Fitter holds its own storage rather than the Python arrays' containers.
std::unique_ptr<Fitter> make_fitter(const npArray<double, 4>& spots, const npArray<double, 2>& roi,
                                    const FitParams& params, const std::string& device)
{
    auto roi_copy = copy_of(roi.container_);
    auto spots_copy = copy_of(spots.container_);
    return std::make_unique<Fitter>(std::move(spots_copy), std::move(roi_copy), params, device);
}

// The derivatives have five axes, which no View class has: they leave as a read-only memoryview
// over a small exporter that holds the Python Fitter, so every view derived from it (numpy
// arrays, memoryview slices) keeps the storage alive.
struct DerivativeBuffer {
    PyObject_HEAD
    PyObject* owner;
    // Points into the Fitter's dmudtheta storage; it stays valid while owner keeps the Fitter
    // alive.
    double* data;
    // Total size in bytes: the product of the five extents times sizeof(double).
    Py_ssize_t length;
    // Extents in axis order.
    Py_ssize_t shape[5];
    // Byte strides of the C-order layout, filled from the last axis to the first by
    // derivative_view.
    Py_ssize_t strides[5];
};

int derivative_buffer_get(PyObject* self, Py_buffer* view, int flags)
{
    auto* buffer = reinterpret_cast<DerivativeBuffer*>(self);
    // A writable request fails with BufferError, and view->obj is left null as the buffer protocol
    // requires on failure.
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        view->obj = nullptr;
        PyErr_SetString(PyExc_BufferError, "Writable buffer requested for readonly storage");
        return -1;
    }
    // C order, so every contiguity request is met.
    view->obj = Py_NewRef(self);
    view->buf = buffer->data;
    view->len = buffer->length;
    view->itemsize = sizeof(double);
    view->readonly = 1;
    // The item format is reported only when the consumer asks for it.
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("d") : nullptr;
    // With PyBUF_ND the consumer sees all five axes. Without it, the consumer gets a flat region
    // of len bytes.
    if ((flags & PyBUF_ND) == PyBUF_ND) {
        view->ndim = 5;
        view->shape = buffer->shape;
        // A consumer that asks for shape but not strides gets none; the C-contiguous layout
        // implies them.
        view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? buffer->strides : nullptr;
    } else {
        view->ndim = 1;
        view->shape = nullptr;
        view->strides = nullptr;
    }
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

// Visiting owner lets the garbage collector see the reference to the Fitter's Python object and
// break any cycle through it. Visiting the type is needed because an instance of a heap type holds
// a reference to its type.
int derivative_buffer_traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(reinterpret_cast<DerivativeBuffer*>(self)->owner);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// The object is untracked before its fields are cleared. The type is released only after tp_free,
// because the instance held that reference to its heap type.
void derivative_buffer_dealloc(PyObject* self)
{
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(reinterpret_cast<DerivativeBuffer*>(self)->owner);
    type->tp_free(self);
    Py_DECREF(type);
}

// Not added to any namespace and not callable from Python.
py::object new_derivative_buffer_type()
{
    // Only three slots are set: dealloc, traverse and getbuffer. The type has no methods or
    // attributes visible from Python.
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&derivative_buffer_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&derivative_buffer_traverse)},
        {Py_bf_getbuffer, reinterpret_cast<void*>(&derivative_buffer_get)},
        {0, nullptr},
    };
    // DISALLOW_INSTANTIATION means instances come only from derivative_view, through tp_alloc.
    // HAVE_GC matches the traverse slot.
    static PyType_Spec spec = {
        "_korvane_py.dmudtheta_buffer",
        sizeof(DerivativeBuffer),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    // A new type object is made on each call. bind_fitter calls this once and keeps the result in
    // the dmudtheta lambda.
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(type);
}

py::object derivative_view(const py::object& buffer_type, const Fitter& fitter)
{
    auto* type = reinterpret_cast<PyTypeObject*>(buffer_type.ptr());
    // tp_alloc returns a new reference, which is stolen here. A null result means a Python error
    // is already set.
    auto exporter = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
    if (!exporter) throw py::error_already_set();
    auto* buffer = reinterpret_cast<DerivativeBuffer*>(exporter.ptr());
    // The Python object that owns this Fitter.
    buffer->owner = py::cast(&fitter, py::return_value_policy::reference).release().ptr();
    const ArrayND<double, 5>& derivatives = fitter.dmudtheta();
    // The const_cast only fills the non-const field; the exported buffer is marked read-only.
    buffer->data = const_cast<double*>(derivatives.data());
    Py_ssize_t stride = sizeof(double);
    // Strides run from the last axis to the first. For example, extents (2,3,4,5,6) give strides
    // 2880, 960, 240, 48, 8 bytes, and the final stride is 5760 bytes, which is 720 doubles.
    for (int k = 5; k-- > 0;) {
        buffer->shape[k] = derivatives.size(k);
        buffer->strides[k] = stride;
        stride *= derivatives.size(k);
    }
    // After the loop, stride holds the byte size of the whole array.
    buffer->length = stride;
    // The memoryview holds the exporter, and the exporter holds the Fitter. Because of this chain,
    // the dmudtheta binding needs no keep_alive.
    PyObject* view = PyMemoryView_FromObject(exporter.ptr());
    if (view == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(view);
}

std::unique_ptr<npArray<double, 2>> compute_xy_gamma_legendre(const npArray<double, 1>& xn,
                                                              const npArray<double, 1>& yn,
                                                              const npArray<double, 1>& gammas,
                                                              const aberrationArray1D& aberrations)
{
    // The result has one row per xn entry and one column per aberration. compute fills it through
    // coefficients.view().
    ArrayND<double, 2> coefficients(xn.container_.size(0), aberrations.container_.size(0));
    const auto aberration_copy = copy_of(aberrations.container_);
    const auto xn_copy = copy_of(xn.container_);
    const auto yn_copy = copy_of(yn.container_);
    const auto gamma_copy = copy_of(gammas.container_);
    compute::zernike_coefficients::compute_xy_gamma_legendre(xn_copy, yn_copy, gamma_copy, aberration_copy,
                                                             coefficients.view());
    // The coefficients are copied into a new npArray that Python owns.
    return new_double_array(coefficients);
}

} // namespace

void bind_fitter(py::module_& module)
{
    auto cls = bind_class<Fitter>(module, "Fitter");
    cls.def(py::init(&make_fitter));

    // Views read the Fitter's storage in place and keep the Fitter alive.
    const auto keep_fitter = py::keep_alive<0, 1>();
    // The lambda's deduced return type decays to a value, so Python receives a copy of the
    // FitParams. Changing that copy does not change the Fitter.
    cls.def("params", [](const Fitter& fitter) { return fitter.params(); });
    cls.def("spots", [](const Fitter& fitter) { return view_of(fitter.spots()); }, keep_fitter);
    cls.def("num_spots", &Fitter::num_spots);
    cls.def("init", &Fitter::init);
    cls.def("flip_z", &Fitter::flip_z);
    cls.def("update", &Fitter::update);
    cls.def("get_outliers", &Fitter::get_outliers);
    cls.def("update_zernike_coefficients",
            [](Fitter& fitter, const npArray<double, 1>& gammas, const aberrationArray1D& aberrations) {
                // The returned coefficients are copied into a new array, so they are not tied to
                // the Fitter's lifetime.
                return new_double_array(
                    fitter.update_zernike_coefficients(gammas.container_.view(), aberrations.container_.view()));
            });
    cls.def("theta", [](const Fitter& fitter) { return view_of(fitter.theta()); }, keep_fitter);
    cls.def(
        "theta_params_only",
        [](const Fitter& fitter) {
            // The result of theta_params_only is converted explicitly to a ViewND<const double, 2>
            // before it is wrapped.
            return std::make_unique<npView<double, 2>>(ViewND<const double, 2>(fitter.theta_params_only()));
        },
        keep_fitter);
    cls.def("num_iters", [](const Fitter& fitter) { return view_of(fitter.num_iters()); }, keep_fitter);
    cls.def("mu", [](const Fitter& fitter) { return view_of(fitter.mu()); }, keep_fitter);
    cls.def("dmudtheta", [buffer_type = new_derivative_buffer_type()](const Fitter& fitter) {
        return derivative_view(buffer_type, fitter);
    });
    cls.def("convergence", [](const Fitter& fitter) { return view_of(fitter.convergence()); }, keep_fitter);
    // The CRLB has shape (number of model parameters, number of spots). A new array is sized that
    // way and filled by get_fisher_crlb.
    cls.def("fisher_crlb", [](const Fitter& fitter) {
        auto crlb = std::make_unique<npArray<double, 2>>(fitter.params().FitModel.num_parameters(),
                                                         fitter.num_spots());
        fitter.get_fisher_crlb(crlb->container_.view());
        return crlb;
    });
    cls.def("update_otfs", [](Fitter& fitter, const npView<double, 1>& gammas, const aberrationArray1D& aberrations,
                              npComplexArray<double, 4>& otfs, npArray<int, 1>& spot_coeff_indices) {
        // otfs and spot_coeff_indices are passed as mutable views of the caller's arrays. gammas
        // is passed as its own container.
        fitter.update_otfs(gammas.container_, aberrations.container_.view(), otfs.container_.view(),
                           spot_coeff_indices.container_.view());
    });
    cls.def("set_otfs", [](Fitter& fitter, const npComplexArray<double, 4>& otfs,
                           const npArray<int, 1>& spot_coeff_indices) {
        fitter.set_otfs(otfs.container_.view(), spot_coeff_indices.container_.view());
    });
    cls.def("num_otfs", &Fitter::num_otfs);
}

void bind_module_functions(py::module_& module)
{
    module.def("compute_xy_gamma_legendre", &compute_xy_gamma_legendre);
}
