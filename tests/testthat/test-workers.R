test_that("forked workers: entries to the last bit, removals the same terms", {
  skip_on_cran()
  skip_on_os("windows")
  for (criterion in c("SL", "AIC")) {
    one <- stepwise(mpg ~ ., mtcars, direction = "forward",
                    criterion = criterion, sle = 0.3)
    four <- stepwise(mpg ~ ., mtcars, direction = "forward",
                     criterion = criterion, sle = 0.3, workers = 4)
    expect_identical(four$history, one$history, label = criterion)
    back_one <- stepwise(mpg ~ wt + hp + qsec + factor(cyl) + drat + disp,
                         mtcars, direction = "backward", criterion = criterion)
    back_two <- stepwise(mpg ~ wt + hp + qsec + factor(cyl) + drat + disp,
                         mtcars, direction = "backward", criterion = criterion,
                         workers = 2)
    expect_identical(back_two$selected, back_one$selected, label = criterion)
    expect_equal(back_two$history, back_one$history, tolerance = 1e-10)
  }
})

test_that("a socket cluster gets the data once and keeps nothing after", {
  skip_on_cran()
  cluster <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cluster))
  both <- stepwise(Fertility ~ ., swiss, criterion = "SL", workers = cluster)
  expect_identical(both$history, stepwise(Fertility ~ ., swiss,
                                          criterion = "SL")$history)
  left <- parallel::clusterEvalQ(cluster, ls(Tarvex:::worker_store))
  expect_identical(unique(lengths(left)), 0L)
})

test_that("`workers` must be a count or a cluster", {
  for (bad in list(0, 1.5, "2", c(1, 2), NA)) {
    expect_error(stepwise(mpg ~ wt + hp, mtcars, workers = bad),
                 "`workers` must be a whole number", label = deparse1(bad))
  }
})
