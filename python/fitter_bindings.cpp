// The Fitter class and the module function compute_xy_gamma_legendre.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "array_classes.h"
#include "bindings.h"
#include "compute/zernike_coefficients.h"

using compute::zernike_coefficients::Aberration;

namespace {

// Fresh storage filled in index order.
template <class T, std::size_t N>
ArrayND<T, N> copy_of(const ArrayND<T, N>& source)
{
    ArrayND<T, N> copy(source.shape());
    copy.copy_from(source);
    return copy;
}

std::unique_ptr<npArray<double, 2>> new_double_array(const ArrayND<double, 2>& values)
{
    auto result = std::make_unique<npArray<double, 2>>(values.size(0), values.size(1));
    result->container_.copy_from(values);
    return result;
}

std::unique_ptr<npArray<double, 2>> compute_xy_gamma_legendre(const npArray<double, 1>& xn,
                                                              const npArray<double, 1>& yn,
                                                              const npArray<double, 1>& gammas,
                                                              const aberrationArray1D& aberrations)
{
    ArrayND<double, 2> coefficients(xn.container_.size(0), aberrations.container_.size(0));
    const auto aberration_copy = copy_of(aberrations.container_);
    const auto xn_copy = copy_of(xn.container_);
    const auto yn_copy = copy_of(yn.container_);
    const auto gamma_copy = copy_of(gammas.container_);
    compute::zernike_coefficients::compute_xy_gamma_legendre(xn_copy, yn_copy, gamma_copy, aberration_copy,
                                                             coefficients.view());
    return new_double_array(coefficients);
}

} // namespace

void bind_fitter(py::module_&) {}

void bind_module_functions(py::module_& module)
{
    module.def("compute_xy_gamma_legendre", &compute_xy_gamma_legendre);
}
