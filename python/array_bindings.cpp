// Registration of the fourteen array classes and the import of aberration tables.

#include <cmath>
#include <limits>
#include <utility>

#include "array_classes.h"
#include "bindings.h"
#include "exact_text.h"

using compute::zernike_coefficients::Aberration;

namespace {

// Buffer format of a structured record of two int fields f0 and f1 and a double f2; records in
// this format are copied byte for byte into Aberration, so only this exact string is accepted.
constexpr std::string_view aberration_record_format = "T{i:f0:i:f1:d:f2:}";

// int(value), which must fit the 32-bit order field; beyond 64 bits the interpreter's
// OverflowError stands.
std::int32_t aberration_order(py::handle value)
{
    // py::int_ applies int() to the value, so any object with an integer conversion is accepted
    // and a failed conversion raises the Python error.
    const py::int_ integer(py::reinterpret_borrow<py::object>(value));
    const long long wide = PyLong_AsLongLong(integer.ptr());
    // -1 is also a valid order, so only -1 together with a pending error signals failure.
    if (wide == -1 && PyErr_Occurred()) throw py::error_already_set();
    // For example, 3000000000 fits a long long but exceeds 2147483647, so it is refused here
    // rather than wrapped.
    if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max())
        throw std::overflow_error("aberration order " + std::to_string(wide) +
                                  " does not fit a 32-bit integer!");
    return static_cast<std::int32_t>(wide);
}

// An order from the float table, truncated toward zero.
std::int32_t aberration_order(double value)
{
    if (std::isnan(value)) throw std::runtime_error("aberration order is not a number!");
    // The open bounds allow exactly the values that truncate into range: -2147483648.9 becomes
    // -2147483648 and 2147483647.9 becomes 2147483647. The negated form also refuses both
    // infinities.
    if (!(value > -2147483649.0 && value < 2147483648.0))
        throw std::overflow_error("aberration order " + exact_text(value) + " does not fit a 32-bit integer!");
    return static_cast<std::int32_t>(value);
}

double aberration_coefficient(py::handle value)
{
    // py::float_ applies float() and raises when that fails, so the double read next is the
    // converted value.
    const py::float_ number(py::reinterpret_borrow<py::object>(value));
    return PyFloat_AsDouble(number.ptr());
}

// A lookup that raises counts as a missing attribute.
bool has_attribute(py::handle object, const char* name)
{
    // The call returns 1, 0 or -1. A lookup that raises (-1) leaves an exception set, which is
    // cleared so that the item falls through to the tuple reading.
    const int found = PyObject_HasAttrStringWithError(object.ptr(), name);
    if (found < 0) PyErr_Clear();
    return found == 1;
}

// An object item: its three attributes when it has them all, else its first three items.
Aberration aberration_from_object(py::handle object)
{
    // All three attributes must be present; an object lacking any one of them is read as a
    // sequence instead.
    if (has_attribute(object, "radial_order") && has_attribute(object, "azimuthal_order") &&
        has_attribute(object, "coefficient")) {
        // Braced initialisation evaluates in order, so the first failing field is reported.
        return Aberration{aberration_order(object.attr("radial_order")),
                          aberration_order(object.attr("azimuthal_order")),
                          aberration_coefficient(object.attr("coefficient"))};
    }
    // tuple() accepts any iterable, and items beyond the third are ignored. Fewer than three items
    // makes the indexing raise, and so does None.
    const py::tuple items(py::reinterpret_borrow<py::object>(object));
    return Aberration{aberration_order(items[0]), aberration_order(items[1]),
                      aberration_coefficient(items[2])};
}

} // namespace

