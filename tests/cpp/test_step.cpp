#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "stats.h"
#include "step.h"

namespace {

using namespace tarvex;

using Eigen::MatrixXd;

// A fit with buffers of its own.
ModelFit fitModel(const MatrixXd& X, const MatrixXd& Y, double tolerance) {
  FitWorkspace ws;
  return tarvex::fitModel(X, Y, tolerance, ws);
}

// Eigen's full-pivoting LU of X with the step's pivot threshold.
Eigen::FullPivLU<MatrixXd> pivotedLU(const MatrixXd& X, double tolerance) {
  Eigen::FullPivLU<MatrixXd> lu;
  lu.setThreshold(tolerance);
  lu.compute(X);
  return lu;
}

MatrixXd numbered(int rows, int cols) {
  MatrixXd m(rows, cols);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i) m(i, j) = 10 * j + i;
  return m;
}

// The columns `cols` of `m`, in that order.
MatrixXd pick(const MatrixXd& m, std::initializer_list<int> cols) {
  MatrixXd out(m.rows(), static_cast<Eigen::Index>(cols.size()));
  int j = 0;
  for (int c : cols) out.col(j++) = m.col(c);
  return out;
}

TEST(RemoveColumn, DropsTheBlockOrTheLastColumns) {
  const MatrixXd m = numbered(3, 6);
  EXPECT_EQ(removeColumn(m, 2, 2), pick(m, {0, 1, 4, 5}));
  EXPECT_EQ(removeColumn(m, 4, 2), pick(m, {0, 1, 2, 3}));  // block at the end
  EXPECT_EQ(removeColumn(m, 5, 2), pick(m, {0, 1, 2, 3}));  // past the end
  EXPECT_EQ(removeColumn(m, 99, 1), pick(m, {0, 1, 2, 3, 4}));
  EXPECT_EQ(removeColumn(m, 1, 0), m);
  const MatrixXd none = removeColumn(m, 0, 6);
  EXPECT_EQ(none.rows(), 3);
  EXPECT_EQ(none.cols(), 0);
  EXPECT_THROW(removeColumn(m, 0, 7), std::invalid_argument);
  EXPECT_THROW(removeColumn(m, 0, -1), std::invalid_argument);
}

TEST(AppendBlock, AppendsTheChosenBlock) {
  const MatrixXd design = numbered(4, 2);
  const MatrixXd candidates = 100 + numbered(4, 6).array();
  MatrixXd first(4, 4), last(4, 4);
  first << design, candidates.leftCols(2);
  last << design, candidates.rightCols(2);
  EXPECT_EQ(appendBlock(design, candidates, 0, 2, 4), first);
  EXPECT_EQ(appendBlock(design, candidates, 2, 2, 4), last);
}

TEST(FitModel, ColumnBasisInPivotOrder) {
  MatrixXd X(2, 2);
  X << 1, 0, 0, 5;  // the largest entry sits in the second column
  const auto lu = pivotedLU(X, 1e-7);
  MatrixXd expected(2, 2), basis;
  expected << 0, 1, 5, 0;
  columnBasis(lu, X, basis);
  EXPECT_EQ(basis, expected);
}

TEST(FitModel, DuplicateColumnKeptOnce) {
  MatrixXd X(4, 3);
  X << 1, 1, 2, 2, 2, -1, 3, 3, 0, 4, 4, 5;
  const auto lu = pivotedLU(X, 1e-7);
  ASSERT_EQ(lu.rank(), 2);
  MatrixXd basis;
  columnBasis(lu, X, basis);
  ASSERT_EQ(basis.cols(), 2);
  const int copies = (basis.col(0) == X.col(0)) + (basis.col(1) == X.col(0));
  EXPECT_EQ(copies, 1);
  EXPECT_TRUE(basis.col(0) == X.col(2) || basis.col(1) == X.col(2));
  const MatrixXd y = (MatrixXd(4, 1) << 1, 0, 2, 1).finished();
  EXPECT_EQ(fitModel(X, y, 1e-7).rank, 2);
}

// Same double, NaN included.
bool sameBits(double a, double b) {
  return a == b ? std::signbit(a) == std::signbit(b) : std::isnan(a) && std::isnan(b);
}

