# When the suite runs in parallel, each file runs in a fresh process that
# attaches only base; the tests use R's default packages as a session has them.
for (pkg in c("methods", "datasets", "utils", "grDevices", "graphics",
              "stats")) {
  library(pkg, character.only = TRUE)
}
rm(pkg)
