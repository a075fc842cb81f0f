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

// The package's own LU and QR kernels (kernels.cpp) are written on the internal
// packet and matrix-vector kernel types of Eigen 3.4.0, whose arithmetic they repeat
// to the last bit. With any other Eigen, or when TARVEX_PUBLIC_DECOMPOSITIONS is
// defined, the fits use Eigen's public FullPivLU and ColPivHouseholderQR instead:
// the same pivots and factors, computed by Eigen itself.
#if !defined(TARVEX_PUBLIC_DECOMPOSITIONS) && \
    !(EIGEN_VERSION_AT_LEAST(3, 4, 0) && !EIGEN_VERSION_AT_LEAST(3, 4, 1))
#define TARVEX_PUBLIC_DECOMPOSITIONS
#endif

#endif
