# Sharded databases for the tests that need one, built from throwaway
# servers on free ports of 127.0.0.1 and removed when the suite ends:
# - PostgreSQL: a coordinator and `shards` servers (each started as
#   helper-postgres.R starts its own), the coordinator's table `name`
#   partitioned by list on the column `shard`, each partition a postgres_fdw
#   foreign table on its shard (asynchronous, with partitionwise aggregates);
# - ClickHouse: one server whose `Distributed` table spreads over local
#   shards (a database per shard, all on this server).

# Runs `f` when the suite ends, or (outside a test run, as in bench/) when
# this process does.
at_end <- function(f) {
  tryCatch(withr::defer(f(), envir = testthat::teardown_env()),
           error = function(e) {
             reg.finalizer(postgres_state, function(e) f(), onexit = TRUE)
           })
}

# A coordinator and `shards` shard servers; `servers` (the coordinator first)
# as postgres_start() describes them, or a skip naming why they can't start.
sharded_postgres <- function(shards = 2L) {
  if (is.null(postgres_state$sharded)) {
    servers <- list()
    for (i in seq_len(shards + 1L)) {
      server <- postgres_start()
      if (!isTRUE(server$ok)) break
      servers[[i]] <- server
    }
    postgres_state$sharded <- if (length(servers) == shards + 1L) {
      list(ok = TRUE, servers = servers)
    } else {
      for (s in servers) postgres_stop(s)
      list(ok = FALSE, reason = server$reason)
    }
    if (postgres_state$sharded$ok) {
      pid <- Sys.getpid()
      stop_all <- function() {
        if (!identical(pid, Sys.getpid())) return(invisible())
        for (s in postgres_state$sharded$servers) postgres_stop(s)
      }
      at_end(stop_all)
    }
  }
  state <- postgres_state$sharded
  if (!isTRUE(state$ok)) {
    testthat::skip(paste("no sharded PostgreSQL:", state$reason))
  }
  state$servers
}

# Writes `rows` (with a column `shard` of the shard numbers 1, 2, ...) across
# the shards as table `name` of each, and makes the coordinator's table
# `name` of foreign partitions over them. `slow`: shards whose table is a
# view that takes 4 milliseconds a row, for a shard to be stopped mid-query.
write_sharded <- function(servers, name, rows, slow = integer(0)) {
  coordinator <- postgres_connector(servers[[1L]])()
  on.exit(DBI::dbDisconnect(coordinator))
  q <- function(con, x) as.character(DBI::dbQuoteIdentifier(con, x))
  types <- vapply(rows, function(x) {
    if (is.character(x) || is.factor(x)) "text" else if (is.integer(x))
      "integer" else "double precision"
  }, character(1))
  columns <- paste(q(coordinator, names(rows)), types, collapse = ", ")
  DBI::dbExecute(coordinator, "CREATE EXTENSION IF NOT EXISTS postgres_fdw")
  DBI::dbExecute(coordinator, paste("DROP TABLE IF EXISTS",
                                    q(coordinator, name), "CASCADE"))
  DBI::dbExecute(coordinator, paste0(
    "CREATE TABLE ", q(coordinator, name), " (", columns,
    ") PARTITION BY LIST (shard)"))
  for (i in seq_len(length(servers) - 1L)) {
    server <- servers[[i + 1L]]
    con <- postgres_connector(server)()
    part <- rows[rows$shard == i, , drop = FALSE]
    stored <- if (i %in% slow) paste0(name, "_rows") else name
    DBI::dbExecute(con, paste("DROP VIEW IF EXISTS", q(con, name)))
    DBI::dbWriteTable(con, stored, part, overwrite = TRUE)
    if (i %in% slow) {
      DBI::dbExecute(con, paste0(
        "CREATE VIEW ", q(con, name), " AS SELECT * FROM ", q(con, stored),
        " WHERE pg_sleep(0.004) IS NOT NULL"))
    }
    DBI::dbExecute(con, "ANALYZE")
    DBI::dbDisconnect(con)
    shard <- paste0("shard", i)
    DBI::dbExecute(coordinator, paste0(
      "CREATE SERVER IF NOT EXISTS ", shard, " FOREIGN DATA WRAPPER ",
      "postgres_fdw OPTIONS (host '127.0.0.1', port '", server$port,
      "', dbname 'postgres', async_capable 'true')"))
    DBI::dbExecute(coordinator, paste0(
      "CREATE USER MAPPING IF NOT EXISTS FOR CURRENT_USER SERVER ", shard,
      " OPTIONS (user 'tarvex', password '", server$password, "')"))
    DBI::dbExecute(coordinator, paste0(
      "CREATE FOREIGN TABLE ", q(coordinator, paste0(name, "_", i)),
      " PARTITION OF ", q(coordinator, name), " FOR VALUES IN (", i,
      ") SERVER ", shard, " OPTIONS (table_name ",
      DBI::dbQuoteString(coordinator, name), ")"))
  }
  DBI::dbExecute(coordinator, paste(
    "ALTER DATABASE postgres SET enable_partitionwise_aggregate = on"))
  # The partitions' sizes, without which the planner takes them for small
  # and sums their rows here when asked for hundreds of sums.
  DBI::dbExecute(coordinator, paste("ANALYZE", q(coordinator, name)))
  invisible(TRUE)
}