bool sameBits(const MatrixXd& a, const MatrixXd& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    if (!sameBits(a(i), b(i))) return false;
  }
  return true;
}

// Adds matrices of r rows and c columns that take a decomposition through its
// branches: gaussian, ties, zero, ones, a repeated and a zero column, and each value
// of `bad` at the first, the last and a middle entry. Returns the gaussian one.
MatrixXd addCommonCases(std::vector<std::pair<std::string, MatrixXd>>& cases, int r,
                        int c, std::mt19937& rng, std::initializer_list<double> bad) {
  std::normal_distribution<double> gauss;
  std::uniform_int_distribution<int> small(-2, 2);
  MatrixXd g(r, c), ties(r, c);
  for (int i = 0; i < g.size(); ++i) g(i) = gauss(rng);
  for (int i = 0; i < ties.size(); ++i) ties(i) = small(rng);
  cases.emplace_back("gaussian", g);
  cases.emplace_back("ties", ties);
  cases.emplace_back("zero", MatrixXd::Zero(r, c));
  cases.emplace_back("ones", MatrixXd::Ones(r, c));
  MatrixXd repeated = g;
  repeated.col(c - 1) = repeated.col(0);
  if (c > 2) repeated.col(1).setZero();
  cases.emplace_back("repeated", repeated);
  for (double value : bad) {
    for (int at : {0, static_cast<int>(g.size()) - 1, static_cast<int>(g.size()) / 2}) {
      MatrixXd m = g;
      m(at) = value;
      cases.emplace_back("non-finite " + std::to_string(at), m);
    }
  }
  return g;
}

// The column basis is the image that Eigen's LU gives at each tolerance, ties, zeros,
// rank deficiency, non-finite entries and overflow included.
TEST(ColumnBasis, MatchesEigensImage) {
  std::mt19937 rng(20261222);
  std::normal_distribution<double> gauss;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::pair<std::string, MatrixXd>> cases;
  for (auto shape : {std::make_pair(40, 7), std::make_pair(7, 7), std::make_pair(5, 9),
                     std::make_pair(1, 4), std::make_pair(6, 1)}) {
    const MatrixXd g = addCommonCases(cases, shape.first, shape.second, rng,
                                      {nan, inf, -inf});
    MatrixXd scaled = g;
    scaled.row(0) *= 1e-300;
    cases.emplace_back("tiny row", scaled);
    cases.emplace_back("huge", g * 1e307);
  }
  MatrixXd overflows(4, 3);  // the first update doubles 1.5e308
  overflows << 1, 1, 0.5, -1, 1, 0.3, 0.2, -0.7, 1, 0.1, 0.4, -0.9;
  cases.emplace_back("overflows", 1.5e308 * overflows);
  // A vectorised maximum over the second column, whose first entry is NaN, would
  // miss the 2.02 that makes it the pivot column.
  MatrixXd nanColumn(7, 2);
  nanColumn << -1.1002182039923003, nan, -0.87888264254944171, -0.026451184624447569,
      -2.0066577856735091, -0.26385934116303933, nan, -1.1268825458602876,
      0.42534189316962884, 1.561720020809523, 0.66594304688216188, 2.0246659230419728,
      1.0873356706494155, -0.11189071319357348;
  cases.emplace_back("NaN in the column of the pivot", nanColumn);
  // Small random matrices with NaN sprinkled in, and near the largest double, where
  // the updates overflow.
  std::uniform_int_distribution<int> percent(0, 99);
  for (int t = 0; t < 2000; ++t) {
    MatrixXd sprinkled(2 + percent(rng) % 9, 1 + percent(rng) % 6);
    for (int i = 0; i < sprinkled.size(); ++i) {
      sprinkled(i) = percent(rng) < 15 ? nan : gauss(rng);
    }
    cases.emplace_back("sprinkled NaN", sprinkled);
    MatrixXd nearMax(10, 6);
    for (int i = 0; i < nearMax.size(); ++i) nearMax(i) = 1.2e308 * std::tanh(gauss(rng));
    cases.emplace_back("near the largest double", nearMax);
  }
  for (const auto& c : cases) {
    const MatrixXd& X = c.second;
    SCOPED_TRACE(c.first + " " + std::to_string(X.rows()) + "x" +
                 std::to_string(X.cols()));
    for (double tolerance : {1e-7, 0.0, 0.5, 1.0}) {
      Eigen::FullPivLU<MatrixXd> reference(X);
      reference.setThreshold(tolerance);
      const auto ours = pivotedLU(X, tolerance);
      EXPECT_EQ(ours.rank(), reference.rank()) << tolerance;
      MatrixXd basis;
      columnBasis(ours, X, basis);
      const MatrixXd image = reference.image(X);
      ASSERT_EQ(basis.cols(), image.cols()) << tolerance;
      EXPECT_TRUE(sameBits(basis, image)) << tolerance;
    }
  }
}

