# Workers for stepwise(): local forked processes or a cluster from
# parallel::makeCluster(). The weighted data reach each worker once per
# selection; every step then sends only column indices (see step_task()).

# What this process holds as a worker, by selection key.
worker_store <- new.env(parent = emptyenv())

worker_task <- function(task, key) run_task(task, worker_store[[key]])

# Attaches the packages `packages` in this order, those not attached yet; a
# package this worker can't load is left out.
attach_packages <- function(packages) {
  for (p in setdiff(packages, .packages())) {
    try(suppressPackageStartupMessages(attachNamespace(p)), silent = TRUE)
  }
  invisible(NULL)
}

store_worker_data <- function(key, data) {
  assign(key, data, envir = worker_store)
  invisible(NULL)
}

drop_worker_data <- function(key) {
  if (exists(key, envir = worker_store, inherits = FALSE)) {
    rm(list = key, envir = worker_store)
  }
  invisible(NULL)
}

# The workers a selection uses, checked once: a cluster whose workers run this
# build of Tarvex (see join_workers()), a number of processes to fork (more
# than one), or NULL for this process alone.
check_workers <- function(workers) {
  if (inherits(workers, "cluster")) return(join_workers(workers))
  if (!is.numeric(workers) || length(workers) != 1 || is.na(workers) ||
      workers < 1 || workers != round(workers)) {
    stop("`workers` must be a whole number of processes or a cluster from ",
         "`parallel::makeCluster()`, not ", describe(workers), ".",
         call. = FALSE)
  }
  check_worker_count(workers)
  # Forking is what makes the data free to share; without it, one process.
  if (workers == 1 || .Platform$OS.type == "windows") NULL else workers
}

# The selection's pool for the steps; `workers` as check_workers() gives it.
start_workers <- function(ctx, workers) {
  if (is.null(workers)) return(NULL)
  key <- basename(tempfile("selection"))
  data <- ctx[task_fields]
  if (inherits(workers, "cluster")) {
    # A worker that fails part way may hold the data already.
    tryCatch(send_worker_data(workers, key, data), error = function(e) {
      try(parallel::clusterCall(workers, drop_worker_data, key), silent = TRUE)
      stop("Can't send the selection's data to `workers`: ",
           conditionMessage(e), call. = FALSE)
    })
    return(list(cluster = workers, key = key, size = length(workers),
                own = FALSE))
  }
  store_worker_data(key, data) # the forked workers inherit it
  # Until the pool exists, nothing else would drop the stored copy.
  cluster <- tryCatch(parallel::makeForkCluster(workers), error = function(e) {
    drop_worker_data(key)
    stop("Can't start ", workers, " workers: ", conditionMessage(e),
         call. = FALSE)
  })
  tryCatch(join_workers(cluster), error = function(e) {
    try(parallel::stopCluster(cluster), silent = TRUE)
    drop_worker_data(key)
    stop(e)
  })
  list(cluster = cluster, key = key, size = as.integer(workers), own = TRUE)
}

# Workers on this machine read the data from one file, all at once; a socket
# carries it at a fraction of that speed, one worker after another, so it
# serves only the workers that cannot read the file (other machines). The file
# lies in this session's temporary directory, which only its user can read,
# and is gone when the call returns.
send_worker_data <- function(cluster, key, data,
                             host = Sys.info()[["nodename"]]) {
  path <- tempfile("worker-data", fileext = ".rds")
  on.exit(unlink(path))
  written <- tryCatch(write_worker_data(list(key = key, data = data), path),
                      error = function(e) FALSE)
  loaded <- if (written) {
    unlist(parallel::clusterCall(cluster, load_worker_data, key, path, host))
  } else {
    rep(FALSE, length(cluster))
  }
  for (i in which(!loaded)) {
    parallel::clusterCall(cluster[i], store_worker_data, key, data)
  }
  invisible(NULL)
}

write_worker_data <- function(stored, path) {
  con <- file(path, "wb")
  on.exit(close(con))
  serialize(stored, con, xdr = FALSE)
  TRUE
}

# Reads the data a selection wrote for its workers, if this worker runs on the
# same machine and finds the file under the selection's key.
load_worker_data <- function(key, path, host) {
  if (!identical(Sys.info()[["nodename"]], host) || !file.exists(path)) {
    return(FALSE)
  }
  stored <- tryCatch(readRDS(path), error = function(e) NULL)
  if (!identical(stored$key, key)) return(FALSE)
  store_worker_data(key, stored$data)
  TRUE
}

stop_workers <- function(pool) {
  if (is.null(pool)) return(invisible(NULL))
  # After a worker failed, the others are stopped or cleared all the same.
  if (pool$own) {
    for (k in seq_along(pool$cluster)) {
      # A worker that is gone can't be told to stop; its connection is closed
      # all the same.
      if (inherits(try(parallel::stopCluster(pool$cluster[k]), silent = TRUE),
                   "try-error")) {
        try(close(pool$cluster[[k]]$con), silent = TRUE)
      }
    }
    drop_worker_data(pool$key)
  } else {
    for (k in seq_along(pool$cluster)) {
      try(parallel::clusterCall(pool$cluster[k], drop_worker_data, pool$key),
          silent = TRUE)
    }
  }
  invisible(NULL)
}

