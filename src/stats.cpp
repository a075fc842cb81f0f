#include "stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace tarvex {
namespace {

// sum_i sum_k H(i, k) * X(k, i): the trace of H X, each inner sum completed first.
double traceOfProduct(const Eigen::MatrixXd& H, const Eigen::MatrixXd& X) {
  double total = 0;
  const Eigen::Index diagonal = std::min(H.rows(), X.cols());
  for (Eigen::Index i = 0; i < diagonal; ++i) {
    double inner = 0;
    for (Eigen::Index k = 0; k < X.rows(); ++k) inner += H(i, k) * X(k, i);
    total += inner;
  }
  return total;
}

// Closeness tolerance of incomBeta's shortcuts and of its convergence test.
constexpr double kClose = 1e-30;

// log10 B(a, b). Through the linear value wherever that is a normal double, so the
// digits there stay as they always were; from the log-gamma sums directly where it
// underflows (both shapes large, as for a wide block on many rows), where the linear
// value would give log10 0 = -Inf.
double log10Beta(double a, double b) {
  const double linear = beta(a, b);
  if (std::isnormal(linear)) return std::log10(linear);
  return ((gammaln(a) + gammaln(b)) - gammaln(a + b)) / std::log(10.0);
}

// Evaluates fi for n = 2, 4, 6, ... from scratch each time until two successive values
// agree to within kClose. For values of order 1 that means until they are equal, so
// the stopping point and the last bits of the result depend on the restarts.
double convergedFraction(double x, double a, double b) {
  double prev = fi(2, x, a, b);
  for (int n = 4;; n += 2) {
    const double cur = fi(n, x, a, b);
    if (std::abs(cur - prev) < kClose) return cur;
    prev = cur;
  }
}

}  // namespace

double gammaln(double x) {
  // Lanczos coefficients as this library has always used them; the third and fourth
  // differ in their last digits from the commonly printed set.
  constexpr double c[6] = {76.18009172947146,  -86.50532032941678,
                           24.0140982408091,   -1.231739572460155,
                           0.001208650973866179, -5.395239384953e-06};
  const double t = x + 5.5;
  const double h = (x + 0.5) * std::log(t) - t;
  double s = 1.000000000190015;
  double y = x;
  for (double cj : c) {
    y = y + 1;
    s = s + cj / y;
  }
  return std::log((s * 2.5066282746310007) / x) + h;
}

double beta(double a, double b) {
  if (a <= 0 || b <= 0) return 0;
  return std::exp((gammaln(a) + gammaln(b)) - gammaln(a + b));
}

double fi(int n, double x, double a, double b) {
  if (n <= 1) return 1;
  const int M = n / 2;
  const double ab = a + b;
  double f = 0;
  for (int j = M; j >= 1; --j) {
    const double m = j;
    const double s = (m + m) + a;
    double e = ((b - m) * m * x) / (s * (s - 1));  // even term d_2m
    e = e / (f + 1);
    const double o =
        (-((m + a) - 1) * ((m + ab) - 1) * x) / ((s - 1) * (s - 2));  // odd term
    f = o / (e + 1);
  }
  return 1 / (f + 1);
}

double incomBeta(double x, double a, double b) {
  if (a <= 0) return 0;
  if (b <= 0) return 0;
  // Only a tiny negative x takes the early 0: for 0 <= x < kClose the first branch is
  // well defined and gives the true tail (-Inf at x = 0, a probability of zero).
  if (x < 0 && std::abs(x) < kClose) return 0;
  if (std::abs(x - 1) < kClose) return 0;
  // The fraction never converges on a NaN or an infinite argument.
  if (!std::isfinite(x) || !std::isfinite(a) || !std::isfinite(b)) {
    return std::numeric_limits<double>::quiet_NaN();
  }

  const double lx = a * std::log10(x);
  const double l1 = b * std::log10(1 - x);
  const double lB = log10Beta(a, b);
  if (x < (1 + a) / ((a + b) + 2)) {
    const double cf = convergedFraction(x, a, b);
    return ((l1 + (lx + std::log10(cf))) - std::log10(a)) - lB;
  }
  if (std::abs(x - 0.5) < kClose && std::abs(a - b) < kClose) return 0.5;
  // I_x(a, b) = 1 - I_(1-x)(b, a); lx and l1 stay those of the unmirrored arguments.
  const double cf = convergedFraction(1 - x, b, a);
  return -(((l1 + (lx + std::log10(cf))) - std::log10(b)) - lB);
}

