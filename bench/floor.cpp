// The least work a step can do: the current fit and, for every candidate, a copy
// of its design, the full-pivoting LU at the tolerance, the column basis, the
// pivoting QR solve, the residual, R'R and its determinant, with one set of
// buffers for all of them, on Eigen's FullPivLU and ColPivHouseholderQR. No
// scoring, no bookkeeping. Built by Rcpp::sourceCpp with the flags R builds
// packages with.
// [[Rcpp::depends(RcppEigen)]]
#include <RcppEigen.h>

using Eigen::Index;
using Eigen::MatrixXd;

namespace {

struct Buffers {
  Eigen::FullPivLU<MatrixXd> lu;
  Eigen::ColPivHouseholderQR<MatrixXd> qr;
  MatrixXd basis, coefficients, residual;
};

double fit(const MatrixXd& X, const MatrixXd& Y, double tolerance, Buffers& b) {
  b.lu.compute(X);
  b.lu.setThreshold(tolerance);
  if (b.lu.rank() == 0) return (Y.transpose() * Y).determinant();
  b.basis = b.lu.image(X);
  b.qr.compute(b.basis);
  b.coefficients = b.qr.solve(Y);
  b.residual.noalias() = Y - b.basis * b.coefficients;
  const MatrixXd sscp = b.residual.transpose() * b.residual;
  return sscp.partialPivLu().determinant();
}

}  // namespace

// [[Rcpp::export]]
double floor_step(const Eigen::Map<Eigen::MatrixXd> responses,
                  const Eigen::Map<Eigen::MatrixXd> candidates,
                  const Eigen::Map<Eigen::MatrixXd> design, int width,
                  double tolerance, bool backward, int nForced) {
  const MatrixXd Y = responses;
  Buffers b;
  double total = fit(design, Y, tolerance, b);
  MatrixXd X;
  if (!backward) {
    X.resize(design.rows(), design.cols() + width);
    X.leftCols(design.cols()) = design;
    for (Index k = 0; k < candidates.cols() / width; ++k) {
      X.rightCols(width) = candidates.middleCols(k * width, width);
      total += fit(X, Y, tolerance, b);
    }
  } else {
    const Index count = (design.cols() - 1) / width - nForced;
    for (Index k = 0; k < count; ++k) {
      const Index col = 1 + (nForced + k) * width;
      X.resize(design.rows(), design.cols() - width);
      X.leftCols(col) = design.leftCols(col);
      X.rightCols(X.cols() - col) = design.rightCols(design.cols() - col - width);
      total += fit(X, Y, tolerance, b);
    }
  }
  return total;
}