void aberrationArray1D::load_from_buffer(const py::buffer& source)
{
    BufferRequest buffer(source);
    // The layout is decided once from the buffer's rank and format, so the loop only dispatches on
    // it.
    enum class Layout { records, objects, table } layout;
    if (buffer.ndim() == 1) {
        if (buffer.format() == aberration_record_format) layout = Layout::records;
        else if (buffer.format() == "O") layout = Layout::objects;
        else throw std::runtime_error("incorrect array dtype, could not create array!");
        // Items are read at their full size: an item size other than the format's would read
        // past the items.
        const std::int64_t expected = layout == Layout::records ? sizeof(Aberration) : sizeof(PyObject*);
        if (buffer.itemsize() != expected)
            throw std::runtime_error("incorrect array dtype, item size " + std::to_string(buffer.itemsize()) +
                                     " does not match format " + std::string(buffer.format()) + "!");
    } else if (buffer.ndim() == 2) {
        if (buffer.format() != "d" || buffer.itemsize() != 8)
            throw std::runtime_error("incorrect array dtype, expected 2d array of float!");
        // Each row holds radial order, azimuthal order and coefficient, in that order.
        if (buffer.extent(1) != 3)
            throw std::runtime_error("incorrect array dimensions, expected a row dimension of 3!");
        layout = Layout::table;
    } else {
        throw std::runtime_error(
            "expected a 1 dimensional array of tuples or a 2 dimensional array of float, not " +
            std::to_string(buffer.ndim()) + "!");
    }
    // After this check extent(0) is below 2^31, so the int cast of the count cannot wrap.
    buffer.check_extents_and_strides();

    const int count = static_cast<int>(buffer.extent(0));
    // The records are built in a fresh array. container_ is replaced only once every item has
    // converted, so an exception partway through leaves the previous contents intact.
    ArrayND<Aberration, 1> records(fixed_vector<int, 1>{count});
    for (int r = 0; r < count; ++r) {
        // The offset is computed at 64 bits because r times a stride can exceed 32 bits; negative
        // strides also work here.
        const char* item = buffer.data() + std::int64_t{r} * buffer.stride(0);
        switch (layout) {
        case Layout::records:
            std::memcpy(&records.data()[r], item, sizeof(Aberration));
            break;
        case Layout::objects: {
            PyObject* pointer;
            // The slot holds a raw object pointer; memcpy reads it even when a strided slot is
            // unaligned.
            std::memcpy(&pointer, item, sizeof pointer);
            // Our own reference keeps the item alive while Python code converts it; an empty
            // slot reads as None.
            const auto object = py::reinterpret_borrow<py::object>(pointer != nullptr ? pointer : Py_None);
            records.data()[r] = aberration_from_object(object);
            break;
        }
        case Layout::table: {
            double row[3];
            // Columns are read along stride(1), so transposed or sliced tables are read correctly.
            for (int c = 0; c < 3; ++c) std::memcpy(&row[c], item + c * buffer.stride(1), sizeof(double));
            records.data()[r] = Aberration{aberration_order(row[0]), aberration_order(row[1]), row[2]};
            break;
        }
        }
    }
    container_ = std::move(records);
    // Recomputes the exported shape and byte strides from the new container.
    sync_buffer_shape();
}

namespace {

template <class Wrapper, std::size_t... I>
void add_extents_init(py::classh<Wrapper>& cls, std::index_sequence<I...>)
{
    // decltype(I, int{}) yields int for each index, so N extents give N int parameters; for
    // example, N = 2 gives init<int, int>.
    cls.def(py::init<decltype(I, int{})...>());
}

template <class Wrapper>
py::classh<Wrapper> bind_view(py::module_& module, const char* name)
{
    // Views get no Python constructor; they are obtained only from an Array's view method. Their
    // buffer is exported read-only because T is const.
    auto cls = bind_class<Wrapper>(module, name, py::buffer_protocol());
    cls.def("get", &Wrapper::get);
    cls.def_property_readonly("shape", &Wrapper::shape);
    cls.def_buffer(&Wrapper::get_buffer_info);
    return cls;
}

template <class Wrapper, std::size_t N>
py::classh<Wrapper> bind_array(py::module_& module, const char* name)
{
    auto cls = bind_class<Wrapper>(module, name, py::buffer_protocol());
    add_extents_init(cls, std::make_index_sequence<N>{});
    // pybind11 tries overloads in the order they are registered, so the extents constructor is
    // attempted before the buffer constructor.
    cls.def("__init__", &dispatch_init_buffer<Wrapper>, py::detail::is_new_style_constructor());
    // The View shares the Array's storage and keeps the Array alive.
    cls.def("view", &Wrapper::view, py::keep_alive<0, 1>());
    cls.def("get", &Wrapper::get);
    cls.def("set", &Wrapper::set);
    cls.def_property_readonly("shape", &Wrapper::shape);
    cls.def_buffer(&Wrapper::get_buffer_info);
    return cls;
}

} // namespace

// Seven View and Array pairs are registered, fourteen classes in all; each Array's view method
// returns the View type registered beside it.
void bind_array_classes(py::module_& module)
{
    bind_view<aberrationView1D>(module, "aberrationView1D");
    bind_array<aberrationArray1D, 1>(module, "aberrationArray1D");
    bind_view<npView<bool, 1>>(module, "boolView1D");
    bind_array<npArray<bool, 1>, 1>(module, "boolArray1D");
    bind_view<npView<int, 1>>(module, "intView1D");
    bind_array<npArray<int, 1>, 1>(module, "intArray1D");
    bind_view<npView<double, 1>>(module, "doubleView1D");
    bind_array<npArray<double, 1>, 1>(module, "doubleArray1D");
    bind_view<npView<double, 2>>(module, "doubleView2D");
    bind_array<npArray<double, 2>, 2>(module, "doubleArray2D");
    bind_view<npView<double, 4>>(module, "doubleView4D");
    bind_array<npArray<double, 4>, 4>(module, "doubleArray4D");
    // The complex classes export the "Zd" format, which is also the only format their buffer
    // import accepts.
    bind_view<npComplexView<double, 4>>(module, "complexView4D");
    bind_array<npComplexArray<double, 4>, 4>(module, "complexArray4D");
}
