# Peak memory of one step beyond what R already holds, against the size of its
# design and candidate matrices together. Each point runs in a fresh process so
# that its high-water mark is its own. Run from the package root:
#   Rscript bench/memory.R        Writes bench/results/memory.md.
points <- expand.grid(n = c(1e4, 1e5), terms = c(5, 20, 100),
                      candidates = c(20, 100), direction = c("forward", "backward"),
                      stringsAsFactors = FALSE)
points <- points[points$direction == "forward" | points$candidates <= points$terms, ]
one_point <- '
args <- as.numeric(commandArgs(TRUE)[1:3]); backward <- commandArgs(TRUE)[4] == "backward"
suppressPackageStartupMessages(library(Tarvex))
kb <- function(field) {
  line <- grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
n <- args[1]; terms <- args[2]; k <- args[3]
set.seed(1)
y <- matrix(rnorm(n))
design <- cbind(1, matrix(rnorm(n * (terms + if (backward) 0 else 0)), n))
candidates <- if (backward) matrix(0, 0, 0) else matrix(rnorm(n * k), n)
invisible(gc())
before <- kb("VmRSS")
invisible(stepOne(backward, 1L, as.integer(n), 1, 1e-7, "", "AIC", y, candidates,
                  design, as.integer(if (backward) terms - k else 0), 1))
peak <- kb("VmHWM")
inputs <- (length(design) + length(candidates)) * 8 / 1024
cat(sprintf("%.1f %.1f", (peak - before) / 1024, inputs / 1024))
'
rows <- lapply(seq_len(nrow(points)), function(i) {
  pt <- points[i, ]
  out <- system2("Rscript", c("-e", shQuote(one_point), pt$n, pt$terms,
                              pt$candidates, pt$direction), stdout = TRUE)
  v <- as.numeric(strsplit(utils::tail(out, 1), " ")[[1]])
  data.frame(pt, extra_mb = v[1], inputs_mb = v[2], ratio = v[1] / v[2])
})
results <- do.call(rbind, rows)
print(results)
dir.create("bench/results", showWarnings = FALSE)
writeLines(c(
  "Memory a step adds at its peak (high-water mark minus the resident size before the call), against the size of its design and candidate matrices.", "",
  "| direction | n | terms | candidates | inputs (MB) | added at peak (MB) | ratio |",
  "|---|---|---|---|---|---|---|",
  sprintf("| %s | %g | %d | %d | %.1f | %.1f | %.2f |", results$direction, results$n,
          results$terms, results$candidates, results$inputs_mb, results$extra_mb,
          results$ratio)
), "bench/results/memory.md")
