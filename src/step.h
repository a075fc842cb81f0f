// The fit primitives (fit.cpp) and the selection step built on them (step.cpp):
// plain C++ on Eigen, free of R. The one header of both, as the entry and the
// statistics include it.
#ifndef TARVEX_STEP_H
#define TARVEX_STEP_H

#include <string>

#include "eigen.h"

namespace tarvex {

// ---- Fit primitives (fit.cpp) ----

// One fitted model, condensed to what the scoring needs.
struct ModelFit {
  int rank = 0;                    // numerical rank of the design
  Eigen::MatrixXd residualSscp;    // R'R, nY x nY
  double sse = 1;                  // det(R'R); 1 when there is no response column
};

// The decompositions and buffers that one fit after another reuses: compute() on
// Eigen's decompositions keeps their storage when the size is unchanged, so a step
// allocates its large matrices once instead of once per candidate. Reuse changes
// no result.
struct FitWorkspace {
  Eigen::FullPivLU<Eigen::MatrixXd> lu;           // rank and column basis
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr;  // least squares on the basis
  Eigen::MatrixXd basis;         // the columns of X that the LU kept
  Eigen::MatrixXd coefficients;  // B
  Eigen::MatrixXd residual;      // Y - basis B
};

// Least-squares fit of Y on the columns of X that are linearly independent at
// `tolerance` (relative to the largest pivot of a full-pivoting LU), into the
// buffers of `ws`.
ModelFit fitModel(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                  double tolerance, FitWorkspace& ws);

// The columns of X that the pivots of `lu` (computed on X, with its threshold set)
// kept, in pivot order; at rank 0, a single zero column.
void columnBasis(const Eigen::FullPivLU<Eigen::MatrixXd>& lu,
                 const Eigen::MatrixXd& X, Eigen::MatrixXd& basis);

// `design` followed by block `k` of `candidates`.
Eigen::MatrixXd appendBlock(const Eigen::MatrixXd& design,
                            const Eigen::MatrixXd& candidates, int k, int blockWidth,
                            int nObs);

// `m` without its `k` columns from `col` on; when the block would run past the last
// column, the last `k` columns go instead.
Eigen::MatrixXd removeColumn(const Eigen::MatrixXd& m, unsigned int col, int k);

// removeColumn into `out`, whose storage the step reuses from one candidate to the
// next; `k` is not checked. Inline, as it runs once per candidate.
inline void removeColumnInto(Eigen::MatrixXd& out, const Eigen::MatrixXd& m,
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

// ---- The selection step (step.cpp) ----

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

// Scores every change of `design` by one block of `blockWidth` columns (appended from
// `candidates`, or removed from `design` when `backward`) and returns the best one.
// Throws std::invalid_argument when the sizes are inconsistent.
StepResult stepOne(bool backward, int blockWidth, int nObs, double sigmaSq,
                   double tolerance, std::string mvTest, std::string criterion,
                   const Eigen::MatrixXd& responses,
                   const Eigen::MatrixXd& candidates,
                   const Eigen::MatrixXd& design, int nForced, double totalSS);

}  // namespace tarvex

#endif
