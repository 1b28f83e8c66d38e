// What `threads` means, for every method that takes it.
#pragma once

#include <Python.h>

#include <cstddef>

namespace lumora::py {

// Omitted (null) or None: every processor this process may use
// (usable_processors()). An int, or any __index__ object, of 1 or more: that
// many, capped at kMaxThreads (a cap no processor count can reach, so a
// typo cannot start billions of threads). 0 and negative values raise
// ValueError "threads must be a positive int or None"; anything else raises
// TypeError "threads must be an int or None, not '<type>'". Either error
// carries the note "while processing 'threads'".
bool to_thread_count(PyObject* object, size_t* out);

}  // namespace lumora::py