# A connection to the coordinator (i = 0) or to shard i. The connectors are
# made here: a worker that runs the function has none of the tests' helpers.
sharded_connector <- function(servers) {
  connectors <- lapply(servers, postgres_connector)
  function(i = 0) connectors[[i + 1L]]()
}

# The ClickHouse server: started at the first call and stopped when the
# suite ends; a skip naming why where it can't start.
clickhouse_server <- function() {
  if (is.null(postgres_state$clickhouse)) {
    postgres_state$clickhouse <- clickhouse_start()
    if (isTRUE(postgres_state$clickhouse$ok)) {
      pid <- Sys.getpid()
      at_end(function() {
        if (identical(pid, Sys.getpid())) {
          clickhouse_stop(postgres_state$clickhouse)
        }
      })
    }
  }
  server <- postgres_state$clickhouse
  if (!isTRUE(server$ok)) {
    testthat::skip(paste("no ClickHouse server:", server$reason))
  }
  server
}

clickhouse_start <- function(shards = 3L) {
  failed <- function(reason) list(ok = FALSE, reason = reason)
  if (!requireNamespace("RClickhouse", quietly = TRUE)) {
    return(failed("the RClickhouse package is not installed"))
  }
  program <- Sys.which("clickhouse-server")
  if (!nzchar(program)) {
    return(failed("no clickhouse-server program on the PATH"))
  }
  dir <- tempfile("tarvex-ch-")
  dir.create(dir, mode = "0700")
  port <- free_port()
  http <- free_port()
  replica <- function(i) {
    paste0("<shard><replica><host>127.0.0.1</host><port>", port,
           "</port><default_database>shard", i,
           "</default_database></replica></shard>")
  }
  writeLines(c(
    "<?xml version=\"1.0\"?>", "<yandex>",
    paste0("<logger><level>warning</level><log>", dir, "/server.log</log>",
           "<errorlog>", dir, "/error.log</errorlog><console>0</console>",
           "</logger>"),
    "<listen_host>127.0.0.1</listen_host>",
    paste0("<tcp_port>", port, "</tcp_port><http_port>", http,
           "</http_port>"),
    paste0("<path>", dir, "/data/</path><tmp_path>", dir, "/tmp/</tmp_path>"),
    "<users_config>users.xml</users_config>",
    "<default_profile>default</default_profile>",
    "<default_database>default</default_database>",
    "<mark_cache_size>104857600</mark_cache_size>",
    paste0("<remote_servers><shards>",
           paste(vapply(seq_len(shards), replica, ""), collapse = ""),
           "</shards></remote_servers>"),
    "</yandex>"), file.path(dir, "config.xml"))
  writeLines(c(
    "<?xml version=\"1.0\"?>", "<yandex>",
    "<profiles><default><max_threads>2</max_threads><log_queries>1</log_queries></default></profiles>",
    paste0("<users><default><password></password><networks><ip>127.0.0.1",
           "</ip></networks><profile>default</profile><quota>default",
           "</quota></default></users>"),
    "<quotas><default></default></quotas>", "</yandex>"),
    file.path(dir, "users.xml"))
  withr::local_envvar(c(LD_PRELOAD = NA, ASAN_OPTIONS = NA,
                        UBSAN_OPTIONS = NA))
  command <- if (nzchar(Sys.which("setsid"))) "setsid" else program
  args <- c(if (command != program) program,
            paste0("--config-file=", file.path(dir, "config.xml")))
  pid_file <- file.path(dir, "pid")
  # With none of this process's descriptors beyond the standard ones: a test
  # run's workers talk to their parent through them.
  system2("bash", c("-c", shQuote(paste(
    close_descriptors, paste(shQuote(c(command, args)), collapse = " "),
    "< /dev/null >", shQuote(file.path(dir, "out.log")), "2>&1 & echo $! >",
    shQuote(pid_file)))))
  server <- list(ok = FALSE, dir = dir, port = port, shards = shards,
                 pid = suppressWarnings(as.integer(readLines(pid_file))))
  for (i in 1:60) {
    con <- tryCatch(DBI::dbConnect(RClickhouse::clickhouse(),
                                   host = "127.0.0.1", port = port),
                    error = function(e) NULL)
    if (!is.null(con)) break
    Sys.sleep(0.5)
  }
  if (is.null(con)) {
    reason <- paste("clickhouse-server did not start:",
                    tail_of(file.path(dir, "error.log")),
                    tail_of(file.path(dir, "out.log")))
    clickhouse_stop(server)
    return(failed(reason))
  }
  DBI::dbDisconnect(con)
  server$ok <- TRUE
  # As for PostgreSQL: a process killed before its end stops the server
  # through a watcher.
  script <- paste0("while kill -0 ", Sys.getpid(), " 2>/dev/null; do sleep 2;",
                   " done; kill ", server$pid, " 2>/dev/null; sleep 2; rm -rf ",
                   shQuote(dir))
  system2("bash", c("-c", shQuote(paste(close_descriptors, script))),
          stdout = FALSE, stderr = FALSE, wait = FALSE)
  server
}

