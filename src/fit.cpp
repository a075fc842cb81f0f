#include "step.h"

#include <cmath>
#include <stdexcept>

namespace tarvex {

// The columns of X that the pivots of `lu` kept, in pivot order: those whose
// |U_ii| exceeds threshold * maxPivot, as FullPivLU::rank() counts them. At rank 0,
// a single zero column.
void columnBasis(const Eigen::FullPivLU<Eigen::MatrixXd>& lu,
                 const Eigen::MatrixXd& X, Eigen::MatrixXd& basis) {
  const Eigen::Index rank = lu.rank();
  if (rank == 0) {
    basis.setZero(X.rows(), 1);
    return;
  }
  basis.resize(X.rows(), rank);
  const double least = std::abs(lu.maxPivot()) * lu.threshold();
  const auto& columns = lu.permutationQ().indices();
  Eigen::Index j = 0;
  for (Eigen::Index i = 0; i < lu.nonzeroPivots(); ++i) {
    if (std::abs(lu.matrixLU()(i, i)) > least) basis.col(j++) = X.col(columns(i));
  }
}

// `design` followed by block `k` of `candidates`.
Eigen::MatrixXd appendBlock(const Eigen::MatrixXd& design,
                            const Eigen::MatrixXd& candidates, int k, int blockWidth,
                            int nObs) {
  Eigen::MatrixXd out(nObs, design.cols() + blockWidth);
  out.leftCols(design.cols()) = design;
  out.rightCols(blockWidth) =
      candidates.middleCols(static_cast<Eigen::Index>(k) * blockWidth, blockWidth);
  return out;
}

// Least-squares fit of Y on the columns of X that are linearly independent at
// `tolerance` (relative to the largest pivot of a full-pivoting LU).
ModelFit fitModel(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                  double tolerance, FitWorkspace& ws) {
  ModelFit fit;
  // Eigen's LU reads past the end of an empty matrix; an empty design has rank 0.
  if (X.size() > 0) {
    ws.lu.setThreshold(tolerance);
    ws.lu.compute(X);
    fit.rank = static_cast<int>(ws.lu.rank());
  }
  if (fit.rank == 0 || Y.cols() == 0) {
    // No regressor survives: the model without regressors, residual = Y. Solving on
    // the zero column of the basis would divide by zero, and Eigen's solve reads
    // through a null pointer when there is no response column.
    fit.residualSscp = Y.transpose() * Y;
  } else {
    columnBasis(ws.lu, X, ws.basis);
    ws.qr.compute(ws.basis);
    ws.coefficients = ws.qr.solve(Y);
    ws.residual.noalias() = Y - ws.basis * ws.coefficients;
    fit.residualSscp = ws.residual.transpose() * ws.residual;
  }
  fit.sse = fit.residualSscp.rows() == 0
                ? 1.0
                : fit.residualSscp.partialPivLu().determinant();
  return fit;
}

Eigen::MatrixXd removeColumn(const Eigen::MatrixXd& m, unsigned int col, int k) {
  if (k < 0 || k > m.cols()) {
    throw std::invalid_argument("`k` must lie between 0 and the number of columns.");
  }
  Eigen::MatrixXd out;
  removeColumnInto(out, m, col, k);
  return out;
}

}  // namespace tarvex
