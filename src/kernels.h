// The numerical kernels of a fit: a full-pivoting LU for the rank and a
// column-pivoting Householder QR for the least squares. Plain C++ on Eigen; the only
// code that touches Eigen's internals (in kernels.cpp).
#ifndef TARVEX_KERNELS_H
#define TARVEX_KERNELS_H

#include <cmath>
#include <vector>

#include "eigen.h"

namespace tarvex {

// What the rank test and the column basis read of a full-pivoting LU of X.
struct PivotedLU {
  Eigen::MatrixXd lu;                  // X, eliminated in place; U_ii on the diagonal
  std::vector<Eigen::Index> columns;   // column of X brought to each position
  Eigen::Index nonzeroPivots = 0;      // elimination stopped at a zero block
  double maxPivot = 0;                 // largest pivot magnitude met
  double threshold = 0;                // pivots must exceed threshold * maxPivot
};

// A column-pivoting Householder QR of X, with the column norms it keeps on the way.
struct PivotedQR {
  Eigen::MatrixXd qr;                  // R on and above the diagonal, reflectors below
  Eigen::VectorXd hCoeffs;             // the reflectors' scaling factors
  std::vector<Eigen::Index> columns;   // column of X brought to each position
  Eigen::Index nonzeroPivots = 0;      // pivots above the rank-revealing threshold
  Eigen::VectorXd normsUpdated;        // column norms, downdated after each reflector
  Eigen::VectorXd normsDirect;         // the last directly computed column norms
  Eigen::VectorXd scaled;              // tau times the reflector being applied
};

// Full-pivoting LU of X with relative pivot threshold `tolerance`, with the pivots,
// order and U of Eigen's FullPivLU.
void pivotedLU(const Eigen::MatrixXd& X, double tolerance, PivotedLU& f);

// Column-pivoting Householder QR of X, with the pivots, reflectors and R of Eigen's
// ColPivHouseholderQR.
void pivotedQR(const Eigen::MatrixXd& X, PivotedQR& f);

// The numerical rank: pivots above threshold * maxPivot.
inline int pivotedRank(const PivotedLU& f) {
  const double least = std::abs(f.maxPivot) * f.threshold;
  int rank = 0;
  for (Eigen::Index i = 0; i < f.nonzeroPivots; ++i) {
    rank += std::abs(f.lu(i, i)) > least;
  }
  return rank;
}

}  // namespace tarvex

#endif
