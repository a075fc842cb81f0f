#include "step.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "stats.h"

namespace tarvex {

using Eigen::Index;
using Eigen::MatrixXd;

namespace {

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
      removeColumnInto(candidateDesign, design, 1 + (nForced + k) * W, W);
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
