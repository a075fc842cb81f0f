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

# This session's installed Tarvex copied into a library of its own, `change`
# applied to the copy's folder as another installation or build would differ.
copied_build <- function(change, env = parent.frame()) {
  lib <- withr::local_tempdir("lib", .local_envir = env)
  file.copy(getNamespaceInfo("Tarvex", "path"), lib, recursive = TRUE)
  change(file.path(lib, "Tarvex"))
  lib
}

# Has the workers of `cluster` load Tarvex from `lib` first (finding what it
# needs in this session's libraries), as a user's cluster may have before a
# selection begins.
load_tarvex_from <- function(cluster, lib) {
  load <- function(paths) {
    .libPaths(paths)
    loadNamespace("Tarvex")
    NULL
  }
  environment(load) <- globalenv() # sent without the test's frames
  invisible(parallel::clusterCall(cluster, load, c(lib, .libPaths())))
}

# Worker processes started from here on find no library of R_LIBS; those
# that read no site environment file (`--no-environ`) find no site or user
# library either, only R's own.
local_bare_libraries <- function(env = parent.frame()) {
  none <- file.path(tempdir(), "no-library")
  withr::local_envvar(R_LIBS = "", R_LIBS_SITE = none, R_LIBS_USER = none,
                      .local_envir = env)
}

# A socket cluster of `size` workers that find only R's own library.
bare_cluster <- function(size = 2, env = parent.frame()) {
  local_bare_libraries()
  cluster <- parallel::makePSOCKcluster(size, rscript_args = "--no-environ")
  withr::defer(parallel::stopCluster(cluster), envir = env)
  cluster
}

test_that("socket workers without R_LIBS run this session's libraries", {
  skip_on_cran()
  here <- getNamespaceInfo("Tarvex", "path")
  cluster <- bare_cluster()
  # Left to themselves the workers would find neither this build nor Rcpp.
  before <- parallel::clusterEvalQ(
    cluster, find.package(c("Tarvex", "Rcpp", "DBI"), quiet = TRUE)
  )
  expect_identical(unique(lengths(before)), 0L)
  sel <- stepwise(Fertility ~ ., swiss, criterion = "SL", workers = cluster)
  expect_identical(sel$history, stepwise(Fertility ~ ., swiss,
                                         criterion = "SL")$history)
  expect_equal(coef(sel), coef(lm(formula(sel), swiss)), tolerance = 1e-12)
  loaded <- parallel::clusterEvalQ(cluster, c(
    find.package("Tarvex"), getNamespaceInfo("Tarvex", "path"),
    getLoadedDLLs()[["Tarvex"]][["path"]]
  ))
  dll <- getLoadedDLLs()[["Tarvex"]][["path"]]
  for (worker in loaded) expect_identical(worker, c(here, here, dll))
})

test_that("the database's own workers run this session's build", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("DBI")
  here <- getNamespaceInfo("Tarvex", "path")
  # The workers started here find Tarvex only in this session's paths; those
  # of the cluster find DBI and the drivers only there too.
  local_bare_libraries()
  cluster <- bare_cluster()
  formula <- mpg ~ wt + hp + qsec + drat + disp
  reference <- stepwise(formula, mtcars, criterion = "SL")
  for (backend in c("sqlite", "duckdb")) {
    skip_if_not_installed(if (backend == "duckdb") "duckdb" else "RSQLite")
    seen <- withr::local_tempdir()
    src <- partition_source(backend, mtcars, env = environment())
    con <- src$con
    open <- src$reopen
    # Each worker says which Tarvex it runs as it opens its connection.
    connect <- local(function() {
      writeLines(getNamespaceInfo("Tarvex", "path"),
                 file.path(seen, Sys.getpid()))
      open()
    }, list2env(list(open = open, seen = seen)))
    for (workers in list(2, cluster)) {
      for (reduce in c("rows", "database")) {
        label <- paste(backend, reduce, class(workers)[1])
        unlink(list.files(seen, full.names = TRUE))
        sel <- stepwise(formula, con, table = "parts", criterion = "SL",
                        reduce = reduce, workers = workers, connect = connect,
                        partition = "hp")
        expect_identical(sel$history$term, reference$history$term,
                         label = label)
        expect_equal(coef(sel), coef(reference), tolerance = 1e-10,
                     label = label)
        ran <- unique(unlist(lapply(list.files(seen, full.names = TRUE),
                                    readLines)))
        expect_identical(ran, here, label = label)
      }
    }
  }
})

