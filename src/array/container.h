/*
 * Each container is a CRTP chain. Expression gives the cast to Derived, ExpressionOps the element
 * loops, StridedContainer offsets, indexing, slicing and views, and StridedContainerOps copy_from;
 * ArrayND or ViewND supply only data(), shape() and strides(). Offsets are sums of index times
 * stride at pointer width, so a sliced view with any strides needs no copy. Views borrow an
 * array's storage: a resize or move assignment of that array replaces or swaps its storage and
 * leaves earlier views tied to storage it no longer holds.
 */
#pragma once
// Owning arrays (ArrayND) and strided views (ViewND) of fixed rank, with slicing,
// the element loops and the writing operation copy_from.

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "array/check.h"
#include "array/fixed_vector.h"
#include "array/iterate.h"

// The single memory space; it is part of every view's type.
enum class MemorySpace { Host = 0 };

// Half-open interval [start, end) of one axis.
struct Range {
    // Indexing checks start <= end and end <= extent; the resulting view keeps end - start
    // elements of the axis.
    int32_t start;
    int32_t end;
};

// Selects a whole axis when indexing.
struct WholeAxis {};
// Pass All to keep an axis whole while later arguments index further axes.
inline constexpr WholeAxis All{};

template <class T, std::size_t N>
class ArrayND;
template <class T, std::size_t N, MemorySpace M = MemorySpace::Host>
class ViewND;

// Root of every expression: arrays, views and the lazy nodes of array/operators.h.
template <class Derived, class T, std::size_t N, MemorySpace M>
class Expression {
public:
    using value_type = T;
    static constexpr std::size_t rank = N;
    static constexpr MemorySpace memory_space = M;

    // Static cast to the most derived type, valid because each container names itself as Derived.
    Derived& derived() { return static_cast<Derived&>(*this); }
    const Derived& derived() const { return static_cast<const Derived&>(*this); }
};

// Holds only for types that derive from Expression with their own type, value type, rank and
// memory space, so a foreign type with matching members is refused.
template <class E>
concept IsExpression = requires {
    typename E::value_type;
    E::rank;
    E::memory_space;
} && std::is_base_of_v<Expression<E, typename E::value_type, E::rank, E::memory_space>, E>;

// Element loops over any expression, in row-major order.
template <class Derived, class T, std::size_t N, MemorySpace M>
class ExpressionOps : public Expression<Derived, T, N, M> {
public:
    using Expression<Derived, T, N, M>::derived;

    // f(element) for every element; containers hand out references.
    template <class F>
    void for_each(F&& f)
    {
        auto& self = derived();
        // Containers yield references through evaluate, so f may write the element.
        iterate_nd(self.shape(), [&](const fixed_vector<int, N>& i) { f(self.evaluate(i)); });
    }

    template <class F>
    void for_each(F&& f) const
    {
        const auto& self = derived();
        iterate_nd(self.shape(), [&](const fixed_vector<int, N>& i) { f(self.evaluate(i)); });
    }

    void fill(const std::remove_const_t<T>& value)
    {
        for_each([&](auto& element) { element = value; });
    }

    std::remove_const_t<T> sum(std::remove_const_t<T> init) const
    {
        // Left fold in row-major order starting from init; an empty container returns init.
        for_each([&](const auto& element) { init = init + element; });
        return init;
    }

    // Strictly greater replaces, so NaN elements never become the result.
    std::remove_const_t<T> maximum(std::remove_const_t<T> init) const
    {
        for_each([&](const auto& element) {
            // A NaN init compares false against every element and is returned unchanged.
            if (element > init) init = element;
        });
        return init;
    }
};

// Read access to strided storage. Derived provides data(), shape() and strides().
template <class Derived, class T, std::size_t N, MemorySpace M>
class StridedContainer : public ExpressionOps<Derived, T, N, M> {
public:
    using Expression<Derived, T, N, M>::derived;

    int size(int axis) const { return derived().shape()[axis]; }

    int size() const
    {
        // Product of the extents as int; any zero extent gives 0.
        int count = 1;
        for (int extent : derived().shape()) count *= extent;
        return count;
    }

