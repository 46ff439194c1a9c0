// A result dropped on purpose. Each call says beside it why nothing is to be done with the result
// (a clean-up whose failure leaves nothing worse than before, advice the system may ignore, a step
// that cannot fail for the input it is given), and the name can be searched for, where a cast to
// void cannot.
#pragma once

namespace tarnwick {

template <class... T>
constexpr void ignore_result(T&&...) noexcept {}

}  // namespace tarnwick
