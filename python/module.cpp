#include <pybind11/pybind11.h>

#include "array_classes.h"
#include "compute/zernike_coefficients.h"

PYBIND11_MODULE(_korvane_py, module)
{
    module.doc() = "korvane python bindings";

    // First, so that the aberration arrays name it in their signatures.
    using compute::zernike_coefficients::Aberration;
    pybind11::classh<Aberration>(module, "Aberration")
        .def(pybind11::init<>())
        .def_readwrite("radial_order", &Aberration::radial_order)
        .def_readwrite("azimuthal_order", &Aberration::azimuthal_order)
        .def_readwrite("coefficient", &Aberration::coefficient);

    bind_array_classes(module);
}
