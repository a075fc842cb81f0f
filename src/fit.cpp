#include "step.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace tarvex {

// The columns of X that the pivots of `lu` kept, in pivot order. At rank 0, a single
// zero column.
void columnBasis(const PivotedLU& lu, const Eigen::MatrixXd& X,
                 Eigen::MatrixXd& basis) {
  const int rank = pivotedRank(lu);
  if (rank == 0) {
    basis.setZero(X.rows(), 1);
    return;
  }
  basis.resize(X.rows(), rank);
  const double least = lu.maxPivot * lu.threshold;
  Eigen::Index j = 0;
  for (Eigen::Index i = 0; i < lu.nonzeroPivots; ++i) {
    if (std::abs(lu.lu(i, i)) > least) basis.col(j++) = X.col(lu.columns[i]);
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
    pivotedLU(X, tolerance, ws.lu);
    fit.rank = pivotedRank(ws.lu);
  }
  if (fit.rank == 0 || Y.cols() == 0) {
    // No regressor survives: the model without regressors, residual = Y. Solving on
    // the zero column of the basis would divide by zero, and Eigen's solve reads
    // through a null pointer when there is no response column.
    fit.residualSscp = Y.transpose() * Y;
  } else {
    columnBasis(ws.lu, X, ws.basis);
    pivotedQR(ws.basis, ws.qr);
    // ColPivHouseholderQR::solve, step by step, into buffers of the workspace.
    const Eigen::Index k = ws.qr.nonzeroPivots;
    const std::vector<Eigen::Index>& permutation = ws.qr.columns;
    ws.coefficients.resize(ws.basis.cols(), Y.cols());
    if (k == 0) {
      ws.coefficients.setZero();
    } else {
      ws.rotated = Y;
      Eigen::HouseholderSequence<Eigen::MatrixXd, Eigen::VectorXd> q(ws.qr.qr,
                                                                   ws.qr.hCoeffs);
      ws.rotated.applyOnTheLeft(q.setLength(k).adjoint());
      ws.qr.qr.topLeftCorner(k, k)
          .template triangularView<Eigen::Upper>()
          .solveInPlace(ws.rotated.topRows(k));
      for (Eigen::Index i = 0; i < k; ++i) {
        ws.coefficients.row(permutation[i]) = ws.rotated.row(i);
      }
      for (Eigen::Index i = k; i < ws.basis.cols(); ++i) {
        ws.coefficients.row(permutation[i]).setZero();
      }
    }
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