    // Signed element offset of a multi-index; formed at pointer width so that negative
    // strides and large views need no care at the call site.
    std::ptrdiff_t linear_offset(const fixed_vector<int, N>& index) const
    {
        const auto strides = derived().strides();
        std::ptrdiff_t offset = 0;
        for (std::size_t k = 0; k < N; ++k)
            offset += static_cast<std::ptrdiff_t>(index[k]) * strides[k];
        return offset;
    }

    // Pointer to the element, const when the container or the element type is const.
    auto offset(const fixed_vector<int, N>& index) { return derived().data() + linear_offset(index); }
    auto offset(const fixed_vector<int, N>& index) const
    {
        return derived().data() + linear_offset(index);
    }

    // decltype(auto) keeps the reference, so for_each and copy_from write through it.
    decltype(auto) evaluate(const fixed_vector<int, N>& index) { return *offset(index); }
    decltype(auto) evaluate(const fixed_vector<int, N>& index) const { return *offset(index); }

    // A view of the whole container with the same strides; the array keeps ownership.
    auto view() { return make_view(derived().data(), derived().shape(), derived().strides()); }
    auto view() const { return make_view(derived().data(), derived().shape(), derived().strides()); }

    // One argument per leading axis: int, Range or All. N ints give the element (unchecked);
    // anything else gives a view of the remaining axes, each argument checked in order.
    template <class... Args>
    decltype(auto) operator()(Args... args)
    {
        return index_into(derived().data(), args...);
    }
    template <class... Args>
    decltype(auto) operator()(Args... args) const
    {
        return index_into(derived().data(), args...);
    }

    auto drop_axis(int axis, int index) { return drop_axis_of(derived().data(), axis, index); }
    auto drop_axis(int axis, int index) const { return drop_axis_of(derived().data(), axis, index); }

    auto diagonal() { return diagonal_of(derived().data()); }
    auto diagonal() const { return diagonal_of(derived().data()); }

    bool is_square() const
    {
        const auto dims = derived().shape();
        for (std::size_t k = 1; k < N; ++k)
            if (dims[k] != dims[0]) return false;
        return true;
    }

    // True when the strides equal the row-major strides of the shape, which end() needs for
    // pointer iteration.
    bool is_contiguous() const
    {
        return derived().strides() == row_major_strides(derived().shape());
    }

    auto begin() { return derived().data(); }
    auto begin() const { return derived().data(); }
    // Pointer iteration is valid only over contiguous storage, so end() checks; begin() does not.
    auto end()
    {
        KORVANE_CHECK(is_contiguous());
        return derived().data() + size();
    }
    auto end() const
    {
        KORVANE_CHECK(is_contiguous());
        return derived().data() + size();
    }

    // Built from the last axis backwards: dims (4, 5, 6) give strides (30, 6, 1).
    static fixed_vector<int, N> row_major_strides(const fixed_vector<int, N>& dims)
    {
        fixed_vector<int, N> strides;
        int stride = 1;
        for (std::size_t k = N; k-- > 0;) {
            strides[k] = stride;
            stride *= dims[k];
        }
        return strides;
    }

private:
    template <class P>
    static auto make_view(P data, const fixed_vector<int, N>& dims, const fixed_vector<int, N>& strides)
    {
        return ViewND<std::remove_pointer_t<P>, N, M>(data, dims, strides);
    }

