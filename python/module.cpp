#include <pybind11/pybind11.h>

PYBIND11_MODULE(_korvane_py, module)
{
    module.doc() = "korvane python bindings";
}