// A whole fit against the same computation on Eigen's own decompositions, for one
// and three responses and designs wide enough for Eigen's blocked reflections.
TEST(FitModel, SameBitsAsEigensDecompositions) {
#ifdef __FMA__
  GTEST_SKIP() << "fused multiply-add contracts the scalar tails of Eigen's kernels "
                  "as the compiler sees fit";
#endif
  std::mt19937 rng(7);
  std::normal_distribution<double> gauss;
  FitWorkspace ws;
  for (const auto& shape : std::vector<std::pair<int, int>>{
           {12, 3}, {60, 11}, {200, 50}, {500, 64}, {3000, 21}}) {
    for (int responses : {1, 3}) {
      MatrixXd X(shape.first, shape.second), Y(shape.first, responses);
      for (int i = 0; i < X.size(); ++i) X(i) = gauss(rng);
      X.col(0).setOnes();
      X.col(X.cols() - 1) = X.col(1) + X.col(2);  // one column the LU drops
      for (int i = 0; i < Y.size(); ++i) Y(i) = gauss(rng) + X(i % X.size());
      SCOPED_TRACE(std::to_string(X.rows()) + "x" + std::to_string(X.cols()) + ", " +
                   std::to_string(responses) + " responses");
      Eigen::FullPivLU<MatrixXd> lu(X);
      lu.setThreshold(1e-7);
      const MatrixXd basis = lu.image(X);
      const MatrixXd B = basis.colPivHouseholderQr().solve(Y);
      const MatrixXd residual = Y - basis * B;
      const MatrixXd sscp = residual.transpose() * residual;
      const ModelFit fit = fitModel(X, Y, 1e-7, ws);
      EXPECT_EQ(fit.rank, lu.rank());
      EXPECT_TRUE(sameBits(fit.residualSscp, sscp));
      EXPECT_TRUE(sameBits(fit.sse, sscp.partialPivLu().determinant()));
    }
  }
}

TEST(FitModel, SimpleRegressionByHand) {
  // y = (1, 2, 4) on (1, x) with x = (0, 1, 2): residuals (1, -2, 1) / 6.
  MatrixXd X(3, 2), y(3, 1);
  X << 1, 0, 1, 1, 1, 2;
  y << 1, 2, 4;
  const ModelFit fit = fitModel(X, y, 1e-7);
  EXPECT_EQ(fit.rank, 2);
  EXPECT_NEAR(fit.sse, 1.0 / 6, 1e-14);
  EXPECT_EQ(fit.residualSscp.rows(), 1);
  EXPECT_EQ(fit.sse, fit.residualSscp(0, 0));
}

TEST(FitModel, ToleranceDecidesTheRank) {
  MatrixXd nearly(2, 2), singular(2, 2);
  nearly << 1, 1, 1, 1 + 1e-15;
  singular << 1, 2, 2, 4;
  const MatrixXd y = MatrixXd::Ones(2, 1);
  EXPECT_EQ(fitModel(nearly, y, 1e-7).rank, 1);
  EXPECT_EQ(fitModel(nearly, y, 0).rank, 2);
  EXPECT_EQ(fitModel(nearly, y, -1).rank, 2);
  EXPECT_EQ(fitModel(singular, y, 0).rank, 1);
  EXPECT_EQ(fitModel(singular, y, -1).rank, 1);
}

