#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stats.h"

namespace {

using namespace tarvex;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Agreement to ten significant digits.
void expectTen(double expected, double actual, const std::string& label) {
  EXPECT_NEAR(actual, expected, 5e-10 * std::abs(expected)) << label;
}

struct Case {
  const char* label;
  double actual;
  double expected;
};

TEST(Distribution, TabulatedValues) {
  // Hand-worked values of the series, the fraction and the F tail (the latter agree
  // with R's pf).
  const std::vector<Case> cases = {
      {"fi(2, 0.3, 2, 3)", fi(2, 0.3, 2, 3), 1.909090909},
      {"fi(4, 0.3, 2, 3)", fi(4, 0.3, 2, 3), 1.880281690},
      {"incomBeta first branch", incomBeta(0.3, 2, 3), -0.4580465255},
      {"incomBeta second branch", incomBeta(0.7, 2, 3), 1.077274542},
      {"Pval 4.35 on 1, 20", Pval_RCpp(4.35, 1, 20), -1.300771770},
      {"Pval -4.35 on 1, 20", Pval_RCpp(-4.35, 1, 20), -1.300771770},
      {"Pval 0.5 on 1, 20", Pval_RCpp(0.5, 1, 20), 0.2904401213},
      {"Pval 10 on 2, 50", Pval_RCpp(10, 2, 50), -3.653200892},
      {"Pval 2 on 5, 5", Pval_RCpp(2, 5, 5), -0.6335558999},
      {"Pval below the branch boundary", Pval_RCpp(2.727, 1, 20), 0.05270349401},
      {"Pval above the branch boundary", Pval_RCpp(2.728, 1, 20), -0.9422670870},
      {"Pval 1e31 on 1, 20", Pval_RCpp(1e31, 1, 20), -297.7437014},
      // x = 2e-31 used to fall under the closeness shortcut and read as 0.
      {"Pval 1e32 on 1, 20", Pval_RCpp(1e32, 1, 20), -307.7437014},
  };
  for (const Case& c : cases) expectTen(c.expected, c.actual, c.label);

  EXPECT_NEAR(incomBeta(0.5, 2, 2.0000001), -std::log10(0.5), 1e-6);
  EXPECT_NEAR(gammaln(1), -4.654e-13, 1e-16);
  EXPECT_NEAR(gammaln(2), -6.444e-13, 1e-16);
  EXPECT_NEAR(beta(0.5, 0.5), M_PI, 1e-12);
}

TEST(Distribution, EarlyResultsAndShortcuts) {
  EXPECT_EQ(beta(0, 1), 0);
  EXPECT_EQ(beta(1, -2), 0);
  for (int n : {0, 1, -1, -7}) EXPECT_EQ(fi(n, 0.3, 2, 3), 1) << n;
  EXPECT_EQ(incomBeta(0.5, 2, 2), 0.5);
  EXPECT_EQ(Pval_RCpp(1, 4, 4), 0.5);
  EXPECT_EQ(incomBeta(0.3, 0, 3), 0);
  EXPECT_EQ(incomBeta(0.3, 2, -1), 0);
  EXPECT_EQ(incomBeta(1, 2, 3), 0);
  EXPECT_EQ(incomBeta(-1e-31, 2, 3), 0);
  EXPECT_EQ(Pval_RCpp(0, 3, 10), 0);
  EXPECT_EQ(Pval_RCpp(1e-20, 1, 20), 0);  // x rounds to exactly 1
  EXPECT_EQ(Pval_RCpp(3, 0, 20), 0);
  EXPECT_EQ(Pval_RCpp(3, 2, -1), 0);
}

TEST(Distribution, OverwhelmingAndUndefinedStatistics) {
  // A zero tail probability is the most significant value there is.
  EXPECT_EQ(incomBeta(0, 2, 3), -kInf);
  EXPECT_EQ(Pval_RCpp(kInf, 1, 20), -kInf);
  EXPECT_EQ(Pval_RCpp(-kInf, 1, 20), -kInf);
  // Arguments on which the fraction cannot converge end at once.
  EXPECT_TRUE(std::isnan(Pval_RCpp(kNaN, 1, 20)));
  EXPECT_TRUE(std::isnan(Pval_RCpp(2, kNaN, 20)));
  EXPECT_TRUE(std::isnan(Pval_RCpp(2, 1, kNaN)));
  EXPECT_TRUE(std::isnan(incomBeta(0.3, kInf, 3)));
  EXPECT_TRUE(std::isnan(incomBeta(0.3, 2, kInf)));
}

// Relative agreement to 1e-9, well inside what the series' own error allows.
void expectClose(double expected, double actual, const std::string& label) {
  EXPECT_NEAR(actual, expected, 1e-9 * std::abs(expected)) << label;
}

TEST(Distribution, BothShapesLarge) {
  // A wide block on many rows: B(a, b) underflows in linear scale, the tail does not.
  // Expected values from R 4.x: pf(F, d1, d2, lower.tail = FALSE, log.p = TRUE) /
  // log(10) on the first branch, -pf(F, d1, d2, log.p = TRUE) / log(10) on the
  // second, pbeta(x, a, b, log.p = TRUE) / log(10) for incomBeta; the first agrees
  // with a 40-digit quadrature of the beta integral to 14 digits.
  const std::vector<Case> cases = {
      {"800 levels on 2e4 rows, strong effect", Pval_RCpp(25, 800, 19000),
       -2358.155338190415},
      {"800 levels, modest effect", Pval_RCpp(1.2, 800, 19000),
       -3.949473671374659},
      {"800 levels, just above the branch boundary", Pval_RCpp(1.01, 800, 19000),
       -0.3803891078858485},
      {"800 levels, second branch", Pval_RCpp(0.9, 800, 19000),
       1.659068208962480},
      {"400 columns on 8000 rows", Pval_RCpp(1.5, 400, 7599),
       -8.916905887709454},
      {"400 columns on 8000 rows, weak", Pval_RCpp(1.1, 400, 7599),
       -1.056392887600809},
      {"a = b = 750", incomBeta(0.3, 750, 750), -58.38130837621076},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(std::isfinite(c.actual)) << c.label;
    expectClose(c.expected, c.actual, c.label);
  }
}

TEST(InformationCriteria, OneResponseWorkedValues) {
  const double l2 = std::log(2.0);
  const std::vector<std::pair<std::string, double>> expected = {
      {"SBC", 10 * l2 + 2 * std::log(10.0)},
      {"AIC", 10 * l2 + 16},
      {"AICc", 10 * l2 + 20},
      {"HQ", 10 * l2 + 0.4 * std::log(std::log(10.0))},
      {"HQc", 10 * std::log(40.0) + (2.0 / 3) * std::log(std::log(10.0))},
      {"Rsq", 0.8},
      {"adjRsq", 0.775},
      {"BIC", 10 * l2 + 8},
      {"CP", -1},
  };
  for (const auto& c : expected) {
    EXPECT_NEAR(InforCriteria(20, 1, 2, 10, c.first, 4, 100), c.second, 1e-12)
        << c.first;
  }
}

TEST(InformationCriteria, TwoResponsesWorkedValues) {
  const double fit = -20 * std::log(2.0);
  const std::vector<std::pair<std::string, double>> expected = {
      {"SBC", fit + 3 * std::log(20.0)},
      {"AIC", fit + 34.2},
      {"AICc", fit + 460.0 / 7},
      {"HQ", fit + 0.6 * std::log(std::log(20.0))},
      {"HQc", 20 * std::log(5.0) + (6.0 / 7) * std::log(std::log(20.0))},
      {"Rsq", 0.9},
      {"adjRsq", 151.0 / 170},
      {"BIC", fit + 12},
      {"CP", -4},
  };
  for (const auto& c : expected) {
    EXPECT_NEAR(InforCriteria(10, 2, 3, 20, c.first, 1, 100), c.second, 1e-12)
        << c.first;
  }
}

TEST(InformationCriteria, UnknownNamesAndDomainEdges) {
  for (const char* name : {"aic", "SL", "", "AIC "}) {
    EXPECT_EQ(InforCriteria(20, 1, 2, 10, name, 4, 100), 0) << name;
  }
  for (const char* name : {"SBC", "AIC", "AICc", "HQ", "HQc"}) {
    EXPECT_EQ(InforCriteria(0, 1, 2, 10, name, 4, 100), -kInf) << name;
  }
  EXPECT_TRUE(std::isnan(InforCriteria(0, 1, 2, 10, "BIC", 4, 100)));
  EXPECT_EQ(InforCriteria(0, 1, 2, 10, "Rsq", 4, 100), 1);
  EXPECT_EQ(InforCriteria(0, 1, 2, 10, "CP", 4, 100), -6);
  // n - p - nY - 1 = 0 and n = p.
  EXPECT_FALSE(std::isfinite(InforCriteria(20, 1, 8, 10, "AICc", 4, 100)));
  // At and past the pole of the corrected criteria (n - p - nY - 1 <= 0) the
  // score is the worst there is, never the negative penalty beyond it; an exact
  // fit there has no value either.
  for (const char* name : {"AICc", "HQc"}) {
    for (int p : {8, 9, 10}) {
      EXPECT_EQ(InforCriteria(20, 1, p, 10, name, 4, 100), kInf) << name << p;
    }
    EXPECT_EQ(InforCriteria(0, 1, 9, 10, name, 4, 100), kInf) << name;
    EXPECT_EQ(InforCriteria(10, 2, 17, 20, name, 1, 100), kInf) << name;
    EXPECT_TRUE(std::isfinite(InforCriteria(10, 2, 16, 20, name, 1, 100))) << name;
  }
  EXPECT_FALSE(std::isfinite(InforCriteria(20, 1, 10, 10, "adjRsq", 4, 100)));
  // ln(ln 2) < 0 lowers the Hannan-Quinn score.
  EXPECT_LT(InforCriteria(1, 1, 1, 2, "HQ", 1, 1), 2 * std::log(0.5));
}

ModelFit fitRecord(int rank, const Eigen::MatrixXd& sscp) {
  ModelFit fit;
  fit.rank = rank;
  fit.residualSscp = sscp;
  fit.sse = sscp.rows() == 0 ? 1 : sscp.determinant();
  return fit;
}

TEST(Significance, PartialFTest) {
  // n = 30, ranks 3 and 4, RSS 120 and 100: F = (20 / 1) / (100 / 26) = 5.2.
  const ModelFit smaller = fitRecord(3, Eigen::MatrixXd::Constant(1, 1, 120));
  const ModelFit larger = fitRecord(4, Eigen::MatrixXd::Constant(1, 1, 100));
  const double expected = Pval_RCpp(5.2, 1, 26);
  EXPECT_NEAR(SLScore(smaller, larger, 30, 1, "Pillai"), expected, 1e-12);
  // With one response the test name is not examined.
  EXPECT_NEAR(SLScore(smaller, larger, 30, 1, "no such test"), expected,
              1e-12);
  // Two blocks' worth of rank: F = (20 / 2) / (100 / 26).
  const ModelFit wider = fitRecord(5, Eigen::MatrixXd::Constant(1, 1, 100));
  EXPECT_NEAR(SLScore(smaller, wider, 31, 1, ""), Pval_RCpp(2.6, 2, 26),
              1e-12);
  // 0 / 0 and a larger model without the larger rank offer nothing.
  const ModelFit exact = fitRecord(4, Eigen::MatrixXd::Zero(1, 1));
  const ModelFit exactSmaller = fitRecord(3, Eigen::MatrixXd::Zero(1, 1));
  EXPECT_TRUE(std::isnan(SLScore(exactSmaller, exact, 30, 1, "")));
  EXPECT_TRUE(std::isnan(SLScore(larger, smaller, 30, 1, "")));
  // An exact fit of the larger model is overwhelmingly significant.
  EXPECT_EQ(SLScore(smaller, exact, 30, 1, ""), -kInf);
}

TEST(Significance, LargerModelThatFitsWorseHasTailProbabilityOne) {
  // RSS 100 without the block and 120 with it: F = -5.2 would read as p = 0.03.
  const ModelFit smaller = fitRecord(3, Eigen::MatrixXd::Constant(1, 1, 100));
  const ModelFit larger = fitRecord(4, Eigen::MatrixXd::Constant(1, 1, 120));
  EXPECT_EQ(SLScore(smaller, larger, 30, 1, ""), kInf);
  // The residual matrices of the worked example swapped: V = -1/3, U = -5/16,
  // Lambda = 16/11.
  Eigen::MatrixXd Rs(2, 2), Rl(2, 2);
  Rs << 4, 1, 1, 3;
  Rl << 5, 2, 2, 4;
  for (const char* test : {"Pillai", "Hotelling", "Wilks"}) {
    EXPECT_EQ(SLScore(fitRecord(2, Rs), fitRecord(3, Rl), 19, 2, test), kInf)
        << test;
  }
  // Better in one direction, worse in another: each test judges by its own
  // statistic. H = diag(1, -0.5) on E = I: V = 0.5 - 1 < 0, U = 0.5 > 0, Lambda = 1.
  Eigen::MatrixXd mixedSmaller(2, 2);
  mixedSmaller << 2, 0, 0, 0.5;
  const ModelFit mixedS = fitRecord(2, mixedSmaller);
  const ModelFit identity = fitRecord(3, Eigen::MatrixXd::Identity(2, 2));
  EXPECT_EQ(SLScore(mixedS, identity, 19, 2, "Pillai"), kInf);
  EXPECT_NEAR(SLScore(mixedS, identity, 19, 2, "Hotelling"),
              Pval_RCpp(0.5 * 15 / 2, 2, 15), 1e-12);
  EXPECT_EQ(SLScore(mixedS, identity, 19, 2, "Wilks"), 0);
}

TEST(Significance, MultivariateTestsAgreeWhenOneDegreeOfFreedom) {
  Eigen::MatrixXd Rs(2, 2), Rl(2, 2);
  Rs << 5, 2, 2, 4;
  Rl << 4, 1, 1, 3;
  // nu = nObs - r_l = 16; all three tests give F = 75/22 on 2 and 15.
  const ModelFit smaller = fitRecord(2, Rs);
  const ModelFit larger = fitRecord(3, Rl);
  const double expected = Pval_RCpp(75.0 / 22, 2, 15);
  for (const char* test : {"Pillai", "Hotelling", "Wilks"}) {
    EXPECT_NEAR(SLScore(smaller, larger, 19, 2, test), expected,
                1e-12 * std::abs(expected))
        << test;
  }
  EXPECT_TRUE(std::isnan(SLScore(smaller, larger, 19, 2, "pillai")));
  EXPECT_TRUE(std::isnan(SLScore(smaller, larger, 19, 2, "Hotelling-Lawley")));
  // Equal residual matrices: F = 0 in every test, which has tail probability 1.
  for (const char* test : {"Pillai", "Hotelling", "Wilks"}) {
    EXPECT_EQ(SLScore(fitRecord(2, Rl), larger, 19, 2, test), 0) << test;
  }
}

TEST(Significance, WilksWithRaoExponent) {
  // p = 3, q = 2, nu = 20, Lambda = 2 / 8: t = 2, F = 6 on 6 and 36.
  Eigen::MatrixXd Rs = 2 * Eigen::MatrixXd::Identity(3, 3);
  Eigen::MatrixXd Rl = Eigen::MatrixXd::Identity(3, 3);
  Rl(2, 2) = 2;
  const ModelFit smaller = fitRecord(4, Rs);
  const ModelFit larger = fitRecord(6, Rl);
  EXPECT_NEAR(SLScore(smaller, larger, 26, 3, "Wilks"),
              Pval_RCpp(6, 6, 36), 1e-12);
}

TEST(Significance, SingularMatricesOfferNoValue) {
  const ModelFit smaller = fitRecord(2, Eigen::MatrixXd::Zero(2, 2));
  const ModelFit larger = fitRecord(3, Eigen::MatrixXd::Zero(2, 2));
  for (const char* test : {"Pillai", "Hotelling", "Wilks"}) {
    EXPECT_TRUE(std::isnan(SLScore(smaller, larger, 19, 2, test))) << test;
  }
}

}  // namespace
