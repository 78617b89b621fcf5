#pragma once
// The Python faces of the core arrays: owning Array wrappers over ArrayND, read-only View
// wrappers over ViewND, element access with checked indices, export through the buffer
// protocol and construction from Python buffers.

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "array/container.h"
#include "compute/zernike_coefficients.h"

namespace py = pybind11;

// Buffer format of each element type; the item size is the element's size.
template <class T>
struct buffer_element;
template <>
struct buffer_element<bool> {
    static constexpr const char* format = "?";
};
template <>
struct buffer_element<int> {
    static constexpr const char* format = "i";
};
template <>
struct buffer_element<double> {
    static constexpr const char* format = "d";
};
template <>
struct buffer_element<std::complex<double>> {
    static constexpr const char* format = "Zd";
};
template <>
struct buffer_element<compute::zernike_coefficients::Aberration> {
    static constexpr const char* format = "iid";
};

// Sizes and offsets of Python buffers are handled at 64 bits; what the core can hold is
// below this limit.
inline constexpr std::int64_t array_size_limit = std::int64_t{1} << 31;

// A buffer of a Python object, held for the duration of one import and released on every
// way out.
class BufferRequest {
public:
    explicit BufferRequest(py::handle source)
    {
        if (PyObject_GetBuffer(source.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0)
            throw py::error_already_set();
        strides_.resize(static_cast<std::size_t>(view_.ndim));
        if (view_.strides != nullptr) {
            for (int k = 0; k < view_.ndim; ++k) strides_[k] = view_.strides[k];
        } else {
            // No strides reported: C order. Saturates, so that an absurd stride is refused
            // by the stride test instead of wrapping.
            std::int64_t stride = view_.itemsize;
            for (int k = view_.ndim; k-- > 0;) {
                strides_[k] = stride;
                if (__builtin_mul_overflow(stride, std::int64_t{view_.shape[k]}, &stride))
                    stride = INT64_MAX;
            }
        }
    }

    ~BufferRequest() { PyBuffer_Release(&view_); }

    BufferRequest(const BufferRequest&) = delete;
    BufferRequest& operator=(const BufferRequest&) = delete;

    // A missing format means unsigned bytes.
    std::string_view format() const { return view_.format != nullptr ? view_.format : "B"; }
    std::int64_t itemsize() const { return view_.itemsize; }
    int ndim() const { return view_.ndim; }
    std::int64_t extent(int axis) const { return view_.shape[axis]; }
    std::int64_t stride(int axis) const { return strides_[axis]; }
    const char* data() const { return static_cast<const char*>(view_.buf); }

    // Refuses what the core arrays cannot hold: a negative extent, any extent or element
    // count of 2^31 or more (a huge extent beside a zero one must not pass as an empty
    // array), and byte strides of magnitude 2^31 or more. Returns the element count.
    std::int64_t check_extents_and_strides() const
    {
        std::int64_t count = 1;
        bool empty = false;
        for (int k = 0; k < ndim(); ++k) {
            const std::int64_t e = extent(k);
            if (e < 0)
                throw std::runtime_error("buffer extent " + std::to_string(e) + " of axis " +
                                         std::to_string(k) + " is negative!");
            if (e >= array_size_limit)
                throw std::overflow_error("buffer extent " + std::to_string(e) + " of axis " +
                                          std::to_string(k) + " is too large, the limit is 2^31 - 1!");
            if (e == 0) empty = true;
            else if (count < array_size_limit) count *= e; // both factors below 2^31
        }
        if (empty) count = 0;
        else if (count >= array_size_limit)
            throw std::overflow_error("buffer holds 2^31 or more elements, too many for an array!");
        for (int k = 0; k < ndim(); ++k) {
            const std::int64_t s = stride(k);
            if (s >= array_size_limit || s <= -array_size_limit)
                throw std::overflow_error("buffer byte stride " + std::to_string(s) + " of axis " +
                                          std::to_string(k) + " is too large, the limit is 2^31 - 1!");
        }
        return count;
    }

    // Byte offset of a multi-index from the buffer's data pointer.
    template <std::size_t N>
    std::int64_t offset(const fixed_vector<int, N>& index) const
    {
        std::int64_t result = 0;
        for (std::size_t k = 0; k < N; ++k) result += std::int64_t{index[k]} * strides_[k];
        return result;
    }

    // Row-major with no gaps (the strides of axes of extent 1 do not matter).
    bool is_c_contiguous() const
    {
        std::int64_t expected = itemsize();
        for (int k = ndim(); k-- > 0;) {
            if (extent(k) != 1 && stride(k) != expected) return false;
            expected *= extent(k);
        }
        return true;
    }

private:
    Py_buffer view_{};
    std::vector<std::int64_t> strides_;
};

// Element location of a Python index tuple: each item taken as by int(), then tested at full
// width against 0 and its extent, so nothing out of bounds is ever touched.
template <std::size_t N>
fixed_vector<int, N> checked_index(const py::tuple& index, const fixed_vector<int, N>& extents)
{
    if (index.size() != N)
        throw std::runtime_error("incorrect index type, expected tuple of length " +
                                 std::to_string(N) + " not " + std::to_string(index.size()) + "!");
    fixed_vector<int, N> result;
    for (std::size_t k = 0; k < N; ++k) {
        const py::int_ value(py::reinterpret_borrow<py::object>(index[k]));
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0 || i < 0 || i >= extents[k])
            throw std::out_of_range("index " + std::string(py::repr(value)) + " out of range for axis " +
                                    std::to_string(k) + " of extent " + std::to_string(extents[k]) + "!");
        result[k] = static_cast<int>(i);
    }
    return result;
}

