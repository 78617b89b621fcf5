/*
 * Element-wise +, -, * and / build BinaryOperator trees whose leaves are const views or
 * ScalarOperator values. Each node answers shape() and evaluate(index), and it computes one
 * element per call by evaluating its operands at the same index. Shapes are checked when a node is
 * built, so a mismatched pair fails at the operator and not during evaluation. operator+= walks
 * the target's shape with iterate_nd and adds each evaluated element through the target's offset
 * pointer.
 */
#pragma once
// Lazy element-wise arithmetic: nodes hold views and scalars and compute nothing until a
// writing operation or a reduction walks them.

#include <cstddef>
#include <functional>
#include <type_traits>

#include "array/container.h"

// How a node holds an operand: arrays and views as a const view, other nodes by value.
template <class E>
struct ExpressionNested {
    using type = E;
};
// An ArrayND operand is stored as a ViewND of const elements built from its view(), not as the
// array object itself.
template <class T, std::size_t N>
struct ExpressionNested<ArrayND<T, N>> {
    using type = ViewND<const T, N, MemorySpace::Host>;
};
// A view of mutable elements becomes a view of const ones, so a node has no write access to its
// operands.
template <class T, std::size_t N, MemorySpace M>
struct ExpressionNested<ViewND<T, N, M>> {
    using type = ViewND<const T, N, M>;
};

template <class E>
typename ExpressionNested<E>::type nested_operand(const E& e)
{
    // Nodes and scalar operators nest as themselves and are returned as they are. Array and view
    // operands go through view() into the const view type.
    if constexpr (std::is_same_v<typename ExpressionNested<E>::type, E>) return e;
    else return typename ExpressionNested<E>::type(e.view());
}

// A scalar seen as an expression of a given shape.
template <class T, std::size_t N, MemorySpace M>
class ScalarOperator : public ExpressionOps<ScalarOperator<T, N, M>, T, N, M> {
public:
    // The shape is kept so that a BinaryOperator pairing this with an expression finds equal
    // shapes; evaluate ignores the index.
    ScalarOperator(const T& value, const fixed_vector<int, N>& dims) : value(value), shape_(dims) {}

    const fixed_vector<int, N>& shape() const { return shape_; }
    const T& evaluate(const fixed_vector<int, N>&) const { return value; }

    T value;

private:
    fixed_vector<int, N> shape_;
};

template <class Op, class L, class R>
class BinaryOperator : public ExpressionOps<BinaryOperator<Op, L, R>, std::remove_const_t<typename L::value_type>,
                                            L::rank, L::memory_space> {
public:
    BinaryOperator(const L& left, const R& right) : lhs(left), rhs(right)
    {
        // Checked once per node, at construction; make_scalar_binary gives the ScalarOperator the
        // other operand's shape.
        KORVANE_CHECK(lhs.shape() == rhs.shape());
    }

    fixed_vector<int, L::rank> shape() const { return lhs.shape(); }
    // The result type is whatever Op yields for the two element types. For example, the
    // transparent std::plus<void> on int and double gives double, while value_type stays the left
    // operand's.
    auto evaluate(const fixed_vector<int, L::rank>& index) const
    {
        return op(lhs.evaluate(index), rhs.evaluate(index));
    }

    Op op;
    L lhs;
    R rhs;
};

// Rank and memory space must agree at compile time; shapes are compared at run time in the
// constructor.
template <class L, class R>
concept ExpressionPair = IsExpression<L> && IsExpression<R> && L::rank == R::rank && L::memory_space == R::memory_space;

// The scalar must convert to the left operand's value type, and these overloads take it as the
// right operand, as in a * 2.
template <class L, class S>
concept ExpressionAndScalar = IsExpression<L> && !IsExpression<S> &&
                              std::is_convertible_v<S, std::remove_const_t<typename L::value_type>>;

template <class Op, class L, class R>
auto make_binary(const L& l, const R& r)
{
    using LN = typename ExpressionNested<L>::type;
    using RN = typename ExpressionNested<R>::type;
    return BinaryOperator<Op, LN, RN>(nested_operand(l), nested_operand(r));
}

template <class Op, class L, class S>
auto make_scalar_binary(const L& l, const S& s)
{
    using T = std::remove_const_t<typename L::value_type>;
    using LN = typename ExpressionNested<L>::type;
    using SN = ScalarOperator<T, L::rank, L::memory_space>;
    // The scalar is converted once to the element type: a double view times 2 stores 2.0 in the
    // ScalarOperator.
    return BinaryOperator<Op, LN, SN>(nested_operand(l), SN(static_cast<T>(s), l.shape()));
}

#define KORVANE_ELEMENTWISE_OPERATOR(symbol, Op)                                                 \
    template <class L, class R>                                                                  \
        requires ExpressionPair<L, R>                                                            \
    auto operator symbol(const L& l, const R& r)                                                 \
    {                                                                                            \
        return make_binary<Op>(l, r);                                                            \
    }                                                                                            \
    template <class L, class S>                                                                  \
        requires ExpressionAndScalar<L, S>                                                       \
    auto operator symbol(const L& l, const S& s)                                                 \
    {                                                                                            \
        return make_scalar_binary<Op>(l, s);                                                     \
    }

KORVANE_ELEMENTWISE_OPERATOR(+, std::plus<void>)
KORVANE_ELEMENTWISE_OPERATOR(-, std::minus<void>)
KORVANE_ELEMENTWISE_OPERATOR(*, std::multiplies<void>)
KORVANE_ELEMENTWISE_OPERATOR(/, std::divides<void>)

#undef KORVANE_ELEMENTWISE_OPERATOR

// The one compound assignment: target element += expression element, in row-major order.
template <class Target, class E>
    requires(IsExpression<std::remove_cvref_t<Target>> && IsExpression<E>)
void operator+=(Target&& lhs, const E& rhs)
{
    // Taking Target&& lets an rvalue view be the target; it needs offset() as well as shape().
    KORVANE_CHECK(lhs.shape() == rhs.shape());
    // rhs is evaluated and added in place element by element in row-major order; nothing is
    // touched when an extent is 0.
    iterate_nd(lhs.shape(), [&](const auto& i) { *lhs.offset(i) += rhs.evaluate(i); });
}
