# When the suite runs in parallel, each file runs in a fresh process that
# attaches only base; the tests use R's default packages as a session has them.
for (pkg in c("methods", "datasets", "utils", "grDevices", "graphics",
              "stats")) {
  library(pkg, character.only = TRUE)
}
rm(pkg)

# Socket clusters listen on one port per process, drawn from a thousand when
# parallel loads: files running side by side may draw the same one. Each
# process takes a port of its own that is free now.
if (!isNamespaceLoaded("parallel") && !nzchar(Sys.getenv("R_PARALLEL_PORT"))) {
  local({
    for (port in 20000L + (Sys.getpid() + 0:99) %% 20000L) {
      socket <- tryCatch(serverSocket(port), error = function(e) NULL)
      if (!is.null(socket)) {
        close(socket)
        Sys.setenv(R_PARALLEL_PORT = port)
        break
      }
    }
  })
}
