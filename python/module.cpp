// Entry point of _korvane_py: multi-phase initialisation on the binding library's module
// machinery, without sub-interpreter support.

#include <cstring>

#include "bindings.h"

namespace {

// The binding library sets each property on a class that already exists, so the interpreter
// never calls the property's __set_name__, and its messages ("property 'FitModel' of 'FitParams'
// object has no setter") fall back to the getter's __name__, which is empty. Every property of
// the module's classes is told its name here, as a class body would tell it.
void name_properties(const py::module_& module)
{
    for (const auto& [name, cls] : module.attr("__dict__").cast<py::dict>()) {
        // The module's own classes; its enumerations are the interpreter's.
        if (!PyType_Check(cls.ptr()) || !py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr())))
            continue;
        for (const auto& [attribute, member] : py::dict(cls.attr("__dict__")))
            if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) member.attr("__set_name__")(cls, attribute);
    }
}

void define_python_module(py::module_& module)
{
    module.attr("__doc__") = "korvane python bindings";
    // Signatures name a class by its Python name only when it is registered before the
    // function, so the argument and result classes come first.
    bind_aberration(module);
    bind_array_classes(module);
    bind_fit_model(module);
    bind_enumerations(module);
    bind_fit_params(module);
    bind_fitter(module);
    bind_module_functions(module);
    name_properties(module);
}

int module_exec_slot(PyObject* object)
{
    try {
        py::detail::get_internals();
        auto module = py::reinterpret_borrow<py::module_>(object);
        // A module found in the cache was defined by an earlier import of this interpreter.
        if (!py::detail::get_cached_module(module.attr("__spec__").attr("name"))) {
            define_python_module(module);
            py::detail::cache_completed_module(module);
        }
        return 0;
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return -1;
}

// The module runs only on the interpreter version it was built for: "3.13" followed by
// anything but a digit.
bool interpreter_version_matches(const char* compiled, const char* runtime)
{
    const std::size_t length = std::strlen(compiled);
    return std::strncmp(runtime, compiled, length) == 0 && !(runtime[length] >= '0' && runtime[length] <= '9');
}

} // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__korvane_py();

extern "C" PYBIND11_EXPORT PyObject* PyInit__korvane_py()
{
    const char* compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    const char* runtime = Py_GetVersion();
    if (!interpreter_version_matches(compiled, runtime)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     compiled, runtime);
        return nullptr;
    }
    py::detail::get_num_interpreters_seen() += 1;
    bool ready = false;
    try {
        PYBIND11_ENSURE_INTERNALS_READY
        ready = true;
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    if (!ready) return nullptr;

    static py::detail::slots_array slots =
        py::detail::init_slots(&module_exec_slot, py::multiple_interpreters::not_supported());
    static PyModuleDef definition{
        /* m_base */ PyModuleDef_HEAD_INIT,
        /* m_name */ "_korvane_py",
        /* m_doc */ nullptr,
        /* m_size */ 0,
        /* m_methods */ nullptr,
        /* m_slots */ slots.data(),
        /* m_traverse */ nullptr,
        /* m_clear */ nullptr,
        /* m_free */ nullptr,
    };
    return PyModuleDef_Init(&definition);
}
