#include "step.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "stats.h"

namespace tarvex {

using Eigen::Index;
using Eigen::MatrixXd;

namespace {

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

std::string rowsText(Index rows) {
  return std::to_string(rows) + (rows == 1 ? " row" : " rows");
}

// Every matrix the step reads has the same row count m, at most `nObs`: m = `nObs`
// for the rows of the data, m < `nObs` for a reduced form of them (rows whose cross
// products equal the data's, such as the triangular factor of a QR).
void checkRows(const char* name, const MatrixXd& m, Index rows, int nObs) {
  if (m.rows() == rows) return;
  if (m.rows() > nObs || rows == nObs) {
    throw std::invalid_argument(std::string("`") + name + "` has " +
                                rowsText(m.rows()) + ", but `nObs` is " +
                                std::to_string(nObs) + ".");
  }
  throw std::invalid_argument(std::string("`") + name + "` has " +
                              rowsText(m.rows()) + ", but `responses` has " +
                              std::to_string(rows) + ".");
}

void checkAtLeast(const char* name, int value, int least) {
  if (value < least) {
    throw std::invalid_argument(std::string("`") + name + "` must be at least " +
                                std::to_string(least) + ", not " +
                                std::to_string(value) + ".");
  }
}

}  // namespace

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

MatrixXd removeColumn(const MatrixXd& m, unsigned int col, int k) {
  if (k < 0 || k > m.cols()) {
    throw std::invalid_argument("`k` must lie between 0 and the number of columns.");
  }
  MatrixXd out;
  dropColumns(out, m, col, k);
  return out;
}

StepResult stepOne(bool backward, int blockWidth, int nObs, double sigmaSq,
                   double tolerance, std::string mvTest, std::string criterion,
                   const MatrixXd& responses, const MatrixXd& candidates,
                   const MatrixXd& design, int nForced, double totalSS) {
  // Eigen's own size checks are compiled out of release builds, so sizes that would
  // make the step read out of bounds are refused here.
  checkAtLeast("blockWidth", blockWidth, 1);
  checkAtLeast("nForced", nForced, 0);
  checkAtLeast("nObs", nObs, 0);
  checkRows("responses", responses, std::min<Index>(responses.rows(), nObs), nObs);
  const Index rows = responses.rows();
  checkRows("design", design, rows, nObs);
  const Index W = blockWidth;
  const Index count = backward ? (design.cols() - 1) / W - nForced
                               : candidates.cols() / W;
  if (!backward && count > 0) checkRows("candidates", candidates, rows, nObs);

  const bool bySignificance = criterion == "SL";
  const bool maximise = criterion == "Rsq" || criterion == "adjRsq";
  double bestScore = bySignificance || maximise ? (backward ? -1e10 : 0.0) : 1e10;
  int bestIndex = -2;
  double bestSse = std::numeric_limits<double>::quiet_NaN();
  int bestRank = -1;

  FitWorkspace workspace;
  const ModelFit currentFit = fitModel(design, responses, tolerance, workspace);
  const int rank0 = currentFit.rank;
  const double nY = static_cast<double>(responses.cols());

  MatrixXd candidateDesign;
  if (!backward && count > 0) {
    candidateDesign.resize(rows, design.cols() + W);
    candidateDesign.leftCols(design.cols()) = design;
  }
  for (Index k = 0; k < count; ++k) {
    if (backward) {
      dropColumns(candidateDesign, design, 1 + (nForced + k) * W, W);
    } else {
      candidateDesign.rightCols(W) = candidates.middleCols(k * W, W);
    }
    const ModelFit candidateFit =
        fitModel(candidateDesign, responses, tolerance, workspace);
    // A block that leaves the rank unchanged changes nothing the model can fit.
    if (candidateFit.rank == rank0) continue;

    double score;
    bool take;
    if (bySignificance) {
      const ModelFit& smallerFit = backward ? candidateFit : currentFit;
      const ModelFit& largerFit = backward ? currentFit : candidateFit;
      score = SLScore(smallerFit, largerFit, nObs, nY, mvTest);
      if (std::isnan(score)) continue;
      // Entering wants the most significant block, removing the least significant.
      take = backward ? score > bestScore : bestScore > score;
    } else {
      score = InforCriteria(candidateFit.sse, nY, candidateFit.rank, nObs,
                            criterion, sigmaSq, totalSS);
      take = maximise ? score > bestScore : bestScore > score;
    }
    if (take) {
      bestScore = score;
      bestIndex = static_cast<int>(k);
      bestSse = candidateFit.sse;
      bestRank = candidateFit.rank;
    }
  }
  return {bestScore, bestIndex + 1, bestSse, rank0, bestRank};
}

}  // namespace tarvex
