// Internal faults: broken invariants that no valid input can produce.
//
// They are not engine errors. The engine throws InternalFault; only the
// Python binding catches it, turning it into its internal-fault exception.
#pragma once

#include <stdexcept>

namespace lumora {

class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] inline void internal_fault(const char* description) {
  throw InternalFault(description);
}

// Checks an invariant that must hold whatever the input.
inline void check_invariant(bool holds, const char* description) {
  if (!holds) [[unlikely]]
    internal_fault(description);
}

}  // namespace lumora
