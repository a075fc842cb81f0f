# The reduced engine: whole selections by AIC against leaps::regsubsets(),
# side by side in one run, on 10,000 rows and 100 numeric candidates (20 with
# effects); the paths against stats::step(); the same forward selection at
# 10^5 and 10^6 rows; and the peak memory of a selection at 10^6 rows, each
# measured in a fresh process. Run from the package root:
#   Rscript bench/reduced.R           (about 10 minutes; step() backward alone
#                                      takes 3 to 4)
# Writes bench/results/reduced.md.
source("bench/common.R")
lines <- c(
  "# The reduced engine", "",
  sprintf("Measured %s on %s; %s, %d cores, %s.", format(Sys.Date()),
          utils::sessionInfo()$running, R.version.string, parallel::detectCores(),
          basename(utils::sessionInfo()$BLAS)),
  "Every selection runs on one core; ratios are medians of runs timed side by side.", ""
)
upper <- reformulate(paste0("x", 1:100), "y")
steps_of <- function(sel) paste(ifelse(sel$history$action == "enter", "+", "-"),
                               sel$history$term)
step_steps <- function(fit) trimws(as.character(fit$anova$Step[-1]))

# n = 10^4: both directions against regsubsets.
frame <- bench_frame(1e4)
lines <- c(lines, "## n = 10,000, 100 candidates", "",
           "| direction | stepwise() (s) | regsubsets (s) | ratio | steps | same terms as regsubsets' model of that size |",
           "|---|---|---|---|---|---|")
for (direction in c("forward", "backward")) {
  sel <- stepwise(upper, frame, direction = direction)
  rs <- leaps::regsubsets(upper, frame, method = direction, nvmax = 100)
  same <- setequal(names(stats::coef(rs, length(sel$selected)))[-1], sel$selected)
  times <- time_side_by_side(list(
    stepwise = function() stepwise(upper, frame, direction = direction),
    regsubsets = function() leaps::regsubsets(upper, frame, method = direction,
                                              nvmax = 100)
  ), reps = 7, least = 0)
  message(direction, ": ", paste(names(times), round(times, 3), collapse = " "))
  lines <- c(lines, sprintf("| %s | %.3f | %.3f | %.2f | %d | %s |", direction,
                            times[["stepwise"]], times[["regsubsets"]],
                            times[["stepwise"]] / times[["regsubsets"]],
                            nrow(sel$history), same))
}

# Where the time goes, forward and backward: the part of a call outside the
# steps (model frame, reduction, starting score, final lm()) is a call with
# max_steps = 0; the reduction alone is prepare_selection().
prep <- function() {
  Tarvex:::prepare_selection(call("stepwise", data = quote(frame)), upper,
                             environment(), "reduced")
}
parts <- time_side_by_side(list(
  forward = function() stepwise(upper, frame, direction = "forward"),
  forward_no_steps = function() stepwise(upper, frame, direction = "forward",
                                         max_steps = 0),
  backward = function() stepwise(upper, frame, direction = "backward"),
  preparation = prep,
  full_engine_forward = function() stepwise(upper, frame, direction = "forward",
                                            engine = "full")
), reps = 3, least = 0)
lines <- c(lines, "", "Where the time goes (median of 3, seconds):", "",
           sprintf("- forward selection %.3f, of which outside the steps %.3f (model frame, reduction, starting score, final `lm()`) and the data preparation with the reduction %.3f;",
                   parts[["forward"]], parts[["forward_no_steps"]], parts[["preparation"]]),
           sprintf("- backward selection %.3f;", parts[["backward"]]),
           sprintf("- the full-data engine, forward: %.3f (%.1f times the reduced engine).",
                   parts[["full_engine_forward"]],
                   parts[["full_engine_forward"]] / parts[["forward"]]))

# The paths against stats::step().
lines <- c(lines, "", "Paths against `stats::step()` (same data, AIC):", "")
for (direction in c("forward", "backward")) {
  start <- if (direction == "forward") lm(y ~ 1, frame) else lm(upper, frame)
  seconds <- system.time(st <- stats::step(start, scope = upper,
                                           direction = direction, trace = 0))[[3]]
  sel <- stepwise(upper, frame, direction = direction)
  lines <- c(lines, sprintf("- %s: %s (step() %.1f s, %d steps)", direction,
                            if (identical(steps_of(sel), step_steps(st))) {
                              "the same path"
                            } else {
                              "PATHS DIFFER"
                            }, seconds, nrow(sel$history)))
}

