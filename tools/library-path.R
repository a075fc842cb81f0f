# Prints the first library this user can write to, creating the user library
# when no other one is writable.
lib <- Filter(function(path) file.access(path, 2) == 0, .libPaths())
if (length(lib) == 0) {
  lib <- Sys.getenv("R_LIBS_USER")
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
}
cat(lib[1])
