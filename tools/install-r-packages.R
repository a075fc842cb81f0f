# Installs the CRAN packages that are not installed yet, into the first
# writable library (the user's own library when the site library is not).
# Arguments: package names, or "--description FIELD..." for the packages that
# those fields of DESCRIPTION name (Imports, LinkingTo, Suggests, ...).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "--description") {
  fields <- read.dcf("DESCRIPTION", fields = args[-1])
  listed <- unlist(strsplit(fields[!is.na(fields)], ","))
  # Names only: drop version requirements and line breaks.
  packages <- trimws(sub("\\(.*", "", listed))
  base <- rownames(installed.packages(priority = "base"))
  packages <- setdiff(packages[nzchar(packages)], c("R", base))
} else {
  packages <- args
}
have <- vapply(packages, requireNamespace, logical(1), quietly = TRUE)
missing <- packages[!have]
if (length(missing) > 0) {
  lib <- Filter(function(path) file.access(path, 2) == 0, .libPaths())
  if (length(lib) == 0) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  if (is.na(getOption("repos")["CRAN"]) ||
      getOption("repos")["CRAN"] == "@CRAN@") {
    # The first entry of R's own mirror list, read from R's installation.
    chooseCRANmirror(graphics = FALSE, ind = 1)
  }
  message("Installing R packages: ", paste(missing, collapse = ", "))
  install.packages(missing, lib = lib[1], quiet = TRUE,
                   Ncpus = max(1L, parallel::detectCores(), na.rm = TRUE))
  still <- missing[!vapply(missing, requireNamespace, logical(1),
                           quietly = TRUE)]
  if (length(still) > 0) {
    stop("Could not install: ", paste(still, collapse = ", "), call. = FALSE)
  }
}
