// Statistical functions that turn a fitted model into a score: plain C++, free of R.
#ifndef TARVEX_STATS_H
#define TARVEX_STATS_H

#include <string>

#include "step.h"

namespace tarvex {

// ln Gamma(x) by a six-term Lanczos series; meant for x > 0.
double gammaln(double x);

// The complete beta function B(a, b); 0 when a <= 0 or b <= 0.
double beta(double a, double b);

// The continued fraction of the incomplete beta function, truncated after
// 2 * (n / 2) partial terms and evaluated from its deepest term upward.
double fi(int n, double x, double a, double b);

// log10 of the regularized incomplete beta I_x(a, b) where x lies below the mean of
// the fraction's convergence region, else -log10(1 - I_x(a, b)). Finite also where
// B(a, b) underflows in linear scale (both shapes large).
double incomBeta(double x, double a, double b);

// The upper tail of the F distribution on d1 and d2 degrees of freedom at |F|, on the
// scale of incomBeta: lower means a smaller tail probability.
double Pval_RCpp(double F, double d1, double d2);

// Score of a model with residual determinant S and rank p under the criterion `name`;
// 0 for a name it does not know.
double InforCriteria(double S, double nY, int p, int n, std::string name,
                     double sigmaSq, double totalSS);

// Significance of the difference between two nested fits: the partial F test for one
// response column (nY <= 1), else the multivariate test named by `mvTest` ("Pillai",
// "Hotelling" or "Wilks"). NaN, meaning no value, for an unknown test name, for a
// statistic that is not a number, or when the larger model does not have the larger
// rank; +Inf (tail probability 1) when the larger model fits worse.
double SLScore(const ModelFit& smallerFit, const ModelFit& largerFit, int nObs,
               double nY, const std::string& mvTest);

}  // namespace tarvex

#endif