# Every worker runs this package's own code, so it must run the very build
# this session runs: the same version number is not enough (a reinstall, a
# rebuilt library or another library's copy keep it). Before it loads
# anything, each worker is given this session's library paths ahead of its
# own, so that it finds the packages this session finds; then the build it
# loaded is compared with this session's. A build is known by the `Built`
# field of its installed DESCRIPTION (R version, platform and time of the
# installation) and the MD5 sums of its compiled library and of its R code's
# lazy-load database, so that any reinstall, rebuild or change of code shows.
# Every cluster a selection uses comes through here: the caller's, the forked
# pool of the steps and the socket workers of a database's shares. (Processes
# that mclapply() forks are copies of this one and share its loaded build.)
join_workers <- function(cluster) {
  arrive <- worker_build
  # Sent as it is, a function of this package's would load Tarvex on the
  # worker before its library paths are set.
  environment(arrive) <- baseenv()
  found <- tryCatch(parallel::clusterCall(cluster, arrive, .libPaths()),
                    error = function(e) {
                      worker_failure(cluster, "starting the selection", e)
                    })
  here <- session_build()
  for (k in seq_along(found)) {
    there <- found[[k]]
    where <- paste0("Worker ", k, " of `workers` (on ", there$host, ")")
    if (!is.null(there$error)) {
      stop(where, " can't load Tarvex from its library paths (",
           paste(there$paths, collapse = ", "), "): ", there$error,
           call. = FALSE)
    }
    if (!identical(there$build, here$build)) {
      stop(where, " loaded another build of Tarvex than this session's. ",
           "The worker's, from ", there$path, " (the worker's own library ",
           "paths: ", paste(there$own, collapse = ", "), "): ",
           describe_build(there$build), ". This session's, from ",
           here$path, ": ", describe_build(here$build), ". Workers must run ",
           "the same installed copy of Tarvex (on other machines, a copy of ",
           "this session's installed package) and load it only after they ",
           "get this session's library paths.", call. = FALSE)
    }
  }
  invisible(cluster)
}

# Which build of Tarvex this process runs, in a worker after putting `paths`
# ahead of its own library paths: the installed copy's folder and its build
# (see join_workers()), or the error of loading it, with the library paths
# the worker had and has. Sent with base R as its environment, so that it
# sets the paths before anything is loaded.
worker_build <- function(paths = NULL) {
  own <- .libPaths()
  if (!is.null(paths)) .libPaths(unique(c(paths, own)))
  md5 <- function(file) {
    if (is.null(file) || !file.exists(file)) return(NA_character_)
    unname(tools::md5sum(file))
  }
  out <- list(host = Sys.info()[["nodename"]], own = own, paths = .libPaths())
  loaded <- tryCatch(loadNamespace("Tarvex"), error = function(e) e)
  if (inherits(loaded, "error")) {
    out$error <- conditionMessage(loaded)
    return(out)
  }
  path <- getNamespaceInfo("Tarvex", "path")
  fields <- c("Version", "Built")
  description <- tryCatch(
    read.dcf(file.path(path, "DESCRIPTION"), fields = fields)[1, ],
    error = function(e) stats::setNames(rep(NA_character_, 2), fields)
  )
  out$path <- path
  out$build <- c(version = unname(description[["Version"]]),
                 built = unname(description[["Built"]]),
                 library = md5(getLoadedDLLs()[["Tarvex"]][["path"]]),
                 code = md5(file.path(path, "R", "Tarvex.rdb")))
  out
}

# This session's build, found once: it can't change while Tarvex is loaded.
build_cache <- new.env(parent = emptyenv())

session_build <- function() {
  if (is.null(build_cache$build)) build_cache$build <- worker_build()
  build_cache$build
}

describe_build <- function(build) {
  shown <- ifelse(is.na(build), "none", build)
  paste0("version ", shown[["version"]], ", built \"", shown[["built"]],
         "\", compiled library MD5 ", shown[["library"]], ", R code MD5 ",
         shown[["code"]])
}

# More local workers than cores only slow a selection down, and each takes one
# of R's 128 connections (3 of them are the console's).
check_worker_count <- function(workers) {
  if (workers <= 1) return(invisible())
  cores <- parallel::detectCores()
  if (!is.na(cores) && workers > cores) {
    stop("`workers` is ", workers, ", more than the ", cores, " cores R can ",
         "use here (`parallel::detectCores()`).", call. = FALSE)
  }
  # getAllConnections() counts the console's three too; showConnections()
  # would run a garbage collection first.
  free <- 128L - length(getAllConnections())
  if (workers > free) {
    stop("`workers` is ", workers, ", but R has only ", free, " free ",
         "connections for them (it allows 128 at once).", call. = FALSE)
  }
}