TEST(FitModel, RankZeroIsTheModelWithoutRegressors) {
  MatrixXd X(3, 2), Y(3, 2);
  X << 1, 0, 1, 1, 1, 2;
  Y << 1, 0, 2, 1, 4, 3;
  const MatrixXd YtY = Y.transpose() * Y;
  for (double tolerance : {1.0, 2.5}) {
    const ModelFit fit = fitModel(X, Y, tolerance);
    EXPECT_EQ(fit.rank, 0);
    EXPECT_EQ(fit.residualSscp, YtY);
    EXPECT_DOUBLE_EQ(fit.sse, YtY.determinant());
    const auto lu = pivotedLU(X, tolerance);
    MatrixXd basis;
    columnBasis(lu, X, basis);
    EXPECT_EQ(basis, MatrixXd::Zero(3, 1));
  }
  const ModelFit noColumns = fitModel(MatrixXd(3, 0), Y, 1e-7);
  EXPECT_EQ(noColumns.rank, 0);
  EXPECT_EQ(noColumns.residualSscp, YtY);
}

TEST(FitModel, EmptyDimensions) {
  const ModelFit noRows = fitModel(MatrixXd(0, 2), MatrixXd(0, 2), 1e-7);
  EXPECT_EQ(noRows.rank, 0);
  EXPECT_EQ(noRows.residualSscp, MatrixXd::Zero(2, 2));
  EXPECT_EQ(noRows.sse, 0);
  MatrixXd X(3, 2);
  X << 1, 0, 1, 1, 1, 2;
  const ModelFit noResponses = fitModel(X, MatrixXd(3, 0), 1e-7);
  EXPECT_EQ(noResponses.rank, 2);
  EXPECT_EQ(noResponses.residualSscp.size(), 0);
  EXPECT_EQ(noResponses.sse, 1);
}

// Eight observations of an intercept and noise-free columns for the step tests.
struct StepData {
  MatrixXd y, intercept, x;
  StepData() : y(8, 1), intercept(MatrixXd::Ones(8, 1)), x(8, 4) {
    x << 1, 0, 3, 2,  //
        2, 1, 1, 0,   //
        3, 0, 4, 1,   //
        4, 1, 1, 5,   //
        5, 0, 5, 2,   //
        6, 1, 9, 6,   //
        7, 0, 2, 6,   //
        8, 1, 6, 5;
    y << 2.1, 3.9, 6.2, 7.8, 10.1, 12.2, 13.8, 16.1;  // about 2 x[, 0]
  }
};

StepResult forward(const StepData& d, const MatrixXd& candidates, int width,
                   const std::string& criterion, const MatrixXd& design) {
  return stepOne(false, width, 8, 1, 1e-7, "Pillai", criterion, d.y, candidates,
                 design, 0, 100);
}

TEST(StepOne, NoCandidate) {
  const StepData d;
  for (const char* criterion : {"AIC", "Rsq", "SL"}) {
    const StepResult r = forward(d, d.x.leftCols(1), 2, criterion, d.intercept);
    EXPECT_EQ(r.seq, -1) << criterion;
    EXPECT_EQ(r.rank0, 1) << criterion;
    EXPECT_EQ(r.pic, std::string(criterion) == "AIC" ? 1e10 : 0) << criterion;
  }
  MatrixXd design(8, 3);
  design << d.intercept, d.x.leftCols(2);
  const StepResult r = stepOne(true, 2, 8, 1, 1e-7, "", "SL", d.y, MatrixXd(), design,
                               1, 0);
  EXPECT_EQ(r.seq, -1);
  EXPECT_EQ(r.pic, -1e10);
  EXPECT_EQ(r.rank0, 3);
}

TEST(StepOne, ForwardPicksTheBestBlockAndIgnoresTheRemainder) {
  const StepData d;
  // Seven columns in blocks of three: column 6, the best predictor, is not offered.
  MatrixXd candidates(8, 7);
  candidates << d.x.rightCols(3), d.x.rightCols(3), d.x.col(0);
  const StepResult r = forward(d, candidates, 3, "SBC", d.intercept);
  EXPECT_EQ(r.seq, 1);  // equal scores: the earlier block stays
  EXPECT_EQ(r.rank, 4);

  const StepResult best = forward(d, d.x, 1, "AIC", d.intercept);
  EXPECT_EQ(best.seq, 1);
  EXPECT_EQ(best.rank0, 1);
  EXPECT_EQ(best.rank, 2);
  MatrixXd chosen(8, 2);
  chosen << d.intercept, d.x.col(0);
  EXPECT_EQ(best.sse, fitModel(chosen, d.y, 1e-7).sse);
}

