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

test_that("cluster workers here read the data's file, others get it by socket", {
  skip_on_cran()
  cluster <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cluster))
  data <- list(xw = matrix(c(1, -0, NA, Inf, 2^-1074, pi), 3), n = 3L)
  here <- Sys.info()[["nodename"]]
  path <- tempfile("worker-data")
  Tarvex:::write_worker_data(list(key = "k1", data = data), path)
  loads <- function(key, host) {
    unlist(parallel::clusterCall(cluster, Tarvex:::load_worker_data, key, path,
                                 host))
  }
  expect_identical(loads("k1", here), c(TRUE, TRUE))
  # Another machine's workers, or a file that is not this selection's, decline.
  expect_identical(loads("k1", "not-this-machine"), c(FALSE, FALSE))
  expect_identical(loads("k2", here), c(FALSE, FALSE))
  unlink(path)
  expect_identical(loads("k1", here), c(FALSE, FALSE))

  got <- function(key) Tarvex:::worker_store[[key]]
  for (host in list(here, "not-this-machine")) {
    key <- basename(tempfile("test"))
    Tarvex:::send_worker_data(cluster, key, data, host = host)
    for (stored in parallel::clusterCall(cluster, got, key)) {
      expect_identical(stored, data)
    }
    parallel::clusterCall(cluster, Tarvex:::drop_worker_data, key)
  }
  parallel::clusterCall(cluster, Tarvex:::drop_worker_data, "k1")
  expect_length(list.files(tempdir(), "^worker-data"), 0)
})

test_that("`workers` must be a count or a cluster", {
  for (bad in list(0, 1.5, "2", c(1, 2), NA)) {
    expect_error(stepwise(mpg ~ wt + hp, mtcars, workers = bad),
                 "`workers` must be a whole number", label = deparse1(bad))
  }
})