# Shell code (bash's: sh stops at a descriptor that is not open) that closes
# the descriptors 3 to 30 it inherited.
close_descriptors <- paste0(
  "for fd in $(seq 3 30); do eval \"exec $fd>&-\" 2>/dev/null; done; ")

# Runs shell code `command` in the background, after `delay` seconds.
run_later <- function(command, delay) {
  system2("bash", c("-c", shQuote(paste0(close_descriptors, "sleep ", delay,
                                       "; ", command))),
          stdout = FALSE, stderr = FALSE, wait = FALSE)
}

clickhouse_stop <- function(server) {
  if (length(server$pid) && !is.na(server$pid)) {
    tools::pskill(server$pid)
    for (i in 1:20) {
      if (!dir.exists(file.path("/proc", server$pid))) break
      Sys.sleep(0.25)
    }
  }
  unlink(server$dir, recursive = TRUE)
}

clickhouse_connector <- function(server, database = "default") {
  force(server)
  function() {
    DBI::dbConnect(RClickhouse::clickhouse(), host = "127.0.0.1",
                   port = server$port, db = database)
  }
}

# Writes `rows` (with a column `shard`) as table `name` of each shard's
# database and a Distributed table `name` of the default database over them.
write_clickhouse <- function(server, name, rows) {
  con <- clickhouse_connector(server)()
  on.exit(DBI::dbDisconnect(con))
  types <- vapply(rows, function(x) {
    if (is.character(x) || is.factor(x)) "Nullable(String)" else
      if (is.integer(x)) "Int32" else "Nullable(Float64)"
  }, character(1))
  columns <- paste0("`", names(rows), "` ", types, collapse = ", ")
  DBI::dbExecute(con, paste0("DROP TABLE IF EXISTS default.`", name, "`"))
  for (i in seq_len(server$shards)) {
    db <- paste0("shard", i)
    DBI::dbExecute(con, paste("CREATE DATABASE IF NOT EXISTS", db))
    DBI::dbExecute(con, paste0("DROP TABLE IF EXISTS ", db, ".`", name, "`"))
    DBI::dbExecute(con, paste0("CREATE TABLE ", db, ".`", name, "` (",
                               columns, ") ENGINE = MergeTree() ORDER BY ",
                               "tuple()"))
    shard <- clickhouse_connector(server, db)()
    DBI::dbWriteTable(shard, name, rows[rows$shard == i, , drop = FALSE],
                      append = TRUE, row.names = FALSE)
    DBI::dbDisconnect(shard)
  }
  DBI::dbExecute(con, paste0(
    "CREATE TABLE default.`", name, "` (", columns, ") ENGINE = ",
    "Distributed(shards, '', `", name, "`, shard)"))
  invisible(TRUE)
}