TEST(StepOne, RankPreservingCandidateIsNeverTaken) {
  const StepData d;
  MatrixXd design(8, 2), candidates(8, 2);
  design << d.intercept, d.x.col(0);
  candidates << 3 * d.x.col(0) - 2 * d.intercept, d.x.col(2);
  // An unknown criterion takes the first scored candidate with score 0.
  const StepResult r = forward(d, candidates, 1, "no such criterion", design);
  EXPECT_EQ(r.seq, 2);
  EXPECT_EQ(r.pic, 0);
}

TEST(StepOne, MaximisedCriteriaNeedAPositiveValueForward) {
  const StepData d;
  // A total sum of squares below every residual sum makes every R-squared negative.
  const StepResult r =
      stepOne(false, 1, 8, 1, 1e-7, "", "Rsq", d.y, d.x, d.intercept, 0, 1e-9);
  EXPECT_EQ(r.seq, -1);
  const StepResult back = stepOne(true, 1, 8, 1, 1e-7, "", "Rsq", d.y, MatrixXd(),
                                  (MatrixXd(8, 3) << d.intercept, d.x.leftCols(2))
                                      .finished(),
                                  0, 1e-9);
  EXPECT_NE(back.seq, -1);
}

TEST(StepOne, BackwardSkipsProtectedAndLeftoverColumns) {
  // Eight columns, blocks of two, one protected block: candidate 1 removes columns 3
  // and 4, candidate 2 columns 5 and 6. Columns 1, 2 and 7 are pure noise and would be
  // removed first if they were offered.
  const StepData d;
  MatrixXd design(8, 8);
  MatrixXd noise(8, 3);
  noise << 0.3, -1, 2, 1, 0.5, -2, -0.7, 1, 1, 0.2, -0.3, 0, -1, 2, 0.4, 0.8, -0.1,
      -1, 0.6, 0.9, 0.1, -0.4, -0.6, 0.5;
  design << d.intercept, noise.leftCols(2), d.x.col(1), d.x.col(2), d.x.col(0),
      d.x.col(3), noise.col(2);
  const StepResult r =
      stepOne(true, 2, 8, 1, 1e-7, "", "AIC", d.y, MatrixXd(), design, 1, 0);
  EXPECT_EQ(r.seq, 1);
  EXPECT_EQ(r.rank0, 8);
  EXPECT_EQ(r.rank, 6);
  EXPECT_EQ(r.sse, fitModel(pick(design, {0, 1, 2, 5, 6, 7}), d.y, 1e-7).sse);
}

TEST(StepOne, SignificanceLevelDirections) {
  const StepData d;
  MatrixXd design(8, 3);
  design << d.intercept, d.x.col(0), d.x.col(3);
  // Forward: only a significant block (a negative value) enters.
  const StepResult in = forward(d, d.x.col(0), 1, "SL", d.intercept);
  EXPECT_EQ(in.seq, 1);
  EXPECT_LT(in.pic, 0);
  // Backward: the least significant block, not the most significant, goes.
  const StepResult out =
      stepOne(true, 1, 8, 1, 1e-7, "", "SL", d.y, MatrixXd(), design, 0, 0);
  EXPECT_EQ(out.seq, 2);
  const ModelFit full = fitModel(design, d.y, 1e-7);
  const ModelFit without = fitModel(pick(design, {0, 1}), d.y, 1e-7);
  EXPECT_EQ(out.pic, SLScore(without, full, 8, 1, ""));
}

