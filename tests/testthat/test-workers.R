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

test_that("cluster workers elsewhere get the data over the socket", {
  skip_on_cran()
  cluster <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cluster))
  data <- list(xw = matrix(c(1, -0, NA, Inf, 2^-1074, pi), 3), n = 3L)
  got <- function(key) Tarvex:::worker_store[[key]]
  # Workers on this machine read the file; a host name that is not theirs
  # makes every one of them decline it.
  for (host in list(Sys.info()[["nodename"]], "not-this-machine")) {
    key <- basename(tempfile("test"))
    Tarvex:::send_worker_data(cluster, key, data, host = host)
    for (stored in parallel::clusterCall(cluster, got, key)) {
      expect_identical(stored, data)
    }
    parallel::clusterCall(cluster, Tarvex:::drop_worker_data, key)
  }
  expect_length(list.files(tempdir(), "^worker-data"), 0)
})

test_that("`workers` must be a count or a cluster", {
  for (bad in list(0, 1.5, "2", c(1, 2), NA)) {
    expect_error(stepwise(mpg ~ wt + hp, mtcars, workers = bad),
                 "`workers` must be a whole number", label = deparse1(bad))
  }
})
