// The library's boundary with R: registration of `_Tarvex_stepOne` and the conversion
// of its arguments and result. The only file that sees R or Rcpp.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include <algorithm>
#include <string>

#include "step.h"

namespace {

// Coerces `x` to RTYPE as Rcpp's casts do, but under R's unwind protection: the
// coercion can raise an R error (memory exhausted, or a warning turned into an error
// by options(warn = 2)), and the C++ objects this call already owns must be destroyed
// on that path as well.
template <int RTYPE>
SEXP coerce(SEXP x) {
  if (TYPEOF(x) == RTYPE) return x;
  switch (TYPEOF(x)) {
    case REALSXP:
    case RAWSXP:
    case LGLSXP:
    case CPLXSXP:
    case INTSXP:
      return Rcpp::unwindProtect([x] { return Rf_coerceVector(x, RTYPE); });
    default:
      throw Rcpp::not_compatible(
          "Not compatible with requested type: [type=%s; target=%s].",
          Rf_type2char(TYPEOF(x)), Rf_type2char(RTYPE));
  }
}

// A length-one R vector as a bool, int or double (Rcpp's primitive_as).
template <typename T>
T asScalar(SEXP x) {
  if (Rf_length(x) != 1) {
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].",
                               Rf_length(x));
  }
  constexpr int RTYPE = Rcpp::traits::r_sexptype_traits<T>::rtype;
  using Storage = typename Rcpp::traits::storage_type<RTYPE>::type;
  Rcpp::Shield<SEXP> y(coerce<RTYPE>(x));
  return Rcpp::internal::caster<Storage, T>(
      *Rcpp::internal::r_vector_start<RTYPE>(y));
}

// A numeric R matrix copied column-major into an Eigen matrix. The R-side coercion
// comes before the C++ allocation, so an R error in it leaves nothing half-built.
Eigen::MatrixXd asMatrix(SEXP x) {
  SEXP dims = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_isNull(dims) || Rf_length(dims) != 2) throw Rcpp::not_a_matrix();
  const int rows = INTEGER(dims)[0];
  const int cols = INTEGER(dims)[1];
  Rcpp::Shield<SEXP> values(coerce<REALSXP>(x));
  Eigen::MatrixXd m(rows, cols);
  std::copy_n(REAL(values), m.size(), m.data());
  return m;
}

Rcpp::List asList(const tarvex::StepResult& result) {
  // Without a taken candidate there is no determinant or rank to report.
  const bool taken = result.seq != -1;
  return Rcpp::List::create(
      Rcpp::Named("PIC") = result.pic, Rcpp::Named("SEQ") = result.seq,
      Rcpp::Named("SSE") = taken ? result.sse : NA_REAL,
      Rcpp::Named("rank0") = result.rank0,
      Rcpp::Named("rank") = taken ? result.rank : NA_INTEGER);
}

}  // namespace

extern "C" attribute_visible SEXP _Tarvex_stepOne(
    SEXP backward, SEXP blockWidth, SEXP nObs, SEXP sigmaSq, SEXP tolerance,
    SEXP mvTest, SEXP criterion, SEXP responses, SEXP candidates, SEXP design,
    SEXP nForced, SEXP totalSS) {
  BEGIN_RCPP
  // Declared first so that it stays protected while everything below is released.
  Rcpp::RObject result;
  Rcpp::RNGScope rngScope;
  // The matrices first, lowest position first: their failures are the ones reported.
  const Eigen::MatrixXd responsesM = asMatrix(responses);
  const Eigen::MatrixXd candidatesM = asMatrix(candidates);
  const Eigen::MatrixXd designM = asMatrix(design);
  result = asList(tarvex::stepOne(
      asScalar<bool>(backward), asScalar<int>(blockWidth), asScalar<int>(nObs),
      asScalar<double>(sigmaSq), asScalar<double>(tolerance),
      Rcpp::as<std::string>(mvTest), Rcpp::as<std::string>(criterion), responsesM,
      candidatesM, designM, asScalar<int>(nForced), asScalar<double>(totalSS)));
  return result;
  END_RCPP
}

namespace {

const R_CallMethodDef callMethods[] = {
    {"_Tarvex_stepOne", reinterpret_cast<DL_FUNC>(&_Tarvex_stepOne), 12},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" attribute_visible void R_init_Tarvex(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, callMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