// The triangular factor of [X | Y] has the cross products of the data, so a step on
// its rows, with `nObs` still the number of observations, scores as on the data.
TEST(StepOne, ReducedFormScoresAsTheData) {
  const StepData d;
  MatrixXd all(8, 6);
  all << d.intercept, d.x, d.y;
  const Eigen::HouseholderQR<MatrixXd> qr(all);
  const MatrixXd r = qr.matrixQR().topRows(6).triangularView<Eigen::Upper>();
  const MatrixXd rDesign = r.leftCols(1), rCandidates = r.middleCols(1, 4),
                 rY = r.rightCols(1);
  for (const char* criterion : {"AIC", "SBC", "Rsq", "SL"}) {
    SCOPED_TRACE(criterion);
    for (int width : {1, 2}) {
      const StepResult full = forward(d, d.x, width, criterion, d.intercept);
      const StepResult reduced = stepOne(false, width, 8, 1, 1e-7, "Pillai", criterion,
                                         rY, rCandidates, rDesign, 0, 100);
      EXPECT_EQ(reduced.seq, full.seq);
      EXPECT_EQ(reduced.rank, full.rank);
      EXPECT_NEAR(reduced.pic, full.pic, 1e-10 * std::abs(full.pic));
      EXPECT_NEAR(reduced.sse, full.sse, 1e-10 * full.sse);
    }
    MatrixXd design(8, 5), rFull(6, 5);
    design << d.intercept, d.x;
    rFull << rDesign, rCandidates;
    const StepResult full =
        stepOne(true, 1, 8, 1, 1e-7, "", criterion, d.y, MatrixXd(), design, 0, 100);
    const StepResult reduced =
        stepOne(true, 1, 8, 1, 1e-7, "", criterion, rY, MatrixXd(), rFull, 0, 100);
    EXPECT_EQ(reduced.seq, full.seq);
    EXPECT_NEAR(reduced.pic, full.pic, 1e-10 * std::abs(full.pic));
  }
}

TEST(StepOne, InconsistentSizesAreRefused) {
  const StepData d;
  auto call = [&](bool backward, int width, int nObs, const MatrixXd& y,
                  const MatrixXd& cand, const MatrixXd& design, int nForced) {
    return stepOne(backward, width, nObs, 1, 1e-7, "", "AIC", y, cand, design,
                   nForced, 0);
  };
  const MatrixXd short7 = d.x.topRows(7);
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"`blockWidth` must be at least 1, not 0.",
       [&] { call(false, 0, 8, d.y, d.x, d.intercept, 0); }},
      {"`nForced` must be at least 0, not -1.",
       [&] { call(true, 1, 8, d.y, d.x, d.intercept, -1); }},
      {"`nObs` must be at least 0, not -3.",
       [&] { call(false, 1, -3, d.y, d.x, d.intercept, 0); }},
      {"`responses` has 8 rows, but `nObs` is 7.",
       [&] { call(false, 1, 7, d.y, short7, d.intercept.topRows(7), 0); }},
      {"`design` has 7 rows, but `nObs` is 8.",
       [&] { call(false, 1, 8, d.y, d.x, d.intercept.topRows(7), 0); }},
      {"`candidates` has 7 rows, but `nObs` is 8.",
       [&] { call(false, 1, 8, d.y, short7, d.intercept, 0); }},
      {"`design` has 1 row, but `nObs` is 8.",
       [&] { call(true, 1, 8, d.y, d.x, d.intercept.topRows(1), 0); }},
      // Fewer rows than `nObs` stand for a reduced form: all must agree.
      {"`design` has 7 rows, but `responses` has 5.",
       [&] { call(false, 1, 8, d.y.topRows(5), short7, d.intercept.topRows(7), 0); }},
      {"`candidates` has 7 rows, but `responses` has 5.",
       [&] { call(false, 1, 8, d.y.topRows(5), short7, d.intercept.topRows(5), 0); }},
      {"`design` has 8 rows, but `nObs` is 7.",
       [&] { call(true, 1, 7, d.y.topRows(5), d.x, d.intercept, 0); }},
  };
  for (const auto& c : cases) {
    try {
      c.second();
      ADD_FAILURE() << "no error for: " << c.first;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.first);
    }
  }
  // Candidates are not read in a backward step, nor when there is no whole block.
  EXPECT_NO_THROW(call(true, 1, 8, d.y, short7, d.intercept, 0));
  EXPECT_NO_THROW(call(false, 2, 8, d.y, short7.leftCols(1), d.intercept, 0));
}

}  // namespace
