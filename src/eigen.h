// The one place that includes Eigen, so that every file sees the same settings.
#ifndef TARVEX_EIGEN_H
#define TARVEX_EIGEN_H

// Checking builds (-DTARVEX_CHECKED_EIGEN) turn Eigen's size and index checks,
// which -DNDEBUG compiles out of R builds, into exceptions that reach R as errors.
// Defined before Eigen is first included, which this header makes sure of.
#ifdef TARVEX_CHECKED_EIGEN
#ifdef EIGEN_WORLD_VERSION
#error "Eigen was included before eigen.h: its checks would not throw"
#endif
#include <stdexcept>
#define eigen_assert(x)                                                    \
  do {                                                                     \
    if (!(x)) throw std::logic_error("Eigen check failed: " #x);           \
  } while (false)
#endif

#include <Eigen/Dense>

#endif
