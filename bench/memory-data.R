# Peak memory a selection adds above its data frame, for data of 4 x 10^5 rows
# and 40 columns and of 10^6 rows and 100 columns: the selection alone
# (everything before the final fit), the whole stepwise() call, lm() of the
# selected model and leaps::regsubsets(), each as the high-water mark (VmHWM)
# of a fresh process less its resident size once the data exists; and the
# timings of the same calls, side by side in one run. Each figure is measured
# twice: with glibc's allocator as it comes, whose threshold for mapping large
# blocks rises as blocks are freed (so that the heap it keeps depends on the
# order of earlier allocations), and with that threshold fixed at 128 KB
# (MALLOC_MMAP_THRESHOLD_), where the high-water mark follows the memory in
# use. Run from the package root:
#   Rscript bench/memory-data.R      (about 10 minutes)
# Writes bench/results/memory-data.md.
sizes <- list(c(n = 4e5, p = 40), c(n = 1e6, p = 100))
one_run <- '
args <- commandArgs(TRUE)
what <- args[1]; n <- as.numeric(args[2]); p <- as.numeric(args[3])
suppressPackageStartupMessages(library(Tarvex))
source("bench/common-data.R")
kb <- function(field) {
  line <- grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
# Built a column at a time, so that no garbage of its making is there for the
# measured call to reuse.
set.seed(1)
frame <- data.frame(y = rnorm(n, sd = 3))
beta <- c(seq(2, 0.1, length.out = 20), rep(0, p - 20))
for (j in seq_len(p)) {
  x <- rnorm(n)
  frame[[paste0("x", j)]] <- x
  if (beta[j] != 0) frame$y <- frame$y + beta[j] * x
}
rm(x)
upper <- reformulate(paste0("x", seq_len(p)), "y")
selected <- if (what == "lm") readLines(args[4])
invisible(gc())
# The high-water mark so far is that of building the data; start afresh.
cat("5", file = "/proc/self/clear_refs")
before <- kb("VmRSS")
seconds <- system.time(
  if (what == "selection") {
    sel <- if ("refit" %in% names(formals(stepwise))) {
      stepwise(upper, frame, direction = "forward", refit = FALSE)
    } else {
      ctx <- prepared_selection(frame, upper)
      Tarvex:::run_selection(ctx, "forward", 0.15, 0.15, 2 * p + 1)
    }
  } else if (what == "stepwise") {
    sel <- stepwise(upper, frame, direction = "forward")
    if (length(args) > 3) writeLines(sel$selected, args[4])
  } else if (what == "lm") {
    fit <- lm(reformulate(selected, "y"), frame)
  } else {
    rs <- leaps::regsubsets(upper, frame, method = "forward", nvmax = p)
  }
)[["elapsed"]]
cat(sprintf("%.1f %.1f %.2f", (kb("VmHWM") - before) / 1024,
            as.numeric(utils::object.size(frame)) / 2^20, seconds))
'
run <- function(what, size, extra = character(0)) {
  one <- function(env) {
    out <- system2("Rscript", c("-e", shQuote(one_run), what, size[["n"]],
                                size[["p"]], extra), stdout = TRUE, env = env)
    as.numeric(strsplit(utils::tail(out, 1), " ")[[1]])
  }
  v <- one(character(0))
  v[4] <- one("MALLOC_MMAP_THRESHOLD_=131072")[1]
  message(what, " ", size[["n"]], " x ", size[["p"]], ": ", v[1], " MB (",
          v[4], " MB at a fixed threshold) over ", v[2], " MB in ", v[3], " s")
  v
}
lines <- c(
  "# Peak memory above the data frame", "",
  sprintf("Measured %s; %s, %d cores. Each figure is the high-water mark (VmHWM) of a fresh process less its resident size once the data frame exists; forward selections by AIC, one core. The second pair of columns has glibc's threshold for mapping large blocks fixed at 128 KB (`MALLOC_MMAP_THRESHOLD_=131072`), so that the high-water mark follows the memory in use rather than the heap the allocator keeps.",
          format(Sys.Date()), R.version.string, parallel::detectCores()), "",
  "| rows x columns | data frame (MB) | call | added at peak (MB) | ratio to the data frame | at a fixed mmap threshold (MB) | ratio | seconds |",
  "|---|---|---|---|---|---|---|---|"
)
labels <- c(selection = "the selection (before the final fit)",
            stepwise = "`stepwise()`, with the final `lm()`",
            lm = "`lm()` of the selected model alone",
            regsubsets = "`leaps::regsubsets()`")
for (size in sizes) {
  selected <- tempfile()
  figures <- list(stepwise = run("stepwise", size, selected))
  figures$selection <- run("selection", size)
  figures$lm <- run("lm", size, selected)
  figures$regsubsets <- run("regsubsets", size)
  unlink(selected)
  for (what in names(labels)) {
    v <- figures[[what]]
    lines <- c(lines, sprintf("| %g x %g | %.0f | %s | %.0f | %.2f | %.0f | %.2f | %.2f |",
                              size[["n"]], size[["p"]], v[2], labels[[what]],
                              v[1], v[1] / v[2], v[4], v[4] / v[2], v[3]))
  }
  over <- (figures$stepwise[c(1, 4)] - figures$lm[c(1, 4)]) / figures$lm[2]
  lines <- c(lines, sprintf("| %g x %g | | `stepwise()` less `lm()` alone | | %.2f | | %.2f | |",
                            size[["n"]], size[["p"]], over[1], over[2]))
}
dir.create("bench/results", showWarnings = FALSE)
writeLines(lines, "bench/results/memory-data.md")
cat(lines, sep = "\n")
