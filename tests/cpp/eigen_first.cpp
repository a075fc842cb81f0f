// Includes Eigen before eigen.h, which a checked build must refuse: Eigen's
// asserts would then be its own, compiled out by -DNDEBUG, not exceptions.
#include <Eigen/Core>

#include "eigen.h"
