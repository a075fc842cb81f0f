# One forward step on mtcars: which single predictor of fuel consumption lowers
# AIC the most, starting from the model with the intercept alone?
library(Tarvex)
y <- as.matrix(mtcars["mpg"])
intercept <- matrix(1, nrow(mtcars), 1)
candidates <- as.matrix(mtcars[c("cyl", "disp", "hp", "drat", "wt", "qsec")])
step <- stepOne(
  backward = FALSE, blockWidth = 1L, nObs = nrow(y), sigmaSq = 1,
  tolerance = 1e-7, mvTest = "Pillai", criterion = "AIC", responses = y,
  candidates = candidates, design = intercept, nForced = 0L, totalSS = 0
)
str(step)
cat("Best first predictor:", colnames(candidates)[step$SEQ], "\n")
