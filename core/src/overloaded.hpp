// One visitor made of several lambdas, for std::visit over the error and
// record variants: std::visit(overloaded{[](const A&) {...}, [](const B&) {...}}, v).
#pragma once

namespace tolvek {

template <class... Fs>
struct overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace tolvek