// Whether the row-major element strides of the extents fit 32 bits, as the core's views hold
// them. Only an empty array can fail: (0, 2^16, 2^16, 1) has a first stride of 2^32.
template <std::size_t N>
bool row_major_strides_fit(const fixed_vector<int, N>& extents)
{
    std::int64_t stride = 1;
    for (std::size_t k = N; k-- > 0;) {
        if (stride >= array_size_limit) return false;
        stride *= extents[k]; // both factors below 2^31
    }
    return true;
}

// Zero-filled array of the extents; refusals as the core's, and for strides it cannot hold.
template <class T, std::size_t N>
ArrayND<T, N> zeroed_array(const fixed_vector<int, N>& extents)
{
    ArrayND<T, N> array(extents);
    if (!row_major_strides_fit(extents)) throw std::bad_array_new_length();
    return array;
}

// C-order byte strides of extents for an item size, at 64 bits: a row of 2^28 doubles has
// a byte stride of 2^31.
template <std::size_t N>
fixed_vector<std::int64_t, N> c_order_byte_strides(const fixed_vector<int, N>& extents,
                                                   std::int64_t itemsize)
{
    fixed_vector<std::int64_t, N> strides;
    std::int64_t stride = itemsize;
    for (std::size_t k = N; k-- > 0;) {
        strides[k] = stride;
        stride *= extents[k];
    }
    return strides;
}

// Fields and members shared by every Array and View wrapper. T is const for the Views.
template <class Container, class T, std::size_t N>
class _arraysBase {
public:
    using value_type = std::remove_const_t<T>;
    static constexpr std::int64_t itemsize = sizeof(T);

    _arraysBase() = default;
    explicit _arraysBase(Container container) : container_(std::move(container)) { sync_buffer_shape(); }

    value_type get(const py::tuple& index) const
    {
        return container_.data()[container_.linear_offset(checked_index(index, buffer_shape_))];
    }

    void set(const value_type& value, const py::tuple& index)
        requires(!std::is_const_v<T>)
    {
        container_.data()[container_.linear_offset(checked_index(index, buffer_shape_))] = value;
    }

    std::vector<int> shape() const { return {buffer_shape_.begin(), buffer_shape_.end()}; }

    py::buffer_info get_buffer_info() const
    {
        return py::buffer_info(const_cast<value_type*>(container_.data()), itemsize,
                               buffer_element<value_type>::format, static_cast<py::ssize_t>(N),
                               std::vector<py::ssize_t>(buffer_shape_.begin(), buffer_shape_.end()),
                               std::vector<py::ssize_t>(buffer_strides_.begin(), buffer_strides_.end()),
                               std::is_const_v<T>);
    }

    Container container_;
    fixed_vector<int, N> buffer_shape_{};
    fixed_vector<std::int64_t, N> buffer_strides_{};

protected:
    void sync_buffer_shape()
    {
        buffer_shape_ = container_.shape();
        const auto element_strides = container_.strides();
        for (std::size_t k = 0; k < N; ++k) buffer_strides_[k] = std::int64_t{element_strides[k]} * itemsize;
    }

    // Numeric import: format, item size and rank tested, then copied in index order along the
    // buffer's strides (negative and zero strides included).
    void load_numeric(const py::buffer& source)
    {
        BufferRequest buffer(source);
        if constexpr (std::is_same_v<value_type, std::complex<double>>) {
            if (buffer.format() != "Zd") throw_dtype_mismatch(buffer);
            if (buffer.itemsize() != itemsize)
                throw std::runtime_error("array dtype size mismatch, " + std::to_string(buffer.itemsize()) +
                                         " != 16!");
        } else {
            if (buffer.format() != buffer_element<value_type>::format || buffer.itemsize() != itemsize)
                throw_dtype_mismatch(buffer);
        }
        if (buffer.ndim() != static_cast<int>(N))
            throw std::runtime_error("expected a " + std::to_string(N) + " dimensional array, not " +
                                     std::to_string(buffer.ndim()) + "!");
        const std::int64_t count = buffer.check_extents_and_strides();

        fixed_vector<int, N> extents;
        for (std::size_t k = 0; k < N; ++k) extents[k] = static_cast<int>(buffer.extent(static_cast<int>(k)));
        if (!row_major_strides_fit(extents))
            throw std::overflow_error("buffer extents give an empty array whose row strides exceed 2^31 - 1!");
        Container copy(extents);
        value_type* out = copy.data();
        if constexpr (std::is_same_v<value_type, bool>) {
            // Any nonzero byte is true: a bool holding another value would be undefined.
            iterate_nd(extents, [&](const fixed_vector<int, N>& i) {
                unsigned char byte;
                std::memcpy(&byte, buffer.data() + buffer.offset(i), 1);
                *out++ = byte != 0;
            });
        } else if (count > 0 && buffer.is_c_contiguous()) {
            std::memcpy(out, buffer.data(), static_cast<std::size_t>(count * itemsize));
        } else {
            // memcpy: strided items need not be aligned.
            iterate_nd(extents, [&](const fixed_vector<int, N>& i) {
                std::memcpy(out++, buffer.data() + buffer.offset(i), sizeof(value_type));
            });
        }
        container_ = std::move(copy);
        buffer_shape_ = extents;
        buffer_strides_ = c_order_byte_strides(extents, itemsize);
    }

private:
    [[noreturn]] static void throw_dtype_mismatch(const BufferRequest& buffer)
    {
        throw std::runtime_error("array dtype mismatch, cannot construct array with format " +
                                 std::string(buffer.format()) + "!");
    }
};