double Pval_RCpp(double F, double d1, double d2) {
  if (F < 0) F = -F;
  const double x = d2 / (F * d1 + d2);
  return incomBeta(x, 0.5 * d2, 0.5 * d1);
}

double InforCriteria(double S, double nY, int p, int n, std::string name,
                     double sigmaSq, double totalSS) {
  const double pd = p;
  const double nd = n;
  if (name == "SBC") return nd * std::log(S / nd) + pd * std::log(nd);
  if (name == "AIC") {
    return nd * std::log(S / nd) + (2 * pd * nY * nd + (1 + nY) * nY) / nd -
           2 / nd + nd + 2;
  }
  // AICc and HQc have a pole at n - p - nY - 1 = 0; past it their penalty turns
  // negative and would make the most overfitted model look best. Such a model has
  // no value, so it scores as the worst there is.
  const double corrected = nd - pd - nY - 1;
  if ((name == "AICc" || name == "HQc") && !(corrected > 0)) {
    return std::numeric_limits<double>::infinity();
  }
  if (name == "AICc") {
    return nd * std::log(S / nd) + nd * (nd + pd) * nY / corrected;
  }
  if (name == "HQ") {
    return nd * std::log(S / nd) + 2 * pd * std::log(std::log(nd)) * nY / nd;
  }
  if (name == "HQc") {
    // The fit term takes the log of S squared over n.
    return nd * std::log(S * S / nd) +
           2 * pd * std::log(std::log(nd)) * nY / corrected;
  }
  if (name == "Rsq") return 1 - S / totalSS;
  if (name == "adjRsq") return 1 - (nd - 1) * (S / totalSS) / (nd - pd);
  if (name == "BIC") {
    // Sawa's criterion.
    const double q = sigmaSq * nd / S;
    return nd * std::log(S / nd) + (2 * pd + 4) * q - q * 2 * q;
  }
  if (name == "CP") return 2 * pd + S / sigmaSq - nd;
  return 0;
}

// Significance of the difference between two nested fits: the partial F test for one
// response column (nY <= 1), else the multivariate test named by `mvTest` ("Pillai",
// "Hotelling" or "Wilks"). NaN, meaning no value, for an unknown test name, for a
// statistic that is not a number, or when the larger model does not have the larger
// rank (possible when a badly scaled block shifts the relative pivot threshold), as
// the test then has no meaning. A larger model that fits worse than the smaller one
// (possible at a loose tolerance) is no evidence for its block: its tail probability
// is 1, +Inf on this scale, where the magnitude rule of Pval_RCpp would read the
// negative statistic as a large one.
double SLScore(const ModelFit& smallerFit,
               const ModelFit& largerFit, int nObs, double nY,
               const std::string& mvTest) {
  constexpr double noValue = std::numeric_limits<double>::quiet_NaN();
  constexpr double notSignificant = std::numeric_limits<double>::infinity();
  const double q = largerFit.rank - smallerFit.rank;
  const double nu = nObs - largerFit.rank;
  const double Ds = smallerFit.sse;
  const double Dl = largerFit.sse;
  if (q <= 0) return noValue;
  double F = 0, d1 = 0, d2 = 0;

  if (nY <= 1) {
    if (Dl > Ds) return notSignificant;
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
      if (V < 0) return notSignificant;
      const double a = ((m + m) + s) + 1;
      const double b = ((n + n) + s) + 1;
      F = (V * b) / ((s - V) * a);
      d1 = a * s;
      d2 = b * s;
    } else if (mvTest == "Hotelling") {
      const double U = traceOfProduct(H, E.inverse());
      if (U < 0) return notSignificant;
      const double a = ((m + m) + s) + 1;
      const double c = s * s;
      const double e = (n * s + 1) + (n * s + 1);
      F = (U * e) / (c * a);
      d1 = a * s;
      d2 = e;
    } else if (mvTest == "Wilks") {
      // Rao's F approximation; Lambda = det(E) / det(H + E).
      const double lambda = Dl / Ds;
      if (lambda > 1) return notSignificant;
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

}  // namespace tarvex
