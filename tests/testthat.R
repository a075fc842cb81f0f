library(testthat)
library(Tarvex)

test_check("Tarvex")
