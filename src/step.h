// Fit primitives and the selection step: plain C++ on Eigen, free of R.
#ifndef TARVEX_STEP_H
#define TARVEX_STEP_H

#include <string>

// Checking builds (-DTARVEX_CHECKED_EIGEN) turn Eigen's size and index checks,
// which -DNDEBUG compiles out of R builds, into exceptions that reach R as errors.
#ifdef TARVEX_CHECKED_EIGEN
#include <stdexcept>
#define eigen_assert(x)                                                    \
  do {                                                                     \
    if (!(x)) throw std::logic_error("Eigen check failed: " #x);           \
  } while (false)
#endif

#include <Eigen/Dense>

// One fitted model, condensed to what the scoring needs.
struct ModelFit {
  int rank = 0;                    // numerical rank of the design
  Eigen::MatrixXd residualSscp;    // R'R, nY x nY
  double sse = 1;                  // det(R'R); 1 when there is no response column
};

// The outcome of one step. `seq` is the 1-based number of the taken candidate, or -1
// when none was taken; `sse` and `rank` describe that candidate and mean nothing when
// `seq` is -1.
struct StepResult {
  double pic;
  int seq;
  double sse;
  int rank0;
  int rank;
};

// `m` without its `k` columns from `col` on; when the block would run past the last
// column, the last `k` columns go instead.
Eigen::MatrixXd removeColumn(const Eigen::MatrixXd& m, unsigned int col, int k);

// Scores every change of `design` by one block of `blockWidth` columns (appended from
// `candidates`, or removed from `design` when `backward`) and returns the best one.
// Throws std::invalid_argument when the sizes are inconsistent.
StepResult stepOne(bool backward, int blockWidth, int nObs, double sigmaSq,
                   double tolerance, std::string mvTest, std::string criterion,
                   const Eigen::MatrixXd& responses,
                   const Eigen::MatrixXd& candidates,
                   const Eigen::MatrixXd& design, int nForced, double totalSS);

// Helpers of the step, kept out of the library's external names.
namespace {

// Buffers that one fit after another reuses: a step allocates its large matrices
// once instead of once per candidate. Reuse changes no result.
struct FitWorkspace {
  Eigen::FullPivLU<Eigen::MatrixXd> lu;
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr;
  Eigen::MatrixXd basis;         // the columns of X that the LU kept
  Eigen::MatrixXd rotated;       // Q'Y, solved in place for the coefficients
  Eigen::MatrixXd coefficients;  // B
  Eigen::MatrixXd residual;      // Y - basis B
};

// `m` without its `k` columns from `col` on (the last `k` when the block would run
// past the end), written into `out`.
inline void dropColumns(Eigen::MatrixXd& out, const Eigen::MatrixXd& m,
                        Eigen::Index col, Eigen::Index k) {
  const Eigen::Index numCols = m.cols() - k;
  out.resize(m.rows(), numCols);
  if (col < numCols) {
    out.leftCols(col) = m.leftCols(col);
    out.rightCols(numCols - col) = m.middleCols(col + k, numCols - col);
  } else {
    out = m.leftCols(numCols);
  }
}

// `design` followed by block `k` of `candidates`.
inline Eigen::MatrixXd appendBlock(const Eigen::MatrixXd& design,
                                   const Eigen::MatrixXd& candidates, int k,
                                   int blockWidth, int nObs) {
  Eigen::MatrixXd out(nObs, design.cols() + blockWidth);
  out.leftCols(design.cols()) = design;
  out.rightCols(blockWidth) =
      candidates.middleCols(static_cast<Eigen::Index>(k) * blockWidth, blockWidth);
  return out;
}

// The columns of X that the pivots of `lu` kept, in pivot order. At rank 0 Eigen
// gives a single zero column.
inline void columnBasis(const Eigen::FullPivLU<Eigen::MatrixXd>& lu,
                        const Eigen::MatrixXd& X, Eigen::MatrixXd& basis) {
  basis = lu.image(X);
}

// Least-squares fit of Y on the columns of X that are linearly independent at
// `tolerance` (relative to the largest pivot of a full-pivoting LU).
inline ModelFit fitModel(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                         double tolerance, FitWorkspace& ws) {
  ModelFit fit;
  // Eigen's LU reads past the end of an empty matrix; an empty design has rank 0.
  if (X.size() > 0) {
    ws.lu.compute(X);
    ws.lu.setThreshold(tolerance);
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
    // ColPivHouseholderQR::solve, step by step, into buffers of the workspace.
    const Eigen::Index k = ws.qr.nonzeroPivots();
    const auto& permutation = ws.qr.colsPermutation().indices();
    ws.coefficients.resize(ws.basis.cols(), Y.cols());
    if (k == 0) {
      ws.coefficients.setZero();
    } else {
      ws.rotated = Y;
      ws.rotated.applyOnTheLeft(ws.qr.householderQ().setLength(k).adjoint());
      ws.qr.matrixQR()
          .topLeftCorner(k, k)
          .template triangularView<Eigen::Upper>()
          .solveInPlace(ws.rotated.topRows(k));
      for (Eigen::Index i = 0; i < k; ++i) {
        ws.coefficients.row(permutation(i)) = ws.rotated.row(i);
      }
      for (Eigen::Index i = k; i < ws.basis.cols(); ++i) {
        ws.coefficients.row(permutation(i)).setZero();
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

inline ModelFit fitModel(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                         double tolerance) {
  FitWorkspace ws;
  return fitModel(X, Y, tolerance, ws);
}

}  // namespace

#endif
