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
// returns a single zero column.
inline Eigen::MatrixXd columnBasis(const Eigen::FullPivLU<Eigen::MatrixXd>& lu,
                                   const Eigen::MatrixXd& X) {
  return lu.image(X);
}

// Least-squares fit of Y on the columns of X that are linearly independent at
// `tolerance` (relative to the largest pivot of a full-pivoting LU).
inline ModelFit fitModel(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                         double tolerance) {
  ModelFit fit;
  // Eigen's LU reads past the end of an empty matrix; an empty design has rank 0.
  Eigen::FullPivLU<Eigen::MatrixXd> lu;
  if (X.size() > 0) {
    lu.compute(X);
    lu.setThreshold(tolerance);
    fit.rank = static_cast<int>(lu.rank());
  }
  if (fit.rank == 0 || Y.cols() == 0) {
    // No regressor survives: the model without regressors, residual = Y. Solving on
    // the zero column of the basis would divide by zero, and Eigen's solve reads
    // through a null pointer when there is no response column.
    fit.residualSscp = Y.transpose() * Y;
  } else {
    const Eigen::MatrixXd basis = columnBasis(lu, X);
    const Eigen::MatrixXd B = basis.colPivHouseholderQr().solve(Y);
    const Eigen::MatrixXd R = Y - basis * B;
    fit.residualSscp = R.transpose() * R;
  }
  fit.sse = fit.residualSscp.rows() == 0
                ? 1.0
                : fit.residualSscp.partialPivLu().determinant();
  return fit;
}

}  // namespace

#endif