# The same forward selection at 10^4, 10^5 and 10^6 rows: the whole call, the
# data preparation with the reduction, and the steps alone on the prepared
# selection; the rest of the call is chiefly the final lm().
lines <- c(lines, "", "## Forward selection as n grows", "",
           "| n | stepwise() (s) | preparation and reduction (s) | the steps (s) | steps' share | regsubsets (s) | ratio |",
           "|---|---|---|---|---|---|---|")
for (n in c(1e4, 1e5, 1e6)) {
  frame <- bench_frame(n)
  ctx <- prepared_selection(frame, upper)
  times <- time_side_by_side(list(
    stepwise = function() stepwise(upper, frame, direction = "forward"),
    preparation = function() prepared_selection(frame, upper),
    steps = function() Tarvex:::run_selection(ctx, "forward", 0.15, 0.15, 201),
    regsubsets = function() leaps::regsubsets(upper, frame, method = "forward",
                                              nvmax = 100)
  ), reps = if (n < 1e6) 5 else 3, least = 0)
  lines <- c(lines, sprintf("| %g | %.2f | %.2f | %.3f | %.1f%% | %.2f | %.2f |", n,
                            times[["stepwise"]], times[["preparation"]],
                            times[["steps"]],
                            100 * times[["steps"]] / times[["stepwise"]],
                            times[["regsubsets"]],
                            times[["stepwise"]] / times[["regsubsets"]]))
  message("n = ", n, ": ", paste(names(times), round(times, 3), collapse = " "))
}
rm(frame)

# Peak memory at 10^6 rows, each in a fresh process: the high-water mark
# minus the resident size once the data frame exists.
one_run <- '
what <- commandArgs(TRUE)[1]
suppressPackageStartupMessages(library(Tarvex))
source("bench/common-data.R")
kb <- function(field) {
  line <- grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
frame <- bench_frame(1e6)
upper <- reformulate(paste0("x", 1:100), "y")
if (what == "lm") {
  selected <- stepwise(upper, frame, direction = "forward")$selected
}
invisible(gc())
# The high-water mark so far is that of building the data; start afresh.
cat("5", file = "/proc/self/clear_refs")
before <- kb("VmRSS")
if (what == "selection") {
  ctx <- prepared_selection(frame, upper)
  run <- Tarvex:::run_selection(ctx, "forward", 0.15, 0.15, 201)
} else if (what == "stepwise") {
  sel <- stepwise(upper, frame, direction = "forward")
} else if (what == "lm") {
  fit <- lm(reformulate(selected, "y"), frame)
} else {
  rs <- leaps::regsubsets(upper, frame, method = "forward", nvmax = 100)
}
cat(sprintf("%.1f %.1f", (kb("VmHWM") - before) / 1024,
            as.numeric(utils::object.size(frame)) / 2^20))
'
lines <- c(lines, "", "## Peak memory at n = 10^6", "",
           "| call | data frame (MB) | added at peak (MB) | ratio to the data frame |",
           "|---|---|---|---|")
for (what in c("selection", "stepwise", "lm", "regsubsets")) {
  out <- system2("Rscript", c("-e", shQuote(one_run), what), stdout = TRUE)
  v <- as.numeric(strsplit(utils::tail(out, 1), " ")[[1]])
  label <- switch(what,
    selection = "the selection (data preparation, reduction and steps)",
    stepwise = "`stepwise()`, with the final `lm()`",
    lm = "`lm()` of the selected terms alone",
    regsubsets = "`leaps::regsubsets()`")
  lines <- c(lines, sprintf("| %s | %.0f | %.0f | %.2f |", label, v[2], v[1],
                            v[1] / v[2]))
  message(what, ": ", v[1], " MB over ", v[2], " MB")
}
writeLines(lines, "bench/results/reduced.md")
cat(lines, sep = "\n")
