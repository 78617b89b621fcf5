#pragma once
// Registration steps of the extension module, run in this order by define_python_module.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <typeinfo>

namespace py = pybind11;

// An instance made by Cls.__new__(Cls) holds no object until its __init__ runs; the binding
// library would hand its methods freshly allocated raw memory through the class's allocation
// hook. The hook raises instead, so such a call reaches no method.
[[noreturn]] inline void* refuse_uninitialised_instance(std::size_t)
{
    throw py::type_error("the object is not initialised: its __init__ was not called");
}

// Every class of the module: smart holder, registered process-wide, no instance dictionary,
// no docstring. The array classes add py::buffer_protocol().
template <class T, class... Options>
py::classh<T> bind_class(py::module_& module, const char* name, const Options&... options)
{
    py::classh<T> cls(module, name, options...);
    py::detail::get_type_info(typeid(T))->operator_new = &refuse_uninitialised_instance;
    return cls;
}

void bind_aberration(py::module_& module);
void bind_array_classes(py::module_& module);
void bind_fit_model(py::module_& module);
void bind_enumerations(py::module_& module);
void bind_fit_params(py::module_& module);
void bind_fitter(py::module_& module);
void bind_module_functions(py::module_& module);