    template <class P, class... Args>
    decltype(auto) index_into(P data, Args... args) const
    {
        constexpr std::size_t num_args = sizeof...(Args);
        static_assert(num_args >= 1 && num_args <= N, "one index per leading axis");
        // Counts integral arguments, so char or bool arguments also index as ints.
        constexpr std::size_t num_ints = (std::size_t{std::is_integral_v<Args>} + ...);
        // All N indices given: the element by reference, without bounds checks. Example: A(2, 3)
        // on a 4x5 array reads offset 2*5 + 3*1 = 13.
        if constexpr (num_ints == N) {
            std::ptrdiff_t offset = 0;
            std::size_t axis = 0;
            const auto strides = derived().strides();
            ((offset += static_cast<std::ptrdiff_t>(args) * strides[axis++]), ...);
            return *(data + offset);
        } else {
            constexpr std::size_t R = N - num_ints;
            const fixed_vector<int, N> dims = derived().shape();
            const fixed_vector<int, N> strides = derived().strides();
            fixed_vector<int, R> new_dims;
            fixed_vector<int, R> new_strides;
            const int* old_dims = dims.begin();
            std::size_t in_axis = 0;
            std::size_t out_axis = 0;
            // Each argument consumes one leading axis. An int moves the pointer and drops the
            // axis, a Range moves it to start and keeps end - start elements, and All keeps the
            // axis. Example: on shape (4, 5, 6), A(1, Range{2, 4}) moves by 30 + 12 = 42 and gives
            // shape (2, 6) with strides (6, 1).
            auto apply = [&](auto arg) {
                using A = decltype(arg);
                if constexpr (std::is_integral_v<A>) {
                    const int index = static_cast<int>(arg);
                    KORVANE_CHECK_IN(index < *old_dims, "call");
                    data += static_cast<std::ptrdiff_t>(index) * strides[in_axis];
                } else if constexpr (std::is_same_v<A, Range>) {
                    const Range r = arg;
                    KORVANE_CHECK_IN(r.start <= r.end && r.end <= *old_dims, "call");
                    data += static_cast<std::ptrdiff_t>(r.start) * strides[in_axis];
                    new_dims[out_axis] = r.end - r.start;
                    new_strides[out_axis++] = strides[in_axis];
                } else {
                    static_assert(std::is_same_v<A, WholeAxis>, "index with int, Range or All");
                    new_dims[out_axis] = *old_dims;
                    new_strides[out_axis++] = strides[in_axis];
                }
                ++in_axis;
                ++old_dims;
            };
            (apply(args), ...);
            // Axes with no argument are kept whole.
            for (; in_axis < N; ++in_axis) {
                new_dims[out_axis] = dims[in_axis];
                new_strides[out_axis++] = strides[in_axis];
            }
            return ViewND<std::remove_pointer_t<P>, R, M>(data, new_dims, new_strides);
        }
    }

    // Fixes one axis, wherever it lies, at index and removes it: drop_axis(1, 2) on a 3x4 array
    // gives column 2, with extent 3 and stride 4, starting 2 elements in.
    template <class P>
    auto drop_axis_of(P data, int axis, int index) const
    {
        static_assert(N >= 2, "drop_axis needs a rank of at least 2");
        using std::cmp_less;
        KORVANE_CHECK_IN(cmp_less(axis, N) && index < derived().size(axis), "drop_axis");
        const auto dims = derived().shape();
        const auto strides = derived().strides();
        fixed_vector<int, N - 1> new_dims;
        fixed_vector<int, N - 1> new_strides;
        std::size_t out = 0;
        for (std::size_t k = 0; k < N; ++k) {
            if (static_cast<int>(k) == axis) continue;
            new_dims[out] = dims[k];
            new_strides[out++] = strides[k];
        }
        return ViewND<std::remove_pointer_t<P>, N - 1, M>(
            data + static_cast<std::ptrdiff_t>(index) * strides[axis], new_dims, new_strides);
    }

    template <class P>
    auto diagonal_of(P data) const
    {
        // Steps one row and one column at once: a contiguous 3x3 matrix gets stride 3 + 1 = 4 and
        // reads elements 0, 4 and 8.
        static_assert(N == 2, "diagonal of a two-dimensional container");
        KORVANE_CHECK_IN(derived().is_square(), "diagonal");
        const auto strides = derived().strides();
        return ViewND<std::remove_pointer_t<P>, 1, M>(data, fixed_vector<int, 1>{derived().size(0)},
                                                      fixed_vector<int, 1>{strides[0] + strides[1]});
    }
};

// The writing operation of containers.
template <class Derived, class T, std::size_t N, MemorySpace M>
class StridedContainerOps : public StridedContainer<Derived, T, N, M> {
public:
    using Expression<Derived, T, N, M>::derived;

    // Element by element in row-major order, so a target may also be an operand.
    template <class E>
    void copy_from(const E& rhs)
    {
        static_assert(E::rank == N, "copy_from needs an expression of the same rank");
        auto& lhs = derived();
        // Shapes must match exactly; there is no broadcasting.
        KORVANE_CHECK(lhs.shape() == rhs.shape());
        // Each element is converted with static_cast to the target's element type.
        iterate_nd(lhs.shape(), [&](const fixed_vector<int, N>& i) {
            *lhs.offset(i) = static_cast<std::remove_const_t<T>>(rhs.evaluate(i));
        });
    }
};

