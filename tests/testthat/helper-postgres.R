# A throwaway PostgreSQL server for the tests that need one: a cluster made by
# initdb in a temporary folder, listening on a free port of 127.0.0.1 only,
# started by the first test that asks for it and stopped and removed when the
# suite ends. PostgreSQL refuses to run as root: as root the server runs as
# the distribution's "postgres" user, else as a system user made for it, else
# as "nobody". Its password is drawn at random for each run and lives only in
# a file of the cluster's folder and in this process.

postgres_state <- new.env(parent = emptyenv())

# The folder of the newest installed server's programs, or "".
postgres_bindir <- function() {
  on_path <- dirname(Sys.which("initdb"))
  versions <- Sys.glob("/usr/lib/postgresql/*/bin")
  number <- suppressWarnings(as.numeric(basename(dirname(versions))))
  candidates <- c(Sys.getenv("TARVEX_PG_BINDIR"), on_path,
                  versions[order(-number)])
  for (dir in candidates[nzchar(candidates) & candidates != "."]) {
    if (all(file.exists(file.path(dir, c("initdb", "pg_ctl", "postgres"))))) {
      return(dir)
    }
  }
  ""
}

# The user the server runs as: this process's own unless it is root.
postgres_user <- function() {
  if (!identical(unname(Sys.info()[["effective_user"]]), "root")) {
    return(list(name = NULL))
  }
  exists <- function(name) {
    system2("id", c("-u", name), stdout = FALSE, stderr = FALSE) == 0
  }
  if (exists("postgres")) return(list(name = "postgres"))
  if (!exists("tarvex-pg") && nzchar(Sys.which("useradd"))) {
    system2("useradd", c("--system", "--no-create-home", "--shell",
                         "/usr/sbin/nologin", "tarvex-pg"),
            stdout = FALSE, stderr = FALSE)
  }
  if (exists("tarvex-pg")) return(list(name = "tarvex-pg"))
  if (exists("nobody")) return(list(name = "nobody"))
  list(name = NA_character_)
}

# Runs `command` with `args` as `user` (NULL: as this process); TRUE on
# success.
run_as <- function(user, command, args, log) {
  # Not the sanitizer runtime that a checked build preloads into R: the
  # server's programs would inherit it, and initdb then hangs.
  withr::local_envvar(c(LD_PRELOAD = NA, ASAN_OPTIONS = NA,
                        UBSAN_OPTIONS = NA))
  status <- if (is.null(user)) {
    system2(command, args, stdout = log, stderr = log)
  } else if (nzchar(Sys.which("runuser"))) {
    system2("runuser", c("-u", user, "--", command, args), stdout = log,
            stderr = log)
  } else {
    system2("su", c("-s", "/bin/sh", user, "-c",
                    shQuote(paste(shQuote(c(command, args)), collapse = " "))),
            stdout = log, stderr = log)
  }
  identical(as.integer(status), 0L)
}

free_port <- function() {
  for (i in 1:50) {
    port <- sample(20000:60000, 1)
    socket <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(socket)) {
      close(socket)
      return(port)
    }
  }
  NA_integer_
}

# Starts the server; its description, with `reason` set when it can't start.
postgres_start <- function() {
  failed <- function(reason) list(ok = FALSE, reason = reason)
  if (!requireNamespace("RPostgres", quietly = TRUE)) {
    return(failed("the RPostgres package is not installed"))
  }
  bin <- postgres_bindir()
  if (!nzchar(bin)) {
    return(failed(paste("no PostgreSQL server programs (initdb, pg_ctl) were",
                        "found under /usr/lib/postgresql or on the PATH")))
  }
  user <- postgres_user()$name
  if (identical(user, NA_character_)) {
    return(failed("running as root, and no other user to run the server as"))
  }
  # A folder the server's user can reach: not this session's temporary
  # folder, which only its owner can enter, nor one inside another such (as
  # R CMD check makes).
  bases <- unique(c(dirname(tempdir()), Sys.getenv("TMPDIR"), "/tmp",
                    "/var/tmp"))
  bases <- bases[nzchar(bases) & dir.exists(bases)]
  if (!is.null(user)) {
    bases <- Filter(function(base) {
      run_as(user, "test", c("-x", base), FALSE)
    }, bases)
  }
  if (length(bases) == 0) {
    return(failed(paste("no temporary folder that the user", user,
                         "can enter")))
  }
  dir <- tempfile("tarvex-pg-", tmpdir = bases[1])
  dir.create(dir, mode = "0700")
  log <- file.path(dir, "setup.log")
  random <- file("/dev/urandom", "rb", raw = TRUE)
  password <- paste(as.character(readBin(random, "raw", 24)), collapse = "")
  close(random)
  pwfile <- file.path(dir, "password")
  writeLines(password, pwfile)
  Sys.chmod(pwfile, "0600")
  if (!is.null(user)) system2("chown", c("-R", user, dir))
  server <- list(ok = FALSE, dir = dir, bin = bin, user = user)
  data <- file.path(dir, "data")
  if (!run_as(user, file.path(bin, "initdb"),
              c("-D", data, "-U", "tarvex", "--auth=scram-sha-256",
                paste0("--pwfile=", pwfile), "-E", "UTF8", "--no-locale"),
              log)) {
    postgres_remove(server)
    return(failed(paste("initdb failed:", tail_of(log))))
  }
  unlink(pwfile)
  port <- free_port()
  options <- paste("-c listen_addresses=127.0.0.1 -p", port, "-k", dir,
                   "-c fsync=off -c max_connections=60")
  if (!run_as(user, file.path(bin, "pg_ctl"),
              c("-D", data, "-l", file.path(dir, "server.log"), "-w",
                "-t", "60", "-o", shQuote(options), "start"), log)) {
    reason <- paste("pg_ctl could not start the server:",
                    tail_of(file.path(dir, "server.log")))
    postgres_remove(server)
    return(failed(reason))
  }
  server$ok <- TRUE
  server$port <- port
  server$password <- password
  watch_server(server)
  server
}