# The reduction of a data frame split by rows over workers: each reduces its
# share of the rows (see reduce_source()) and this process folds the factors
# they return. Forked workers read the data they inherit; a cluster's workers
# are sent their share a chunk at a time, so that this process never holds
# more than one chunk of it.
reduce_on_workers <- function(workers, source, reading) {
  cluster <- inherits(workers, "cluster")
  size <- if (cluster) length(workers) else workers
  shares <- even_parts(source$rows, size)
  if (cluster) {
    key <- basename(tempfile("rows"))
    on.exit(try(parallel::clusterCall(workers, drop_worker_data, key),
                silent = TRUE))
    for (k in seq_along(shares)) {
      ids <- shares[[k]]
      starts <- seq(1L, length(ids), by = source$chunk_rows)
      for (start in starts) {
        chunk_ids <- ids[start:min(length(ids), start + source$chunk_rows - 1L)]
        chunk <- list(data = rows_of(source$columns, chunk_ids),
                      w = if (!is.null(source$w)) source$w[chunk_ids],
                      ids = chunk_ids)
        on_worker(workers, k, "receiving its rows", add_worker_rows, key, chunk)
      }
    }
    results <- tryCatch(
      parallel::clusterApply(workers[seq_along(shares)], seq_along(shares),
                             reduce_worker_rows, key = key, reading = reading),
      error = function(e) worker_failure(workers, "reducing its rows", e)
    )
  } else {
    results <- parallel::mclapply(shares, function(rows) {
      source$rows <- rows
      reduce_source(source, reading)
    }, mc.cores = length(shares), mc.preschedule = TRUE)
    for (k in seq_along(results)) {
      if (inherits(results[[k]], "try-error") || is.null(results[[k]])) {
        why <- if (is.null(results[[k]])) "it stopped without a result" else
          conditionMessage(attr(results[[k]], "condition"))
        stop("Worker ", k, " of `workers` failed while reducing its rows: ",
             why, call. = FALSE)
      }
    }
  }
  combine_reductions(results)
}

# The reductions of consecutive shares of the rows as one.
combine_reductions <- function(results) {
  r <- NULL
  key <- ""
  layout <- NULL
  for (k in seq_along(results)) {
    part <- results[[k]]
    if (is.null(part$layout)) next
    if (is.null(layout)) layout <- part$layout
    if (!is.null(part$part$r)) r <- fold_rows(r, part$part$r)
    key <- paste(key, part$part$same)
  }
  first <- results[[1L]]
  list(part = list(r = r, same = match(key, key)), rows = NULL,
       layout = layout,
       n_responses = Find(Negate(is.na), lapply(results, `[[`, "n_responses"),
                          nomatch = NA_integer_),
       counts = Reduce(`+`, lapply(results, `[[`, "counts")),
       complete = unlist(lapply(results, `[[`, "complete"), use.names = FALSE),
       log_weights = Reduce(`+`, lapply(results, `[[`, "log_weights")),
       beyond = unique(unlist(lapply(results, `[[`, "beyond"))),
       level_counts = Reduce(add_level_counts,
                             lapply(results, `[[`, "level_counts")),
       groups = combine_groups(lapply(results, `[[`, "groups")))
}

add_worker_rows <- function(key, chunk) {
  chunks <- worker_store[[key]]
  chunks[[length(chunks) + 1L]] <- chunk
  assign(key, chunks, envir = worker_store)
  invisible(NULL)
}

# On a worker: the reduction of the chunks it was sent, each dropped once read.
reduce_worker_rows <- function(k, key, reading) {
  chunks <- worker_store[[key]]
  drop_worker_data(key)
  source <- list(kind = "list", chunks = chunks,
                 state = new.env(parent = emptyenv()))
  rm(chunks)
  reduce_source(source, reading)
}

# The tasks of a step on the pool's workers, balanced; a failure names the
# worker.
pool_apply <- function(pool, tasks) {
  tryCatch(
    parallel::clusterApplyLB(pool$cluster, tasks, worker_task, key = pool$key),
    error = function(e) {
      worker_failure(pool$cluster, "scoring the candidates of a step", e)
    }
  )
}

# `fun(...)` on worker `k` of the cluster, or an error that says which worker
# failed and while doing what.
on_worker <- function(cluster, k, doing, fun, ...) {
  tryCatch(parallel::clusterCall(cluster[k], fun, ...)[[1L]],
           error = function(e) {
             stop("Worker ", k, " of `workers` failed while ", doing, ": ",
                  conditionMessage(e), call. = FALSE)
           })
}

# The error of a call on every worker of `cluster`, naming the workers that
# no longer answer, or else the worker's own error.
worker_failure <- function(cluster, doing, e) {
  # A worker that answers at all is alive, whatever it answers (a result it
  # still owed, perhaps); one that is gone fails to be reached.
  answers <- vapply(seq_along(cluster), function(k) {
    !inherits(try(parallel::clusterCall(cluster[k], function() TRUE),
                  silent = TRUE), "try-error")
  }, logical(1))
  if (!all(answers)) {
    gone <- which(!answers)
    stop("Worker", if (length(gone) > 1) "s", " ", paste(gone, collapse = ", "),
         " of `workers` stopped answering while ", doing, " (",
         conditionMessage(e), ").", call. = FALSE)
  }
  stop("A worker of `workers` failed while ", doing, ": ",
       conditionMessage(e), call. = FALSE)
}
