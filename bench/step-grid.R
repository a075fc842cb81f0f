# Whole selections by AIC against leaps::regsubsets(nvmax = p) over a grid of
# shapes: forward, backward and "both" (against regsubsets' forward), whole
# calls of stepwise() with their final lm(), on seeded Gaussian data (20 of p
# columns with effects). One core: run with the BLAS on one thread, e.g.
#   OPENBLAS_NUM_THREADS=1 taskset -c 7 Rscript bench/step-grid.R [cells]
# where `cells` (optional) are shapes such as 1000x300 100000x100 (n as %g
# prints it). The two methods are timed side by side, alternating, median of 3
# (see time_side_by_side()). Writes bench/results/step-grid.{csv,md,png}; a
# run of some cells replaces their rows of the csv file and keeps the others,
# so that cells can run side by side on cores of their own.
Sys.setenv(OPENBLAS_NUM_THREADS = "1", OMP_NUM_THREADS = "1",
           MKL_NUM_THREADS = "1")
source("bench/common.R")
shapes <- data.frame(n = c(500, 1e3, 1e3, 5e3, 1e4, 1e4, 1e5, 1e6),
                     p = c(30, 20, 300, 150, 100, 300, 100, 100))
shapes_all <- shapes
label <- function(n, p) sprintf("%gx%d", n, p)
wanted <- commandArgs(trailingOnly = TRUE)
all_cells <- length(wanted) == 0
if (!all_cells) shapes <- shapes[label(shapes$n, shapes$p) %in% wanted, ]
reps <- 3

rows <- list()
for (i in seq_len(nrow(shapes))) {
  n <- shapes$n[i]
  p <- shapes$p[i]
  frame <- bench_frame(n, p)
  upper <- reformulate(paste0("x", seq_len(p)), "y")
  invisible(gc())
  for (direction in c("forward", "backward", "both")) {
    method <- if (direction == "backward") "backward" else "forward"
    sel <- stepwise(upper, frame, direction = direction, criterion = "AIC",
                    progress = FALSE)
    rs <- leaps::regsubsets(upper, frame, method = method, nvmax = p)
    size <- length(sel$selected)
    same <- setequal(names(stats::coef(rs, size))[-1], sel$selected)
    rm(sel, rs)
    t <- time_side_by_side(list(
      stepwise = function() stepwise(upper, frame, direction = direction,
                                     criterion = "AIC", progress = FALSE),
      regsubsets = function() leaps::regsubsets(upper, frame, method = method,
                                                nvmax = p)
    ), reps)
    row <- data.frame(n = n, p = p, direction = direction,
                      stepwise = t[["stepwise"]], regsubsets = t[["regsubsets"]],
                      ratio = t[["stepwise"]] / t[["regsubsets"]],
                      terms = size, same_terms = same)
    message(sprintf("%s %-8s stepwise %.3f s  regsubsets %.3f s  ratio %.2f",
                    label(n, p), direction, row$stepwise, row$regsubsets,
                    row$ratio))
    rows[[length(rows) + 1L]] <- row
  }
  rm(frame)
}
results <- do.call(rbind, rows)
print(results, row.names = FALSE)
csv <- "bench/results/step-grid.csv"
if (!all_cells && file.exists(csv)) {
  # Read just before writing: another run of other cells may have written.
  old <- utils::read.csv(csv)
  old <- old[!paste(old$n, old$p) %in% paste(results$n, results$p), ]
  results <- rbind(old[names(results)], results)
}
shape_order <- match(paste(results$n, results$p), paste(shapes_all$n, shapes_all$p))
results <- results[order(shape_order, match(results$direction,
                                            c("forward", "backward", "both"))), ]
tmp <- paste0(csv, ".tmp", Sys.getpid())
utils::write.csv(results, tmp, row.names = FALSE)
file.rename(tmp, csv)
cells <- unique(results[c("n", "p")])
ratio_of <- function(n, p, d) {
  r <- results[results$n == n & results$p == p & results$direction == d, ]
  sprintf("%.2f (%.3f / %.3f s)", r$ratio, r$stepwise, r$regsubsets)
}
table <- vapply(seq_len(nrow(cells)), function(i) {
  n <- cells$n[i]
  p <- cells$p[i]
  sprintf("| %g × %d | %s | %s | %s |", n, p, ratio_of(n, p, "forward"),
          ratio_of(n, p, "backward"), ratio_of(n, p, "both"))
}, character(1))
# Notes written by hand below the table (from "## " on) are kept.
md <- "bench/results/step-grid.md"
notes <- if (file.exists(md)) readLines(md) else character(0)
notes <- if (any(startsWith(notes, "## "))) {
  c("", notes[which(startsWith(notes, "## "))[1]:length(notes)])
}
writeLines(c(
  sprintf(paste("stepwise() / leaps::regsubsets(nvmax = p) by AIC, whole calls",
                "with the final lm(), one core, median of %d alternating runs",
                "side by side (stepwise / regsubsets seconds in brackets);",
                "\"both\" against regsubsets' forward. Last written %s, %s."),
          reps, format(Sys.Date()), R.version.string), "",
  "| n × p | forward | backward | both |", "|---|---|---|---|", table, "",
  sprintf("Same terms as regsubsets' model of the same size: %d of %d selections.",
          sum(results$same_terms), nrow(results)),
  notes
), md)

grDevices::png("bench/results/step-grid.png", width = 900, height = 500)
graphics::par(mar = c(6, 4, 3, 1))
m <- matrix(results$ratio, nrow = 3,
            dimnames = list(c("forward", "backward", "both"),
                            label(cells$n, cells$p)))
graphics::barplot(m, beside = TRUE, las = 2, legend.text = TRUE,
                  main = "stepwise() / regsubsets()", ylab = "ratio",
                  ylim = c(0, max(1.2, m)))
graphics::abline(h = c(0.5, 1), lty = c(2, 1), col = "red")
invisible(grDevices::dev.off())