test_that("a worker that runs another build of Tarvex is refused", {
  skip_on_cran()
  here <- getNamespaceInfo("Tarvex", "path")
  built <- unname(read.dcf(file.path(here, "DESCRIPTION"), "Built")[1, 1])
  dll <- getLoadedDLLs()[["Tarvex"]][["path"]]
  library_md5 <- unname(tools::md5sum(dll))
  other_time <- sub("; [^;]* UTC;", "; 2001-02-03 04:05:06 UTC;", built)
  cases <- list(
    # Installed at another time: the same version number, another build.
    installed = list(change = function(copy) {
      description <- read.dcf(file.path(copy, "DESCRIPTION"))
      description[, "Built"] <- other_time
      write.dcf(description, file.path(copy, "DESCRIPTION"))
    }, shows = function(copy) c(other_time, built)),
    # A rebuilt compiled library under the same DESCRIPTION.
    rebuilt = list(change = function(copy) {
      con <- file(sub(here, copy, dll, fixed = TRUE), "ab")
      writeBin(as.raw(0), con)
      close(con)
    }, shows = function(copy) {
      c(library_md5, tools::md5sum(sub(here, copy, dll, fixed = TRUE)))
    })
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    lib <- copied_build(case$change)
    cluster <- bare_cluster()
    # The second worker loaded the other build before the selection began.
    load_tarvex_from(cluster[2], lib)
    error <- expect_error(
      stepwise(Fertility ~ ., swiss, criterion = "SL", workers = cluster),
      "Worker 2 of `workers` (on ", fixed = TRUE, label = name
    )
    message <- conditionMessage(error)
    there <- normalizePath(file.path(lib, "Tarvex"), "/")
    shows <- c(there, normalizePath(lib, "/"), here, case$shows(there))
    for (shown in shows) {
      expect_match(message, shown, fixed = TRUE, label = name)
    }
  }
  # A copy of the same build, wherever it lies, is this session's build.
  lib <- copied_build(function(copy) NULL)
  cluster <- bare_cluster()
  load_tarvex_from(cluster, lib)
  sel <- stepwise(Fertility ~ ., swiss, criterion = "SL", workers = cluster)
  expect_identical(sel$history, stepwise(Fertility ~ ., swiss,
                                         criterion = "SL")$history)
})

test_that("workers score from past the pole under the leader's criterion", {
  skip_on_cran()
  skip_on_os("windows")
  # 25 rows and 23 predictors: the full model is past the pole of AICc and
  # HQc, which a backward selection leaves by the removals AIC prefers.
  set.seed(3)
  data <- data.frame(matrix(rnorm(25 * 23), 25))
  data$y <- data$X1 + rnorm(25)
  first <- drop1(lm(y ~ ., data))
  least <- rownames(first)[-1][which.min(first$RSS[-1])]
  for (criterion in c("AICc", "HQc")) {
    for (engine in c("reduced", "full")) {
      one <- suppressWarnings(stepwise(y ~ ., data, direction = "backward",
                                       criterion = criterion, engine = engine))
      label <- paste(criterion, engine)
      expect_gt(nrow(one$history), 1)
      expect_identical(one$history$term[1], least, label = label)
      for (workers in c(2, 4)) {
        many <- suppressWarnings(stepwise(y ~ ., data, direction = "backward",
                                          criterion = criterion,
                                          engine = engine, workers = workers))
        expect_same_selection(many, one, paste(label, workers))
      }
    }
  }
})
