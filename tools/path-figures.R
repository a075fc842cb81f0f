# Draws the pictures of a selection's path shown in the README into
# man/figures/. Run from the package's top folder with Tarvex installed:
# Rscript tools/path-figures.R [library]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
library(Tarvex)
set.seed(27)
n <- 400
d <- as.data.frame(matrix(rnorm(n * 8), n, 8, dimnames = list(NULL,
                                                              paste0("x", 1:8))))
d$group <- factor(sample(c("a", "b", "c"), n, TRUE))
d$y <- 2 * d$x1 - 1.5 * d$x2 + d$x3 + 0.5 * d$x4 + 0.2 * d$x5 +
  c(a = 0, b = 0.6, c = -0.4)[as.character(d$group)] + rnorm(n, sd = 2)
sel <- stepwise(y ~ ., d, direction = "forward", criterion = "SBC",
                folds = 10, validation = 0.25, choose = "CV", stop = 20)
for (type in c("criteria", "coefficients", "error")) {
  grDevices::png(file.path("man", "figures", paste0("path-", type, ".png")),
                 width = 900, height = 600, res = 110)
  plot(sel, type)
  grDevices::dev.off()
}
