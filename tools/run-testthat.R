# Runs the testthat suite against the package installed in the library given
# as the first argument; ends with a one-line summary, headed by the second
# argument (one word; "testthat" by default), and a failing exit status when
# any expectation fails or any test errors.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]
label <- if (length(args) > 1) args[2] else "testthat"
# The whole suite, including what CRAN machines skip.
Sys.setenv(NOT_CRAN = "true")
# The files run side by side, one process each on up to eight of the cores
# this process may use, unless the caller says otherwise.
if (!nzchar(Sys.getenv("TESTTHAT_PARALLEL"))) {
  cores <- suppressWarnings(as.integer(system("nproc", intern = TRUE)))
  if (!length(cores) || is.na(cores)) cores <- parallel::detectCores()
  cores <- max(1L, min(8L, cores), na.rm = TRUE)
  Sys.setenv(TESTTHAT_PARALLEL = if (cores > 1) "true" else "false",
             TESTTHAT_CPUS = cores)
}
# R_LIBS too, so that worker processes started by the tests find this build.
Sys.setenv(R_LIBS = paste(c(lib, .libPaths()), collapse = .Platform$path.sep))
.libPaths(c(lib, .libPaths()))
results <- testthat::test_dir(
  "tests/testthat",
  package = "Tarvex", load_package = "installed", stop_on_failure = FALSE,
  reporter = testthat::ProgressReporter$new(show_praise = FALSE)
)
counts <- as.data.frame(results)
failed <- sum(counts$failed) + sum(counts$error)
cat(sprintf(
  "%s: %d passed, %d failed, %d skipped\n", label,
  sum(counts$passed), failed, sum(counts$skipped)
))
quit(status = if (failed > 0) 1 else 0)
