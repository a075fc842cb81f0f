// Statistical functions that turn a fitted model into a score: plain C++, free of R.
#ifndef TARVEX_STATS_H
#define TARVEX_STATS_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "step.h"

// ln Gamma(x) by a six-term Lanczos series; meant for x > 0.
double gammaln(double x);

// The complete beta function B(a, b); 0 when a <= 0 or b <= 0.
double beta(double a, double b);

// The continued fraction of the incomplete beta function, truncated after
// 2 * (n / 2) partial terms and evaluated from its deepest term upward.
double fi(int n, double x, double a, double b);

// log10 of the regularized incomplete beta I_x(a, b) where x lies below the mean of
// the fraction's convergence region, else -log10(1 - I_x(a, b)).
double incomBeta(double x, double a, double b);

// The upper tail of the F distribution on d1 and d2 degrees of freedom at |F|, on the
// scale of incomBeta: lower means a smaller tail probability.
double Pval_RCpp(double F, double d1, double d2);

// Score of a model with residual determinant S and rank p under the criterion `name`;
// 0 for a name it does not know.
double InforCriteria(double S, double nY, int p, int n, std::string name,
                     double sigmaSq, double totalSS);

namespace {

// sum_i sum_k H(i, k) * X(k, i): the trace of H X, each inner sum completed first.
inline double traceOfProduct(const Eigen::MatrixXd& H, const Eigen::MatrixXd& X) {
  double total = 0;
  const Eigen::Index diagonal = std::min(H.rows(), X.cols());
  for (Eigen::Index i = 0; i < diagonal; ++i) {
    double inner = 0;
    for (Eigen::Index k = 0; k < X.rows(); ++k) inner += H(i, k) * X(k, i);
    total += inner;
  }
  return total;
}

// Significance of the difference between two nested fits: the partial F test for one
// response column (nY <= 1), else the multivariate test named by `mvTest` ("Pillai",
// "Hotelling" or "Wilks"). NaN, meaning no value, for an unknown test name, for a
// statistic that is not a number, or when the larger model does not have the larger
// rank (possible when a badly scaled block shifts the relative pivot threshold), as
// the test then has no meaning.
inline double SLScore(const ModelFit& smallerFit,
                      const ModelFit& largerFit, int nObs, double nY,
                      const std::string& mvTest) {
  constexpr double noValue = std::numeric_limits<double>::quiet_NaN();
  const double q = largerFit.rank - smallerFit.rank;
  const double nu = nObs - largerFit.rank;
  const double Ds = smallerFit.sse;
  const double Dl = largerFit.sse;
  if (q <= 0) return noValue;
  double F = 0, d1 = 0, d2 = 0;

  if (nY <= 1) {
    // anova(smaller, larger): F = ((RSS_s - RSS_l) / q) / (RSS_l / (n - r_l))
    F = ((Ds - Dl) / q) / (Dl / nu);
    d1 = q;
    d2 = nu;
  } else {
    const double p = nY;
    const Eigen::MatrixXd H = smallerFit.residualSscp - largerFit.residualSscp;
    const Eigen::MatrixXd& E = largerFit.residualSscp;
    const double s = std::min(q, p);
    const double m = (std::abs(p - q) - 1) * 0.5;
    const double n = ((nu - p) - 1) * 0.5;
    if (mvTest == "Pillai") {
      // H + E is the smaller model's residual matrix itself.
      const double V = traceOfProduct(H, smallerFit.residualSscp.inverse());
      const double a = ((m + m) + s) + 1;
      const double b = ((n + n) + s) + 1;
      F = (V * b) / ((s - V) * a);
      d1 = a * s;
      d2 = b * s;
    } else if (mvTest == "Hotelling") {
      const double U = traceOfProduct(H, E.inverse());
      const double a = ((m + m) + s) + 1;
      const double c = s * s;
      const double e = (n * s + 1) + (n * s + 1);
      F = (U * e) / (c * a);
      d1 = a * s;
      d2 = e;
    } else if (mvTest == "Wilks") {
      // Rao's F approximation; Lambda = det(E) / det(H + E).
      const double lambda = Dl / Ds;
      const double pq = q * p;
      const double u = (pq - 2) * 0.25;
      const double r = nu - ((p - q) + 1) * 0.5;
      const double g = (q * q + p * p) - 5;
      double exponent = 1, rt = r;
      if (g > 0) {
        const double t = std::sqrt((pq * pq - 4) / g);
        exponent = 1 / t;
        rt = r * t;
      }
      d2 = rt - (u + u);
      const double L = std::pow(lambda, exponent);
      F = ((1 - L) * d2) / (L * pq);
      d1 = pq;
    } else {
      return noValue;
    }
  }
  if (std::isnan(F)) return noValue;
  return Pval_RCpp(F, d1, d2);
}

}  // namespace

#endif
