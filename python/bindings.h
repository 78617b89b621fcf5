#pragma once
// Registration steps of the extension module, run in this order by define_python_module.

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Every class of the module: smart holder, registered process-wide, no instance dictionary,
// no docstring. The array classes add py::buffer_protocol().
template <class T, class... Options>
py::classh<T> bind_class(py::module_& module, const char* name, const Options&... options)
{
    return py::classh<T>(module, name, options...);
}

void bind_aberration(py::module_& module);
void bind_array_classes(py::module_& module);
void bind_fit_model(py::module_& module);
void bind_enumerations(py::module_& module);
void bind_fit_params(py::module_& module);
void bind_fitter(py::module_& module);
void bind_module_functions(py::module_& module);