template <class T, std::size_t N>
class npView : public _arraysBase<ViewND<const T, N, MemorySpace::Host>, const T, N> {
public:
    explicit npView(ViewND<const T, N, MemorySpace::Host> view)
        : _arraysBase<ViewND<const T, N, MemorySpace::Host>, const T, N>(view)
    {
    }
};

template <class T, std::size_t N>
class npComplexView
    : public _arraysBase<ViewND<const std::complex<T>, N, MemorySpace::Host>, const std::complex<T>, N> {
public:
    explicit npComplexView(ViewND<const std::complex<T>, N, MemorySpace::Host> view)
        : _arraysBase<ViewND<const std::complex<T>, N, MemorySpace::Host>, const std::complex<T>, N>(view)
    {
    }
};

class aberrationView1D
    : public _arraysBase<ViewND<const compute::zernike_coefficients::Aberration, 1, MemorySpace::Host>,
                         const compute::zernike_coefficients::Aberration, 1> {
public:
    explicit aberrationView1D(ViewND<const compute::zernike_coefficients::Aberration, 1, MemorySpace::Host> view)
        : _arraysBase(view)
    {
    }
};

template <class T, std::size_t N>
class npArray : public _arraysBase<ArrayND<T, N>, T, N> {
public:
    using view_type = npView<T, N>;

    template <class... Extents>
        requires(sizeof...(Extents) == N && (std::is_same_v<Extents, int> && ...))
    explicit npArray(Extents... extents)
        : _arraysBase<ArrayND<T, N>, T, N>(zeroed_array<T, N>(fixed_vector<int, N>{extents...}))
    {
    }

    explicit npArray(const py::buffer& source) { load_from_buffer(source); }

    void load_from_buffer(const py::buffer& source) { this->load_numeric(source); }

    std::unique_ptr<view_type> view() const { return std::make_unique<view_type>(this->container_.view()); }
};

template <class T, std::size_t N>
class npComplexArray : public _arraysBase<ArrayND<std::complex<T>, N>, std::complex<T>, N> {
public:
    using view_type = npComplexView<T, N>;

    template <class... Extents>
        requires(sizeof...(Extents) == N && (std::is_same_v<Extents, int> && ...))
    explicit npComplexArray(Extents... extents)
        : _arraysBase<ArrayND<std::complex<T>, N>, std::complex<T>, N>(
              zeroed_array<std::complex<T>, N>(fixed_vector<int, N>{extents...}))
    {
    }

    explicit npComplexArray(const py::buffer& source) { load_from_buffer(source); }

    void load_from_buffer(const py::buffer& source) { this->load_numeric(source); }

    std::unique_ptr<view_type> view() const { return std::make_unique<view_type>(this->container_.view()); }
};

class aberrationArray1D : public _arraysBase<ArrayND<compute::zernike_coefficients::Aberration, 1>,
                                             compute::zernike_coefficients::Aberration, 1> {
public:
    using view_type = aberrationView1D;

    explicit aberrationArray1D(int extent)
        : _arraysBase(ArrayND<compute::zernike_coefficients::Aberration, 1>(fixed_vector<int, 1>{extent}))
    {
    }

    explicit aberrationArray1D(const py::buffer& source) { load_from_buffer(source); }

    // Structured records, Python objects or an N x 3 float64 table.
    void load_from_buffer(const py::buffer& source);

    std::unique_ptr<view_type> view() const { return std::make_unique<view_type>(container_.view()); }
};

// Creates the wrapper from the buffer and hands it to the Python instance under construction;
// when the import throws, the instance stays uninitialised.
template <class Wrapper>
void new_array_from_buffer(py::detail::value_and_holder& v_h, const py::buffer& source)
{
    auto wrapper = std::make_unique<Wrapper>(source);
    py::detail::initimpl::construct<py::classh<Wrapper>>(v_h, std::move(wrapper), false);
}

// The __init__ overload from a buffer of every Array class.
template <class Wrapper>
void dispatch_init_buffer(py::detail::value_and_holder& v_h, py::buffer source)
{
    new_array_from_buffer<Wrapper>(v_h, source);
}

