# Installs the CRAN packages that are missing or older than required, into the
# first writable library (the user's own library when none is writable).
# Arguments: package names, or "--description FIELD..." for the packages that
# those fields of DESCRIPTION name (Imports, LinkingTo, Suggests, ...), with
# their version requirements; "--dry-run" first only prints what it would
# install.
#
# No namespace is loaded here: a package loaded before install.packages()
# replaces it stays loaded at its old version, and every later check in this
# process would see that version. What is installed is read from the
# DESCRIPTION files of the libraries, in the order R searches them; the result
# is checked in a fresh R process.
args <- commandArgs(trailingOnly = TRUE)
dry_run <- "--dry-run" %in% args
args <- setdiff(args, "--dry-run")

# Requirements as a data frame of package, operator and version, from
# dependency fields such as "rlang (>= 1.1.0), cli".
parse_requirements <- function(fields) {
  entries <- trimws(unlist(strsplit(fields[!is.na(fields)], ",")))
  entries <- gsub("[[:space:]]+", " ", entries[nzchar(entries)])
  pattern <- "^([[:alnum:].]+) ?(\\(([<>=]+) ?([^)]+)\\))?$"
  ok <- grepl(pattern, entries)
  data.frame(
    package = sub(pattern, "\\1", entries[ok]),
    op = sub(pattern, "\\3", entries[ok]),
    version = trimws(sub(pattern, "\\4", entries[ok])),
    stringsAsFactors = FALSE
  )
}

meets <- function(installed, op, version) {
  if (!nzchar(op)) return(TRUE)
  do.call(op, list(package_version(installed), package_version(version)))
}

if (length(args) && args[1] == "--description") {
  wanted <- parse_requirements(read.dcf("DESCRIPTION", fields = args[-1]))
} else {
  wanted <- data.frame(package = args, op = "", version = "",
                       stringsAsFactors = FALSE)
}

fields <- c("Depends", "Imports", "LinkingTo")
# The version R would load of each package: the first library that has it.
installed <- installed.packages(lib.loc = .libPaths(),
                                fields = c("Version", fields))
installed <- installed[!duplicated(installed[, "Package"]), , drop = FALSE]
rownames(installed) <- installed[, "Package"]
base <- rownames(installed.packages(priority = "base"))
base <- union(c("R", base), c("base", "compiler", "datasets", "graphics",
                              "grDevices", "grid", "methods", "parallel",
                              "splines", "stats", "stats4", "tcltk", "tools",
                              "utils"))

# The packages to install: every wanted package, and every package they need
# (recursively), that is missing or older than some requirement, with the
# requirements of the versions that would be installed.
available <- NULL
repository <- function() {
  if (is.null(available)) {
    if (is.na(getOption("repos")["CRAN"]) ||
        getOption("repos")["CRAN"] == "@CRAN@") {
      # The first entry of R's own mirror list, read from R's installation.
      chooseCRANmirror(graphics = FALSE, ind = 1)
    }
    available <<- available.packages()
  }
  available
}
to_install <- character(0)
seen <- character(0)
queue <- wanted[!wanted$package %in% base, , drop = FALSE]
while (nrow(queue) > 0) {
  req <- queue[1, ]
  queue <- queue[-1, , drop = FALSE]
  name <- req$package
  have <- if (name %in% rownames(installed)) installed[name, "Version"]
  if (!name %in% to_install &&
      (is.null(have) || !meets(have, req$op, req$version))) {
    db <- repository()
    if (!name %in% rownames(db)) {
      stop("`", name, "` is needed but is not in the repositories.",
           call. = FALSE)
    }
    if (!meets(db[name, "Version"], req$op, req$version)) {
      stop("`", name, "` ", req$op, " ", req$version, " is needed, but the ",
           "repositories have ", db[name, "Version"], ".", call. = FALSE)
    }
    to_install <- c(to_install, name)
    seen <- setdiff(seen, name)
  }
  if (name %in% seen) next
  seen <- c(seen, name)
  # The requirements of the version that will be there after the install.
  source <- if (name %in% to_install) repository() else installed
  needs <- parse_requirements(source[name, intersect(fields, colnames(source))])
  queue <- rbind(queue, needs[!needs$package %in% base, , drop = FALSE])
}

