# Which properties of a car explain its fuel consumption? A stepwise
# selection by AIC over every other column of mtcars, then the same question
# by significance level with two responses.
library(Tarvex)

selection <- stepwise(mpg ~ ., data = mtcars, criterion = "AIC")
summary(selection)

stepwise(cbind(mpg, qsec) ~ wt + hp + disp + drat + factor(cyl),
         data = mtcars, criterion = "SL", test = "Wilks", sle = 0.05,
         sls = 0.05)