# The shell command that stops the server at once, as the user it runs as.
postgres_stop_command <- function(server) {
  command <- paste(shQuote(c(file.path(server$bin, "pg_ctl"), "-D",
                             file.path(server$dir, "data"), "-m",
                             "immediate", "stop")), collapse = " ")
  if (is.null(server$user)) return(command)
  paste("runuser -u", shQuote(server$user), "--", command)
}

# A process killed before its end (a timeout, a signal) can't stop its
# server: a watcher does, once this process is gone.
watch_server <- function(server) {
  stop_command <- postgres_stop_command(server)
  script <- paste0("while kill -0 ", Sys.getpid(), " 2>/dev/null; do sleep 2;",
                   " done; if [ -d ", shQuote(server$dir), " ]; then ",
                   stop_command, " >/dev/null 2>&1; rm -rf ",
                   shQuote(server$dir), "; fi")
  # In a session of its own, so that a signal to this process group spares it.
  command <- if (nzchar(Sys.which("setsid"))) c("setsid", "sh") else "sh"
  withr::local_envvar(c(LD_PRELOAD = NA, ASAN_OPTIONS = NA,
                        UBSAN_OPTIONS = NA))
  system2(command[1], c(command[-1], "-c", shQuote(script)), stdout = FALSE,
          stderr = FALSE, wait = FALSE)
}

tail_of <- function(path) {
  lines <- if (file.exists(path)) readLines(path, warn = FALSE) else character()
  paste(utils::tail(lines, 3), collapse = " ")
}

postgres_stop <- function(server) {
  if (isTRUE(server$ok)) {
    run_as(server$user, file.path(server$bin, "pg_ctl"),
           c("-D", file.path(server$dir, "data"), "-m", "fast", "-w", "stop"),
           file.path(server$dir, "setup.log"))
  }
  postgres_remove(server)
}

postgres_remove <- function(server) {
  if (!is.null(server$dir)) unlink(server$dir, recursive = TRUE)
}

# The suite's server, started at the first call and stopped when the suite
# ends; NULL with a skip where none can be started.
postgres_server <- function() {
  if (is.null(postgres_state$server)) {
    postgres_state$server <- postgres_start()
    postgres_state$pid <- Sys.getpid()
    if (isTRUE(postgres_state$server$ok)) {
      withr::defer(postgres_shutdown(), envir = testthat::teardown_env())
      # Where testthat and withr don't run the teardown environment's
      # handlers (testthat before 3.2 with withr 3), the end of the process
      # stops the server; a forked worker's end leaves it alone.
      reg.finalizer(postgres_state, function(e) postgres_shutdown(),
                    onexit = TRUE)
    }
  }
  server <- postgres_state$server
  if (!isTRUE(server$ok)) {
    testthat::skip(paste("no PostgreSQL server:", server$reason))
  }
  server
}

postgres_shutdown <- function() {
  server <- postgres_state$server
  if (is.null(server) || !identical(postgres_state$pid, Sys.getpid())) {
    return(invisible())
  }
  postgres_state$server <- NULL
  postgres_stop(server)
}

# A function that opens a new connection to the server.
postgres_connector <- function(server) {
  force(server)
  function() {
    # Without TZ, R looks the time zone up with timedatectl, which warns on
    # machines without systemd.
    if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
    DBI::dbConnect(RPostgres::Postgres(), host = "127.0.0.1",
                   port = server$port, user = "tarvex",
                   password = server$password, dbname = "postgres",
                   timezone = "UTC", timezone_out = "UTC")
  }
}

# The statements a server logs in `log` (its log file) while f() runs, one
# element each: with auto_explain loaded, each a plan.
logged_plans <- function(log, f) {
  start <- length(readLines(log, warn = FALSE))
  f()
  lines <- readLines(log, warn = FALSE)
  logged <- paste(utils::tail(lines, length(lines) - start), collapse = "\n")
  strsplit(logged, "LOG:  duration: ", fixed = TRUE)[[1]]
}