if (dry_run) {
  cat(if (length(to_install)) to_install else "(nothing to install)",
      sep = "\n")
  quit(save = "no")
}

if (length(to_install) > 0) {
  lib <- Filter(function(path) file.access(path, 2) == 0, .libPaths())
  if (length(lib) == 0) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  message("Installing R packages: ", paste(to_install, collapse = ", "))
  cores <- max(1L, parallel::detectCores(), na.rm = TRUE)
  # install.packages(Ncpus = n) builds each package under a make that holds
  # the job server, which a package's own make cannot reach: it then compiles
  # one file at a time, whatever MAKEFLAGS says (duckdb: over an hour). So the
  # packages with a large compiled part are installed one at a time, each
  # with its own make running `cores` jobs, and without debugging symbols
  # unless the user has make variables of their own; the rest build side by
  # side.
  large <- intersect(to_install, c("duckdb", "RClickhouse", "arrow"))
  db <- repository()
  needs_large <- function(pkgs) {
    deps <- tools::package_dependencies(pkgs, db = db, recursive = TRUE)
    vapply(deps, function(d) any(d %in% large), logical(1))
  }
  rest <- setdiff(to_install, large)
  later <- rest[needs_large(rest)]
  first <- setdiff(rest, later)
  make_flags <- Sys.getenv("MAKEFLAGS")
  if (!nzchar(make_flags)) make_flags <- paste0("-j", cores)
  own_makevars <- nzchar(Sys.getenv("R_MAKEVARS_USER")) ||
    file.exists(file.path(Sys.getenv("HOME"), ".R", "Makevars"))
  install_large <- function(pkg) {
    makevars <- tempfile("Makevars")
    flags <- "-O2"
    writeLines(paste0(c("CXXFLAGS", "CXX11FLAGS", "CXX14FLAGS", "CXX17FLAGS",
                        "CFLAGS"), " = ", flags), makevars)
    env <- c(MAKEFLAGS = make_flags)
    if (!own_makevars) env <- c(env, R_MAKEVARS_USER = makevars)
    old <- Sys.getenv(names(env), unset = NA)
    do.call(Sys.setenv, as.list(env))
    on.exit({
      unlink(makevars)
      for (v in names(old)) {
        if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
      }
    })
    message("Installing ", pkg, " alone, its compile with ", make_flags)
    install.packages(pkg, lib = lib[1], quiet = TRUE, Ncpus = 1L)
  }
  if (length(first)) {
    install.packages(first, lib = lib[1], quiet = TRUE, Ncpus = cores)
  }
  for (pkg in large) install_large(pkg)
  if (length(later)) {
    install.packages(later, lib = lib[1], quiet = TRUE, Ncpus = cores)
  }
}

# Each wanted package loads, at a version its requirement accepts, in a
# process that has loaded nothing else before.
check <- sprintf(
  paste0("ok <- tryCatch({loadNamespace('%s'); ",
         "v <- as.character(packageVersion('%s')); ",
         "'%s' == '' || do.call('%s', list(package_version(v), ",
         "package_version('%s')))}, error = function(e) FALSE); ",
         "if (!isTRUE(ok)) cat('%s\\n')"),
  wanted$package, wanted$package, wanted$op,
  ifelse(nzchar(wanted$op), wanted$op, "=="), wanted$version,
  wanted$package
)
check <- check[!wanted$package %in% base]
if (length(check)) {
  script <- tempfile(fileext = ".R")
  writeLines(c(check, "cat('checked\\n')"), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  failed <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(script)), stdout = TRUE,
                    env = paste0("R_LIBS=", shQuote(libs)))
  unlink(script)
  if (!identical(attr(failed, "status"), NULL) ||
      !identical(failed[length(failed)], "checked")) {
    stop("Could not check the installed packages in a fresh R process: ",
         paste(failed, collapse = "\n"), call. = FALSE)
  }
  failed <- failed[-length(failed)]
  if (length(failed) > 0) {
    stop("Could not install: ", paste(failed, collapse = ", "), call. = FALSE)
  }
}
