// Reservations that report an allocation failure instead of throwing.
//
// File decoders size their buffers from counts a file declares; a count the
// machine cannot hold must become a CorruptFile error, not an exception.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>

namespace lumora {

// Calls container.reserve(count); false when the allocation is refused or
// the count exceeds what the container can hold.
template <typename Container>
bool try_reserve(Container& container, size_t count) {
  try {
    container.reserve(count);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace lumora
