#pragma once
// A visitor made of several lambdas, one per alternative of a variant.

namespace bridge {

/// `std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v)`.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace bridge