// Owning, contiguous, row-major array with zeroed storage.
template <class T, std::size_t N>
class ArrayND : public StridedContainerOps<ArrayND<T, N>, T, N, MemorySpace::Host> {
public:
    // Empty: null storage and zero extents.
    ArrayND() = default;

    template <class... Extents>
        requires(sizeof...(Extents) == N && (std::is_integral_v<Extents> && ...))
    explicit ArrayND(Extents... extents)
    {
        resize(fixed_vector<int, N>{static_cast<int>(extents)...});
    }

    explicit ArrayND(const fixed_vector<int, N>& dims) { resize(dims); }

    // A deep copy into fresh storage.
    ArrayND(const ArrayND& other)
    {
        resize(other.shape());
        this->copy_from(other);
    }

    template <class E>
        requires(IsExpression<E> && !std::is_same_v<E, ArrayND> && E::rank == N)
    explicit ArrayND(const E& expression)
    {
        resize(expression.shape());
        this->copy_from(expression);
    }

    // Takes the storage; the source's pointer is nulled so its destructor frees nothing.
    ArrayND(ArrayND&& other) noexcept : data_(other.data_), shape_(other.shape_)
    {
        other.data_ = nullptr;
    }

    // Exchanges storage and shape; the source releases the target's old storage.
    ArrayND& operator=(ArrayND&& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(shape_, other.shape_);
        return *this;
    }

    // Copy assignment is not provided; move-assign an array or use copy_from on equal shapes.
    ArrayND& operator=(const ArrayND&) = delete;

    ~ArrayND() { delete[] data_; }

    // Zeroed storage of a new shape; nothing happens when the shape is unchanged. A negative
    // extent or 2^31 or more elements throws before anything changes.
    void resize(const fixed_vector<int, N>& dims)
    {
        // The same shape keeps the existing elements rather than zeroing them, so resize cannot be
        // used to clear.
        if (dims == shape_) return;
        constexpr std::int64_t limit = std::int64_t{1} << 31;
        std::int64_t count = 1;
        bool has_zero = false;
        // Multiplication stops once the count reaches 2^31, so the product cannot overflow, and a
        // zero extent anywhere makes the count 0. Example: (65536, 32768) reaches 2^31 and throws.
        for (int extent : dims) {
            if (extent < 0) throw std::bad_array_new_length();
            if (extent == 0) has_zero = true;
            else if (count < limit) count *= extent;
        }
        if (has_zero) count = 0;
        else if (count >= limit) throw std::bad_array_new_length();
        // Allocated before the old storage is freed, so a failed allocation leaves the array
        // unchanged; value-initialisation zeroes the elements. Views of the old storage are left
        // dangling.
        T* storage = new T[static_cast<std::size_t>(count)]();
        delete[] data_;
        data_ = storage;
        shape_ = dims;
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    const fixed_vector<int, N>& shape() const { return shape_; }
    // Computed from the shape on every call.
    fixed_vector<int, N> strides() const { return this->row_major_strides(shape_); }

private:
    T* data_ = nullptr;
    fixed_vector<int, N> shape_{};
};

// Non-owning strided view: a plain value of data pointer, extents and element strides.
template <class T, std::size_t N, MemorySpace M>
class ViewND : public StridedContainerOps<ViewND<T, N, M>, T, N, M> {
public:
    ViewND() = default;
    // Takes the pointer, extents and strides as given, without checks.
    ViewND(T* data, const fixed_vector<int, N>& dims, const fixed_vector<int, N>& strides)
        : data_(data), shape_(dims), strides_(strides)
    {
    }

    // Lets a writable view pass where a read-only one is expected.
    operator ViewND<const T, N, M>() const
        requires(!std::is_const_v<T>)
    {
        return ViewND<const T, N, M>(data_, shape_, strides_);
    }

    // The pointer is const only through T, so a const view of mutable elements still writes them.
    T* data() const { return data_; }
    const fixed_vector<int, N>& shape() const { return shape_; }
    const fixed_vector<int, N>& strides() const { return strides_; }

private:
    T* data_ = nullptr;
    fixed_vector<int, N> shape_{};
    fixed_vector<int, N> strides_{};
};
