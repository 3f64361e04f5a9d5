#pragma once
// Error codes of the image library.
//
// A failure inside the library is raised by throwing a PLErr value. Handlers on the way catch
// PLErr only; those that must clean up do so and throw the same code again, so that the code
// reaches the boundary (an API wrapper, an error cell of a parallel loop, the framework's status
// mapping) unchanged. Where an exception must not cross a boundary the code travels as an int.
#include <cstdint>

enum PLErr : int32_t {
  kPLErrNone = 0,
  kPLErrMemory = 1,         // allocator returned nothing; semaphore or thread not created
  kPLErr2 = 2,              // never raised; appears in the framework's status mapping
  kPLErr3 = 3,              // never raised
  kPLErr4 = 4,              // never raised
  kPLErrInvalid = 5,        // missing image, bad size/type/channels, index out of range
  kPLErrAborted = 6,        // the user aborted (a progress report raised it)
  kPLErrIncompatible = 7,   // inputs that cannot be processed together
  kPLErrNotInitialised = 8, // pipeline used before its set-up
  kPLErrGPUMemory = 9,      // OpenCL buffer/image or GL texture failure
  kPLErr10 = 10,            // never raised
  kPLErrNoDevice = 11,      // no compute device bound, or a kernel failure
  kPLErr12 = 12,            // never raised
};

// Throws code as a PLErr; a small helper so that call sites read as one statement.
[[noreturn]] inline void PLThrow(int32_t code) { throw static_cast<PLErr>(code); }
