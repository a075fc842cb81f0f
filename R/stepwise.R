#' Stepwise selection of terms for a linear model
#'
#' Selects terms of a linear model with one or several responses, one term at
#' a time, by a significance level or an information criterion. Every fit and
#' every score comes from the compiled step ([stepOne()]); this function
#' arranges the designs, applies each chosen change and decides when to stop.
#'
#' The right-hand side of `formula` lists the candidate terms. All model-matrix
#' columns of a term (the dummy columns of a factor, the columns of `poly()`,
#' an interaction) enter and leave together, and terms are kept hierarchical as
#' [stats::step()] keeps them: an interaction enters only after its marginal
#' terms and they leave only after it. Each term keeps the columns it has in
#' the model matrix of the whole formula. Rows with a missing value in any
#' variable of `formula` (or in `weights`) are dropped once, before the
#' selection, so every model is fitted on the same rows; rows of weight 0 carry
#' no information and are left out of the fits. Every column of the weighted
#' design is scaled to unit length before the first step, which changes no
#' residual, so the selection does not depend on the units of the predictors.
#'
#' @section Directions:
#' `"forward"` starts from the intercept and the `include` terms and adds the
#' best term while it qualifies; `"backward"` starts from every term and
#' removes the worst while it qualifies; `"both"` starts as forward and, after
#' each entry, removes whatever has come to qualify for removal. A term that
#' would re-enter right after it was removed ends a `"both"` selection, and no
#' selection takes more than `max_steps` steps.
#'
#' `"both"` is the classic stepwise rule: entries and removals alternate, and
#' every removal that qualifies after an entry is made before the next entry
#' is considered. [stats::step()] with `direction = "both"` instead weighs
#' every addition and every removal together at each step and takes the one
#' with the best value, so the two can take other paths, and sometimes end
#' in other models. On `hp ~ .` with `mtcars` under AIC, for example, this
#' function removes `cyl` as soon as `disp` has entered, where `step()` first
#' adds `wt`, whose addition lowers AIC more than that removal, and removes
#' `cyl` after it (see the examples).
#'
#' Under `"AICc"` and `"HQc"`, a model with n - p - q - 1 <= 0 (p its rank, q
#' the number of responses) lies at or past the pole of the criterion's
#' correction and has no value: it scores as the worst value there is, so no
#' selection enters or keeps it. A selection that starts from such a model
#' removes terms, the term whose removal `"AIC"` prefers first, until the
#' model has a value, and goes on by the criterion from there.
#'
#' A column adds rank to a model when its distance from the span of the
#' model's other columns (with every column scaled to unit length, the sine
#' of the angle between them) is at least `tolerance`: the test of
#' [base::qr()] with `tol = tolerance`, and so of [stats::lm()] with that
#' `tol`. The one rule decides, on both engines, which candidate terms add
#' rank, which columns of a model are aliased, and what a removal leaves; a
#' term that adds no rank is never offered. A term of the model that adds
#' nothing to the rank of the others (its columns aliased, or taken over by
#' columns of later terms once it leaves: `drop1()`'s Df 0) leaves first, the
#' last such term in formula order, as in [stats::step()]. A model's columns
#' are taken in formula order, so a term that enters ahead of columns of the
#' model can make one of them aliased: the entry is scored as
#' `lm(tol = tolerance)` fits the model after it, without that column, and
#' under `"SL"` an entry that leaves the rank unchanged has no test.
#'
#' @section Criteria:
#' Under `"SL"` a term enters when the p-value of its test is at most `sle`
#' and leaves when it exceeds `sls`. With one response the test is the partial
#' F test of the nested pair of models; with several it is the multivariate
#' test named by `test`. Under the other criteria a change is made only when it
#' gives a strictly better value than the current model: lower for `"AIC"`,
#' `"AICc"`, `"BIC"`, `"CP"`, `"HQ"`, `"HQc"` and `"SBC"`, higher for
#' `"Rsq"` and `"adjRsq"`. With several responses the criteria use the
#' determinant of the residual cross-product matrix in place of the residual
#' sum of squares.
#'
#' @section Formulas of the criteria:
#' With n observations, p the rank of the model's design, q the number of
#' responses, S the residual sum of squares (with several responses the
#' determinant of the residual cross-product matrix), \eqn{\sigma^2} the
#' error-variance estimate and T the total sum of squares (below), the
#' package defines:
#'
#' | criterion | value |
#' |---|---|
#' | `"AIC"` | n ln(S/n) + (kpqn + q(q + 1))/n - 2/n + n + 2 |
#' | `"AICc"` | n ln(S/n) + n(n + p)q/(n - p - q - 1) |
#' | `"SBC"` | n ln(S/n) + p ln(n) |
#' | `"HQ"` | n ln(S/n) + 2p ln(ln(n)) q/n |
#' | `"HQc"` | n ln(S²/n) + 2p ln(ln(n)) q/(n - p - q - 1) |
#' | `"BIC"` | n ln(S/n) + (2p + 4)m - 2m², with m = \eqn{\sigma^2} n/S |
#' | `"CP"` | S/\eqn{\sigma^2} + 2p - n |
#' | `"Rsq"` | 1 - S/T |
#' | `"adjRsq"` | 1 - (n - 1)(S/T)/(n - p) |
#'
#' The penalty per parameter k of `"AIC"` is the argument `k`, 2 by default.
#' With one response `"AIC"` is n ln(S/n) + kp + n + 2: `extractAIC(fit, k =
#' k)` plus n + 2, the criterion [stats::step()] uses with the same `k`, and
#' for an unweighted fit with k = 2 `AIC(fit)` less n ln(2\eqn{\pi}); both
#' rank models alike. `"SBC"` is
#' Schwarz's criterion, `extractAIC(fit, k = log(n))`, which ranks models as
#' `BIC(fit)` does. `"BIC"` is Sawa's criterion, not R's [stats::BIC()];
#' `"HQ"` and `"HQc"` follow the forms above, which differ from other
#' published forms of the Hannan-Quinn criterion (the penalty of `"HQ"` is
#' divided by n, and `"HQc"` takes the logarithm of S²/n).
#'
#' `"BIC"` (Sawa's) and `"CP"` (Mallows') need an estimate of the error
#' variance: the mean square error of the model with every term of `formula`,
#' its weighted residual sum of squares over its residual degrees of freedom
#' (with several responses, the determinant of its residual covariance
#' matrix). `"Rsq"` and `"adjRsq"` use the total sum of squares of the model
#' without terms: about the (weighted) mean when the model has an intercept,
#' about zero when it has none; with several responses, the determinant of
#' that total cross-product matrix.
#'
#' @param formula A model formula, as for [stats::lm()]: `y ~ x1 + x2`,
#'   `y ~ .`, or `cbind(y1, y2) ~ ...` for several responses.
#' @param data A data frame with the variables of `formula`; or rows read a
#'   chunk at a time, never held at once: a DBI connection (any DBI backend,
#'   with `table`), or a function `function(reset = FALSE)` that returns the
#'   next chunk of rows as a data frame, `NULL` at the end, and starts over
#'   when called with `reset = TRUE`. `chunk_rows` sets the chunk size of a
#'   database (50,000 rows by default). The formula's `.` then means the
#'   columns of the source, categorical columns take the levels of `levels`
#'   or of the whole source, and rows with missing values are dropped chunk
#'   by chunk and counted. On every source a factor keeps only the levels
#'   that the rows used have, as `lm()` drops unused levels, and columns of
#'   64-bit integers (bit64's `integer64`, as RPostgres gives `bigint`) are
#'   used as doubles, with a warning where a value is beyond 2^53 in
#'   magnitude, which doubles round. A data frame is read in chunks of rows
#'   too (see `chunk_rows`): each chunk's model frame keeps the levels of the
#'   whole data and the bases of `poly()` and splines computed on it, as
#'   `lm()` computes them. Variables computed from a chunked source's
#'   columns whose value depends on every row (a factor made from a column,
#'   `poly()`) are evaluated on those columns read whole. See "Value" for
#'   what a chunked selection returns.
#' @param direction `"both"`, `"forward"` or `"backward"`. As for [step()],
#'   a unique abbreviation will do (`"back"`); so it will for `test`,
#'   `engine` and `reduce`, but not for `criterion`.
#' @param criterion `"SL"`, `"AIC"`, `"AICc"`, `"BIC"`, `"CP"`, `"HQ"`,
#'   `"HQc"`, `"Rsq"`, `"adjRsq"` or `"SBC"`; or, with `folds`, `"CV"`: each
#'   step takes the change with the lowest CV PRESS, while it lowers it (see
#'   "Choosing the model by its predictions"), each candidate refitted on
#'   every fold's training factor (no `trace`).
#' @param k The penalty per parameter of `"AIC"`, as [stats::step()]'s `k`:
#'   a single finite number, at least 0; 2 (the default) is Akaike's
#'   criterion. It applies to `"AIC"` only and is an error with any other
#'   criterion. `k = log(n)`, n the number of observations used, selects as
#'   `step(k = log(n))`, the choice that `"SBC"` also makes (whose values
#'   are `extractAIC(fit, k = log(n))`).
#' @param test The multivariate test of `"SL"` with several responses:
#'   `"Pillai"`, `"Wilks"` or `"Hotelling"` (Hotelling-Lawley trace).
#' @param sle,sls Significance levels for entry and for staying under
#'   `"SL"`, each in (0, 1]. Of the candidates of a step the one with the
#'   smallest p-value enters and the one with the largest leaves (the
#'   earliest in formula order of equal ones), as [stats::add1()] and
#'   [stats::drop1()] rank them; where the compiled step's
#'   `significance_value` would rank two candidates otherwise, the default
#'   engine follows the p-value.
#' @param start The terms of the model the selection starts from, in the
#'   same forms as `include` (whose terms it always holds): as for
#'   `step(object)`, whose `object` is the starting model, `formula` the upper
#'   scope and `include` the lower one. By default the `include` terms for
#'   `"forward"` and `"both"`, every term for `"backward"`. A `"both"`
#'   selection from a starting model first removes whatever qualifies.
#' @param trace `TRUE` to print, before each step, the current model's value
#'   and every candidate change with the value it would give, as
#'   `step(trace = 1)` does; under `"SL"`, each candidate's test as
#'   [stats::add1()] and [stats::drop1()] give it with `test = "F"` (`Df`,
#'   `F value`, `Pr(>F)`), with several responses as [stats::anova.mlm()]
#'   does (the statistic of `test`, `approx F`, `num Df`, `den Df`,
#'   `Pr(>F)`). A candidate marked "(adds no rank)" leaves the rank of the
#'   model unchanged and is never chosen.
#' @param include Terms that are always in the model and never removed: a
#'   character vector of term labels as [stats::terms()] writes them, or a
#'   one-sided formula such as `~ wt + hp`.
#' @param weights Optional non-negative weights, as for [stats::lm()]
#'   (weighted least squares).
#' @param tolerance The rank tolerance: a column whose distance from the
#'   span of the model's other columns, all scaled to unit length, is below
#'   `tolerance` adds no rank (see "Directions"); a term that leaves the rank
#'   unchanged is never chosen.
#' @param max_steps Most steps (entries and removals) a selection takes. By
#'   default twice the number of terms, plus one.
#' @param workers The number of local processes that score the candidates of
#'   each step, or a cluster made by [parallel::makeCluster()] (which may span
#'   several machines, each with a copy of this session's installed Tarvex).
#'   Every worker, of a cluster or started here, is first given this
#'   session's library paths ([.libPaths()]) ahead of its own, and must then
#'   run the same build of Tarvex as this session, not only the same version
#'   (the same installation: its `Built` field and the MD5 sums of its
#'   compiled library and R code); otherwise the selection stops with an
#'   error naming the worker, its library paths and both builds. Local
#'   workers are forked, so they share the data without copying it; where
#'   forking is unavailable (Windows) the selection runs in one process. A
#'   cluster receives the data once per selection (its workers on this machine
#'   read it from a temporary file of this session, the others over their
#'   connection), and each step
#'   then sends it only which columns make up the current model and which
#'   candidates each worker scores. With the reduced engine that data is the
#'   triangular factor, and the reduction itself is split by rows among the
#'   workers when the rows fill more than one chunk (`chunk_rows`): each
#'   reduces its share, forked workers reading the frame they inherit and a
#'   cluster's workers receiving their share once, and this process folds the
#'   factors they return. Entries score exactly as in one process when the
#'   rows fit in one chunk; removals, whose designs each worker arranges for
#'   its own share of the terms, and selections whose reduction was split, may
#'   differ by rounding.
#'
#' @param subset An optional vector saying which rows of `data` to use, as
#'   for [stats::lm()]; evaluated once, in `data`.
#' @param na.action What to do with rows that have missing values:
#'   [stats::na.omit()] (the default) and [stats::na.exclude()] leave them out
#'   of the selection and the final fit, `na.exclude` padding that fit's
#'   residuals and fitted values with `NA` for them, as [stats::lm()] does;
#'   [stats::na.fail()] makes them an error. One of these three, as a
#'   function or its name: no other function is taken.
#' @param table With a database connection as `data`: the name of the table
#'   whose rows to read (a string, or `DBI::Id(schema = , table = )`), or a
#'   query given as `DBI::SQL("SELECT ...")`, used as written (a semicolon
#'   that ends it and a comment on its last line are allowed).
#' @param levels For a chunked source: a named list giving the levels of
#'   categorical columns, as `xlev` does for [stats::model.frame()]. The
#'   levels of other categorical columns are found before the reduction: by
#'   `SELECT DISTINCT` from a named table, by a first pass over the rows of a
#'   query or a chunk function. A column with no value in the first chunk
#'   takes its type from the first chunk that has one. Levels that no row
#'   used has (each of their rows missing a value, or outside `subset`) are
#'   then left out, as by `lm()`, and [predict()] refuses them as new levels;
#'   the rows of each level are counted during the reduction, so that this
#'   takes no other pass over the rows under treatment contrasts.
#' @param progress `TRUE` shows progress (where the cli package is installed)
#'   while the rows are read (with `reduce = "database"`, each query as it
#'   runs, with the number of rows it sums) and while the steps run; by
#'   default only in an interactive session.
#' @param engine `"reduced"` (the default) or `"full"`. The reduced engine
#'   turns the weighted model-matrix rows and responses, `chunk_rows` rows at a
#'   time, into the triangular factor R of their QR decomposition once, before
#'   the first step (from the cross-products of the columns centred at the
#'   first chunk's means, half the operations of a QR, where the centred
#'   columns, responses included, keep a QR's digits that way: the inverse of
#'   their unit-scaled cross-product matrix has no eigenvalue above 1000; by
#'   QR otherwise, the rows read again where only the later chunks show it),
#'   and runs every step on the columns of R: every criterion
#'   and test depends on the data only through cross-products, which R keeps,
#'   so a step costs the same whatever the number of rows, and memory holds the
#'   model-matrix rows of a chunk or two (what the chunks leave behind is
#'   collected after every two million entries read), never the whole model
#'   matrix. Backward steps
#'   reduce R once more to the columns of the current model. A step scores
#'   all its candidates from one QR factorization of the current model: an
#'   entry from the candidate's columns made orthogonal to the model, a
#'   removal from the model's coefficients and the inverse of its
#'   cross-product matrix; a candidate this would score inaccurately (within
#'   1e-4 of the span of the model, or leaving less than 1e-4 of the
#'   residual) is refitted. Under `"SL"` each candidate's test and its
#'   p-value ([stats::pf()]) follow from the same values. The full engine
#'   refits every candidate on all the weighted rows; it gives the same
#'   selection, its values equal to rounding, and serves to check the reduced
#'   one; it holds every weighted row, from a chunked source too. With no more
#'   rows than columns the reduction saves nothing, and both engines run on
#'   the rows.
#' @param chunk_rows Rows read and turned into model-matrix rows at a time.
#'   For a data frame, by default about a million entries' worth (8 MB),
#'   half that where every term is a numeric variable of the data (whose rows
#'   are built without a model frame), so that the selection holds little
#'   beside the data; for a database,
#'   50,000 rows. Results do not depend on it beyond rounding.
#'
#' @param refit With a data frame, `FALSE` skips the final [stats::lm()]
#'   fit and returns the fit from the triangular factor that a chunked source
#'   returns (see "Value"): no rows are kept. Ignored for a chunked source.
#'
#' @param reduce For a database connection as `data`: `"rows"` reads the
#'   rows a chunk at a time and reduces them here; `"database"` has the
#'   database compute, in aggregate queries over `table`, the weighted row
#'   count, the weighted means and the weighted centred cross-products of
#'   every model-matrix column and response, so that no row leaves the
#'   database; `"auto"` (the default) takes `"database"` where it is both
#'   faster and its sums are conditioned well enough, and `"rows"` everywhere
#'   else: on SQLite (whose aggregates are slower than reading the rows),
#'   with `engine = "full"`, with a term, `weights` or `subset` that has no
#'   SQL form, where the database path fails, where the sums are too
#'   ill-conditioned for the cross-product path (a condition number above
#'   1e10, where `"database"` warns; below it, the coefficients from the sums
#'   can differ from those of the rows by up to about the condition number
#'   times the rounding error: 2.6e-6 relative at 4e9), and where the
#'   model's k columns need more than
#'   30 of the k(k + 1)/2 sums for each variable of the model frame (wide
#'   factors, many columns), which the database computes more slowly than
#'   the rows are read. The result's `reduce` says which was used and
#'   `print()` shows it. Ignored for other sources. See "Selecting where the
#'   data live".
#' @param connect,partition For a database connection as `data`: the rows
#'   reduced by `workers`, each reading its own share of them over its own
#'   connection (connections can't be sent to another process). `connect` is a
#'   function of no arguments that opens a new connection to the database of
#'   `data`, such as `function() DBI::dbConnect(RPostgres::Postgres(), ...)`,
#'   or of one argument, `function(i)`, which is given the number of the
#'   share, so that worker i can connect straight to shard i of a sharded
#'   database (with `partition = list("1 = 1", "1 = 1", "1 = 1")` each share
#'   is all the rows of its shard's `table`, which are counted against those
#'   of `table` on `data`); for a cluster's workers it must carry what it needs (build it with
#'   [local()] or in a function, not at top level, where its variables would
#'   stay behind). `partition` gives the shares: the name of a numeric column,
#'   whose range is split into one interval of equal width per worker (rows
#'   where it is missing go with the last), or a list of SQL conditions on the
#'   columns, one per share, such as `list("region = 'north'", "region <>
#'   'north'")`: they are the caller's own SQL, taken as written, and must
#'   hold each row once, which is checked by a count. Each worker reads its
#'   share in chunks (`chunk_rows`) and returns its triangular factor and
#'   counts (with `reduce = "database"`, its share's sums), and this process
#'   folds them. A worker that fails names itself and its share, and closes
#'   its connection. Local workers are forked, except while a package that
#'   can't be forked safely (duckdb) is loaded: they are then socket
#'   processes on this machine, with the packages this session has attached.
#'   A DuckDB file is opened by several processes only when
#'   none of them writes: open it with `read_only = TRUE` in `data` and in
#'   `connect`.
#' @param by For `reduce = "database"`: the name of a column of `table` (a
#'   string) whose groups of equal value the database sums separately
#'   (`GROUP BY`); the groups' sums are added here, exactly as the sums of
#'   all would be (every group's cross-products are centred at the means of
#'   all), and give the same selection and coefficients. On a sharded
#'   database, grouping by a column that is constant within each shard lets
#'   the coordinator have each shard compute its own group's sums, all
#'   shards at once: a PostgreSQL coordinator whose table is partitioned
#'   into `postgres_fdw` foreign tables (with `enable_partitionwise_aggregate`
#'   on, and `async_capable` foreign servers) sends each shard the aggregate,
#'   where without `GROUP BY` it brings every row to itself. It reads each
#'   foreign table through one cursor, which PostgreSQL never runs in
#'   parallel, and the tables of one foreign server one after another: to
#'   have a shard use several cores, split its rows into several tables, each
#'   a foreign partition through a foreign server of its own, and group by
#'   the partitions' column (see the README). The column groups the
#'   queries that come before the sums as well (the levels of factors, the
#'   check of `levels`, and with `partition` the count of every row), which
#'   the shards then answer; give it with one worker per
#'   shard too. Ignored where the rows are read (but under `reduce = "auto"`
#'   it must still name a column of `table`).
#' @param choose The model returned: `NULL` (the default) for the last model
#'   of the path, as without it; else the best model of the path (from the
#'   starting model through every step) by a criterion (any of `criterion`'s
#'   but `"SL"`, lowest value best, highest for `"Rsq"` and `"adjRsq"`),
#'   `"CV"` (lowest CV PRESS, with `folds`) or `"validation"` (lowest
#'   validation ASE, with `validation`); the earliest of equal values. The
#'   path itself is traced by `criterion` as always. See "Choosing the model
#'   by its predictions".
#' @param stop Where the path ends: `NULL` (the default) by the rule of
#'   `criterion` (`sle`, `sls`, or no change improving the criterion); a
#'   number of steps; or a criterion name, as for `choose`: the path is then
#'   traced past the rule of `criterion` (each step takes the best entry
#'   by `criterion` whether or not it improves it; backward, the best
#'   removal) and ends before the first step whose model has a worse value
#'   of `stop` than the model before it. `max_steps` still bounds it.
#' @param folds For k-fold cross-validation: a number k (at least 2), each
#'   row given one of k folds of equal size at random (R's generator: use
#'   [set.seed()] to repeat it), or the name of a column of `data` (a
#'   string) holding each row's fold, with no missing value. With a chunked
#'   source, random folds are drawn chunk by chunk: the rows' numbers dealt
#'   round the folds and shuffled within each chunk, so the folds have equal
#'   sizes over the rows read. Rows held out by `validation` are in no fold.
#'   With `partition`, `folds` and `validation` must name columns.
#' @param validation Rows held out from the selection and from the final
#'   fit, to measure its predictions: a logical vector with one value per row
#'   of a data frame, the name of a logical or 0/1 column of `data` (a
#'   string; any source), or a fraction in (0, 1) of the rows drawn at random
#'   (exactly that share of a data frame's rows; each row of a chunked
#'   source with that probability). With a column name and `y ~ .`, the
#'   `folds` and `validation` columns are left out of the dot.
#'
#' @section Choosing the model by its predictions:
#' The selection traces a path of models, one per step; `choose` takes the
#' returned model from anywhere on it and `stop` sets where it ends, apart
#' from the `criterion` that makes each step, as SAS's GLMSELECT separates
#' `SELECT=`, `CHOOSE=` and `STOP=`.
#'
#' With `folds`, each fold's weighted model-matrix rows and responses are
#' reduced to a triangular factor of their own, in the same pass over the
#' rows as the selection's; with `validation`, so are the held-out rows,
#' which then take no part in the selection. From these the prediction error
#' of any model is exact without reading a row again: the CV PRESS of a
#' model is the sum over the folds of the squared errors, on the fold's rows,
#' of its least-squares fit on the other folds' rows, each squared error
#' weighted by the row's weight, and with several responses summed over the
#' responses (the trace, not the determinant, of the prediction-error
#' cross-products); the validation ASE is the weighted mean of those errors
#' on the held-out rows of the fit on the others (`sum(w * e^2) / sum(w)`,
#' the plain mean without weights). A column that a fold's training rows
#' alias (a factor level that only the fold has, say) gets the coefficient
#' `NA` in that fit, as in [stats::lm()], and predicts as 0, as
#' [stats::predict.lm()] does for a rank-deficient fit: the level's rows are
#' predicted as the reference level's. (`predict()` of an `lm()` fitted
#' without the level would be an error for the new level instead.)
#'
#' With `validation`, the path and the returned model are fitted on the
#' training rows only, as GLMSELECT fits them: `nobs()` counts those rows, the
#' final `lm()` call's `subset` names them, and `n_validation` counts the
#' others. The history gets a column `CV_PRESS` (with `folds`) and
#' `validation_ASE` (with `validation`) giving the value of the model after
#' each step, a column named by the `choose` or `stop` criterion when it is
#' not `criterion`, and with `choose` the logical column `chosen`, `TRUE` at
#' the step that gives the returned model. The path, the starting model
#' included, is `path`, with `train_ASE`, each model's average squared error
#' on the rows it was fitted on. `plot(sel, "criteria")`, `plot(sel,
#' "coefficients")` and `plot(sel, "error")` draw them (see
#' [plot.tarvex_selection()]).
#'
#' These work on every source, in the one pass over the rows. With
#' `reduce = "database"` every aggregate query is grouped by the rows'
#' fold and role (named columns only: random folds or fractions are drawn
#' from the rows read, and make `reduce = "auto"` read them), and each
#' group's sums become a factor as the table's do; the selection's own sums
#' are those of the training rows. Where `workers` split the reduction (a
#' data frame of more than one chunk, or the shares of `partition`), each
#' worker reduces every group of its own rows and this process folds the
#' groups' factors (or sums) of all workers together, exactly, still in one
#' pass. With `partition`, `folds` and `validation` must name columns of
#' `table`: each share reads its rows alone, so random folds or validation
#' fractions can't be drawn (an error).
#'
#' @section Selecting where the data live:
#' With `reduce = "database"` the formula is written in SQL: numeric and
#' logical columns; categorical columns as indicator columns of their levels
#' under the model's contrasts (levels from `levels` or `SELECT DISTINCT`,
#' less those that no used row has, counted with the rows);
#' interactions as products; arithmetic, powers, `log()`, `log10()`,
#' `log2()`, `log1p()`, `exp()`, `sqrt()` and `abs()`, also inside `I()`;
#' `offset()` terms, `weights` and `subset` as expressions of the columns
#' (`subset` with comparisons, `&`, `|`, `!`, `is.na()` and `%in%` of
#' strings). A term with no SQL form, such as `poly()` or a spline, is an
#' error that names it. Every name and level is quoted by the connection
#' (`DBI::dbQuoteIdentifier()`, `DBI::dbQuoteString()`); on SQLite the
#' connection gets SQLite's math functions (`RSQLite::initExtension()`) when
#' the formula needs them. Rows with a missing value in any column the formula
#' uses are left out and counted, as they are with `"rows"`.
#'
#' Each function is computed as R computes it, its argument checked before
#' the database is asked for it, so that no database meets a value outside
#' a function's domain. A row on which R's value of a variable would be `NaN`
#' (`log()` or `sqrt()` of a negative number, `0/0`, a negative number to a
#' fractional power) is left out and counted as missing, as `lm()` and
#' `"rows"` leave it out. A row on which it would be infinite (`log(0)`,
#' `1/0`, `exp(800)`), and that the fit would use, is an error naming the
#' variable, as it is with `"rows"`: `lm()` can't fit an infinite value
#' (leave such rows out with `subset`). An infinite value stored in a column
#' is an error too. A sum or a product beyond double precision's range is
#' not checked.
#'
#' The database reads the rows twice: once for the counts and the sums of
#' the columns (their means), once for the cross-products of the columns
#' centred at those means. Centring before multiplying keeps the
#' cross-products accurate whatever the columns' offsets, which sums of raw
#' products taken in the first pass would not: they lose the digits the
#' means share. (A level that no used row has changes the model-matrix
#' columns and costs the first pass again; a pass of more than 500 sums is
#' split into several queries.) The queries read `table` itself with no
#' subquery of computed columns, and the missing values and `subset` are
#' plain predicates of their `WHERE`, so that an engine can push them down
#' to its shards (ClickHouse's `Distributed` tables, PostgreSQL's foreign
#' partitions). On PostgreSQL, the centred columns of the second pass are
#' computed once per row in a subquery instead of once per product, unless
#' `by` is given and the rows come through a foreign (or custom) scan,
#' such as a coordinator's foreign partitions, to which the subquery would
#' keep the sums from being pushed down; a shard's own table, which a
#' worker reads straight, has them computed once. With `by`, where the
#' columns are written in full (SQLite, ClickHouse, PostgreSQL's foreign
#' partitions), the first pass is two
#' queries, the count of every row and then the sums of the rows used under
#' a plain predicate, so that no aggregate tests the row itself; that first
#' pass sums the columns' squares too, and the second takes a column whose
#' mean is within a standard deviation of 0 as it is (one multiplication a
#' product instead of a subtraction for each column and a multiplication),
#' moving its products to the means here, which costs no digit they have. A
#' square beyond the double range (PostgreSQL refuses one that underflows)
#' has the first pass run again without squares. Without `folds` or
#' `validation`, where the columns are computed once per row (PostgreSQL,
#' DuckDB) and no variable can be infinite, the two passes are one scan
#' after a count of every row: the cross-products are summed beside the
#' columns' sums about the means of the first 1000 rows used (a query of
#' their own), and moved to the means here; where a column's mean is more
#' than about a standard deviation from those rows', which would cost
#' digits, the cross-products are summed again about the means (on
#' PostgreSQL, 1e6 rows of 22 columns: 7.1 s a selection against 8.6 s in
#' two scans). On PostgreSQL and SQLite,
#' the cross-products group the rows by the levels of the categorical
#' variables whose columns depend on them alone (their main effects and
#' interactions), which are constant in each group: the database sums the
#' products of the other columns, and those columns' products follow here
#' from the groups' sums. On
#' PostgreSQL the sums' queries are compiled (JIT) only where the server
#' would also optimise the code (its `jit_optimize_above_cost`), and never
#' inlined: compiling hundreds of aggregates costs about 1.8 s a process,
#' which the optimised code saves on a million rows and more (at 4e6 rows
#' of 20 columns, 14.3 s against 21.6 s without JIT), and unoptimised
#' code cost more than it saved; the session's settings are restored
#' after them. Shards reached through `postgres_fdw` keep their
#' own setting (see the README). SQLite, DuckDB, PostgreSQL and ClickHouse
#' (through the RClickhouse package) are known; another engine is written
#' for in standard SQL. The
#' centred cross-products become the triangular factor the steps run on (a
#' pivoted Cholesky factor, with the intercept restored from the means), and
#' from there the selection is that of `"rows"` on the same factor. The price
#' is precision where the design is nearly collinear: cross-products square
#' the condition number of the design, so a design whose centred, unit-scaled
#' columns have a condition number of 1e5 leaves the cross-products about six
#' correct digits, where the QR reduction of `"rows"` keeps about eleven. The
#' selection estimates that condition number and warns above 1e10 (of the
#' cross-products); `reduce = "rows"` is then the exact choice, and
#' `reduce = "auto"` makes it: it reads the rows after all, without a
#' warning. In exchange, `"database"` reads nothing over the connection but
#' the sums, runs at the speed of the database's own scans (several times
#' faster than reading the rows, on an embedded DuckDB file, and faster on a
#' PostgreSQL server), and needs no memory for rows here. SQLite computes the
#' sums several times slower than the rows are read, and `"auto"` reads them
#' there.
#'
#' With `reduce = "rows"`, a result set is read `chunk_rows` rows at a time.
#' DuckDB's `dbSendQuery()` holds the whole result before the first fetch, so
#' on DuckDB the rows are read from its streaming Arrow result
#' (`DBI::dbSendQueryArrow()`, one batch at a time) where the nanoarrow
#' package is installed: memory then holds one chunk of rows, beside
#' DuckDB's own buffers.
#'
#' @return With a data frame (and `refit = TRUE`), the final model itself, as
#'   [stats::step()] returns it: the [stats::lm()] fit of the selected terms on
#'   the rows the selection used (an `"mlm"` with several responses), of class
#'   `c("tarvex_selection", class(fit))`. Every method for `lm` fits works on
#'   it as on that model: [summary()], [anova()], [predict()], [confint()],
#'   [residuals()], [plot()], [drop1()], [update()] and the others. Its `call`
#'   is the final model's `lm()` call, with `data`, `weights` and `subset` as
#'   the call of `stepwise()` wrote them (where rows were left out for a
#'   missing value in a term that was not selected, its `subset` names the
#'   rows used). As for the result of [stats::step()] or any `lm` fit,
#'   [update()] and [add1()] evaluate that call again: `update(sel)` refits
#'   the final model on the same rows when `data` still holds them, but an
#'   expression such as `data = d[sample(nrow(d), 25), ]` is evaluated anew
#'   and draws other rows. The model itself (its coefficients, residuals and
#'   model frame) is fitted on the rows the selection used. The selection is
#'   attached beside the model's own components:
#'   * `history`: a data frame with a row per step and columns `step`,
#'     `action` (`"enter"` or `"remove"`), `term`, then `value` (the
#'     criterion value of the model after the step) or, under `"SL"`, the
#'     step's test: `F`, its degrees of freedom `df1` and `df2`, its p-value
#'     `p` and `significance_value`, the measure the compiled step ranks by
#'     (the
#'     base-10 logarithm of `p` for a statistic past the point where the F
#'     tail's computation changes branch, F > df2 (df1 + 2) / (df1 (df2 + 2)),
#'     and -log10(1 - p) below it); and
#'     `note`;
#'   * `selected`: the labels of the terms in the final model, in the order of
#'     the formula;
#'   * `stop_reason`; `start_value`, the criterion value of the starting
#'     model (not under `"SL"`);
#'   * the settings `criterion`, `direction`, `test` (several responses),
#'     `sle` and `sls` (under `"SL"`), `k` (under `"AIC"`), `include` and
#'     `engine`;
#'   * for a database connection, `reduce`: `"database"` or `"rows"`, where
#'     the rows were reduced; with `reduce = "auto"`, `reduce_reason` says
#'     why the rows were read;
#'   * `n_obs` and `n_dropped`, the rows used and those left out for missing
#'     values; for a chunked source `n_read`, the rows read;
#'   * `selection_call`, the call of `stepwise()` itself. To run the selection
#'     again with other settings, change it and evaluate it:
#'     `again <- sel$selection_call; again$criterion <- "SBC"; eval(again)`;
#'   * `path`: a data frame with a row per model of the path, from the
#'     starting model (step 0): `step`, `action`, `term`, `value` (the
#'     criterion's value; under `"SL"` the step's p-value), `train_ASE`, the
#'     `CV_PRESS`, `validation_ASE` and `choose`/`stop` criterion columns
#'     where they apply (see "Choosing the model by its predictions"), and
#'     `chosen`; `chosen_step`, the step of the returned model (0 for the
#'     starting model); `path_coefficients`, a matrix of the standardised
#'     coefficients of the first response (a row per model, a column per
#'     design column but the intercept, 0 where out of the model; each
#'     coefficient times its column's weighted standard deviation over the
#'     response's); `choose`, `stop`, `folds` (the number of folds) and
#'     `n_validation` (the held-out rows) as given.
#'
#'   With a chunked source (or `refit = FALSE`), an object of class
#'   `c("tarvex_selection", "tarvex_fit")`: the final model as the triangular
#'   factor gives it, with the same selection components, its coefficients,
#'   `formula`, `terms` and factor levels, and methods for what needs no rows
#'   ([coef()], [vcov()], [confint()], [predict()] on new rows, [summary()],
#'   [AIC()] and more; see [tarvex_fit-methods]).
#' @seealso [stepOne()] for the compiled step; [stats::step()].
#' @export
#' @examples
#' sel <- stepwise(mpg ~ ., data = mtcars, criterion = "AIC")
#' sel
#' summary(sel)
#' coef(sel)
#' # The result is the final lm fit; the steps are attached.
#' sel$history
#' confint(sel)
#' drop1(sel, test = "F")
#' # The same selection by Schwarz's criterion.
#' again <- sel$selection_call
#' again$criterion <- "SBC"
#' eval(again)$selected
#'
#' # A penalty of log(n) per parameter, as step(k = log(n)).
#' stepwise(mpg ~ ., data = mtcars, k = log(nrow(mtcars)))$selected
#'
#' # By significance level, forward, each step's candidates printed with
#' # their F tests as add1() gives them.
#' stepwise(Fertility ~ ., data = swiss, criterion = "SL", sle = 0.05,
#'          sls = 0.05, direction = "forward", trace = TRUE)
#'
#' # Several responses, Wilks' lambda.
#' stepwise(cbind(Sepal.Length, Sepal.Width) ~ Petal.Length + Petal.Width +
#'            Species, data = iris, criterion = "SL", test = "Wilks")
#'
#' # From a starting model, as step() starts from its object, printing each
#' # step's candidates.
#' stepwise(mpg ~ ., data = mtcars, start = ~ wt + disp, trace = TRUE)
#'
#' # "both" removes what qualifies right after each entry; step() weighs the
#' # next addition against that removal. Same final model, other path here:
#' stepwise(hp ~ ., data = mtcars, direction = "both")$history$term
#' step(lm(hp ~ 1, mtcars), scope = formula(lm(hp ~ ., mtcars)),
#'      direction = "both", trace = 0)$anova$Step
#'
#' # The model chosen by 5-fold cross-validation on the path, the path
#' # running to the end: the history shows each model's CV PRESS.
#' set.seed(1)
#' cv <- stepwise(mpg ~ ., mtcars, direction = "forward", folds = 5,
#'                choose = "CV", stop = 10)
#' cv$history
#' plot(cv, "criteria")
#' plot(cv, "coefficients")
#'
#' # Rows held out: the path and the model are fitted on the others.
#' held <- stepwise(mpg ~ ., mtcars, validation = mtcars$gear == 4,
#'                  choose = "validation")
#' nobs(held)
#' plot(held, "error")
#'
#' # Rows read a chunk at a time: a function that returns them ...
#' next_rows <- local({
#'   at <- 0
#'   function(reset = FALSE) {
#'     if (reset) at <<- 0
#'     if (reset || at >= nrow(mtcars)) return(NULL)
#'     at <<- at + 10
#'     mtcars[(at - 9):min(at, nrow(mtcars)), ]
#'   }
#' })
#' coef(stepwise(mpg ~ ., data = next_rows))
#'
#' # ... or a database table.
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   con <- DBI::dbConnect(RSQLite::SQLite(), tempfile(fileext = ".sqlite"))
#'   DBI::dbWriteTable(con, "cars", mtcars)
#'   print(stepwise(mpg ~ ., data = con, table = "cars", chunk_rows = 10))
#'   # The same selection from the database's own sums: no row is read here.
#'   print(stepwise(mpg ~ ., data = con, table = "cars", reduce = "database"))
#'   DBI::dbDisconnect(con)
#' }
stepwise <- function(formula, data, direction = c("both", "forward", "backward"),
                     criterion = "AIC", test = "Pillai", sle = 0.15, sls = 0.15,
                     k = 2,
                     include = NULL, weights = NULL, tolerance = 1e-7,
                     max_steps = NULL, workers = 1,
                     engine = c("reduced", "full"), chunk_rows = NULL,
                     subset = NULL, na.action = stats::na.omit,
                     start = NULL, trace = FALSE, table = NULL,
                     levels = NULL, progress = interactive(), refit = TRUE,
                     reduce = c("auto", "rows", "database"), connect = NULL,
                     partition = NULL, by = NULL, choose = NULL,
                     stop = NULL, folds = NULL, validation = NULL) {
  call <- match.call()
  if (!isTRUE(refit) && !isFALSE(refit)) {
    stop("`refit` must be `TRUE` or `FALSE`, not ", describe(refit), ".",
         call. = FALSE)
  }
  reduce <- check_choice(reduce, "reduce", c("auto", "rows", "database"),
                         partial = TRUE)
  na_action <- check_na_action(na.action)
  engine <- check_choice(engine, "engine", c("reduced", "full"),
                         partial = TRUE)
  if (!is.null(chunk_rows)) {
    check_number(chunk_rows, "chunk_rows", lower = 1, whole = TRUE)
  }
  direction <- check_choice(direction, "direction",
                            c("both", "forward", "backward"), partial = TRUE)
  criterion <- check_choice(criterion, "criterion", names(criterion_table))
  check_penalty(k, criterion, given = !missing(k))
  test <- check_choice(test, "test", c("Pillai", "Wilks", "Hotelling"),
                       partial = TRUE)
  check_level(sle, "sle")
  check_level(sls, "sls")
  check_number(tolerance, "tolerance", lower = 0, upper = 1,
               upper_open = TRUE)

  frame_call <- call[c(1L, match(c("formula", "data", "weights", "subset"),
                                 names(call), 0L))]
  workers <- check_workers(workers)
  # `data` is evaluated here once, and its value used from then on.
  data <- if (!missing(data)) data
  chunked <- is_chunked_source(data)
  partitioned <- check_partition_args(data, connect, partition)
  if (!is.null(by) && !(is.character(by) && length(by) == 1 && !is.na(by))) {
    stop("`by` must be the name of a column of `table`, as a string, not ",
         describe(by), ".", call. = FALSE)
  }
  if (!is.null(by) && !inherits(data, "DBIConnection")) {
    stop("`by` groups the sums of a database connection given as `data`, ",
         "not of ", describe(data), ".", call. = FALSE)
  }
  if (reduce == "rows") check_table_by(data, table, by)
  shares <- if (partitioned) {
    list(workers = workers, connect = connect, partition = partition)
  }
  if (!is.null(table) && !inherits(data, "DBIConnection")) {
    stop("`table` names a table or query of a database connection given as ",
         "`data`, but `data` is ", describe(data), ".", call. = FALSE)
  }
  choose <- check_path_choice(choose, "choose")
  stop_at <- check_path_choice(stop, "stop", numbers = TRUE)
  groups <- group_plan(folds, validation, data, chunked)
  if (!is.null(groups)) {
    if (partitioned && (!is.null(groups$k) || !is.null(groups$fraction))) {
      # Each share reads its rows on its own: a draw of theirs would not be
      # the whole table's.
      stop("`partition` needs `folds` and `validation` to name columns of ",
           "`table`, not to be drawn at random.", call. = FALSE)
    }
    formula <- without_group_columns(formula, folds, validation)
  }
  ctx <- NULL
  reduce_reason <- NULL
  if (reduce == "database") {
    if (!inherits(data, "DBIConnection")) {
      stop("`reduce = \"database\"` needs a database connection as `data`, ",
           "not ", describe(data), ".", call. = FALSE)
    }
    if (engine == "full") {
      stop("`engine = \"full\"` refits on the rows, which ",
           "`reduce = \"database\"` leaves in the database.", call. = FALSE)
    }
    ctx <- prepare_database(data, table, formula, call$weights, call$subset,
                            parent.frame(), levels, tolerance, shares,
                            show_progress(progress), groups = groups,
                            by = by)
  } else if (reduce == "auto") {
    tried <- auto_database(data, table, formula, call$weights, call$subset,
                           parent.frame(), levels, tolerance, shares, engine,
                           show_progress(progress), groups, by)
    ctx <- tried$ctx
    reduce_reason <- tried$reason
  }
  reduced_in <- if (inherits(data, "DBIConnection")) {
    if (is.null(ctx)) "rows" else "database"
  }
  if (is.null(ctx)) {
    if (!is.null(frame_call$data)) frame_call$data <- data
    ctx <- prepare_selection(frame_call, formula, parent.frame(), engine,
                             chunk_rows, workers, table, levels,
                             show_progress(progress), shares, groups)
  }
  if (na_action == "na.fail" && ctx$n_dropped > 0) {
    stop("`na.action` is `na.fail`, but ", ctx$n_dropped, " of the ",
         ctx$n_all, " rows ", if (ctx$n_dropped == 1) "has" else "have",
         " missing values.", call. = FALSE)
  }
  ctx$na_action <- na_action
  ctx$criterion <- criterion
  ctx$k <- k
  ctx$test <- test
  ctx$tolerance <- tolerance
  ctx$include <- match_include(include, ctx$labels)
  ctx$start <- if (is.null(start)) NULL else {
    check_hierarchy(ctx, sort(union(match_include(start, ctx$labels, "start"),
                                    ctx$include)))
  }
  if (!isTRUE(trace) && !isFALSE(trace)) {
    stop("`trace` must be `TRUE` or `FALSE`, not ", describe(trace), ".",
         call. = FALSE)
  }
  ctx$trace <- trace
  if (is.null(max_steps)) {
    max_steps <- 2L * length(ctx$labels) + 1L
  } else {
    check_number(max_steps, "max_steps", lower = 0, whole = TRUE)
  }
  check_measure_rows(criterion, "criterion", ctx$groups)
  if (criterion == "CV" && isTRUE(trace)) {
    stop("`trace` can't show the candidates of `criterion = \"CV\"`.",
         call. = FALSE)
  }
  check_measure_rows(choose, "choose", ctx$groups)
  check_measure_rows(stop_at, "stop", ctx$groups)
  if (!is.null(stop_at)) {
    # The path runs past the criterion's own stopping rule, to `stop`.
    ctx$run_on <- if (direction == "backward") "remove" else "enter"
    if (is.numeric(stop_at)) max_steps <- min(max_steps, stop_at)
  }
  # The model with every term, fitted once for what needs it.
  full <- full_model_fit(ctx)
  ctx <- with_criterion_inputs(ctx, full)
  warn_perfect_fit(ctx, full)
  check_responses(ctx)

  ctx$pool <- start_workers(ctx, workers)
  on.exit(stop_workers(ctx$pool), add = TRUE)
  ctx$on_step <- step_progress(show_progress(progress))
  run <- run_selection(ctx, direction,
                       if (is.null(stop_at)) sle else 1, sls, max_steps)
  ctx$on_step(done = TRUE)
  run <- choose_on_path(ctx, run, direction, choose, stop_at)
  selected <- ctx$labels[run$in_model]
  selection <- list(
    history = run$history,
    selected = selected,
    stop_reason = run$stop_reason,
    start_value = run$start_value,
    criterion = criterion,
    direction = direction,
    test = if (ctx$n_responses > 1) test else NULL,
    sle = if (criterion == "SL") sle else NULL,
    sls = if (criterion == "SL") sls else NULL,
    k = if (has_penalty(criterion)) k else NULL,
    include = ctx$labels[ctx$include],
    engine = engine,
    reduce = reduced_in,
    reduce_reason = if (reduce == "auto") reduce_reason,
    n_obs = ctx$n,
    n_dropped = ctx$n_dropped,
    n_read = if (chunked) ctx$n_all,
    selection_call = call,
    path = run$path,
    path_coefficients = run$path_coefficients,
    chosen_step = run$chosen_step,
    choose = choose,
    stop = stop_at,
    folds = if (length(ctx$groups$folds)) length(ctx$groups$folds),
    n_validation = ctx$groups$held$n
  )
  if (chunked || !refit) {
    fit <- factor_fit(ctx, selected,
                      final_formula(ctx, selected, parent.frame()))
    return(structure(c(unclass(fit), selection),
                     class = c("tarvex_selection", "tarvex_fit")))
  }
  fit <- refit_model(ctx, selected, call, parent.frame())
  structure(c(unclass(fit), selection),
            class = c("tarvex_selection", class(fit)))
}

# `k` is "AIC"'s penalty per parameter, and means nothing to the others.
check_penalty <- function(k, criterion, given) {
  if (!is.numeric(k) || length(k) != 1 || !is.finite(k) || k < 0) {
    stop("`k` must be a single finite number, at least 0, not ",
         describe(k), ".", call. = FALSE)
  }
  if (given && !has_penalty(criterion)) {
    stop("`k` is the penalty per parameter of `criterion = \"AIC\"` and ",
         "can't be given with `criterion = \"", criterion, "\"`. ",
         "(For a penalty of log(n) per parameter, use \"AIC\" with ",
         "`k = log(n)`, or \"SBC\".)", call. = FALSE)
  }
}

match_include <- function(include, labels, arg = "include") {
  if (is.null(include)) return(integer(0))
  if (inherits(include, "formula")) {
    include <- attr(stats::terms(include), "term.labels")
  }
  if (!is.character(include)) {
    stop("`", arg, "` must be a character vector of term labels or a ",
         "one-sided formula, not ", describe(include), ".", call. = FALSE)
  }
  where <- match(include, labels)
  if (anyNA(where)) {
    stop("`", arg, "` names ", quote_list(include[is.na(where)]),
         ", which ", if (sum(is.na(where)) == 1) "is" else "are",
         " not a term of `formula`. Its terms are ",
         if (length(labels)) quote_list(labels) else "none", ".",
         call. = FALSE)
  }
  sort(unique(where))
}

# A starting model must hold the lower-order parts of its interactions.
check_hierarchy <- function(ctx, terms) {
  in_model <- seq_along(ctx$labels) %in% terms
  for (j in terms) {
    missing <- which(ctx$marginal[, j] & !in_model)
    if (length(missing)) {
      stop("`start` holds \"", ctx$labels[j], "\" without its lower-order ",
           "terms ",
           quote_list(ctx$labels[missing]), ".", call. = FALSE)
    }
  }
  terms
}

# The formula of the final model: the selected terms, the offsets and the
# intercept (or its absence) of `formula`.
final_formula <- function(ctx, selected, env) {
  tt <- ctx$terms
  variables <- as.list(attr(tt, "variables"))[-1L]
  model_formula(variables[[attr(tt, "response")]], selected,
                variables[attr(tt, "offset")], ctx$has_intercept,
                environment(ctx$formula) %||% env)
}

# The final model as lm() fits it, on the rows the selection used: the data
# and weights evaluated once for the selection, never their expressions again
# (`data = d[sample(50, 30), ]` would draw another sample). Its call shows what
# the user wrote, and refits the same rows: where the selection left out rows
# that the final formula alone would keep (a missing value in a term that was
# not selected), the call's `subset` names the rows used.
refit_model <- function(ctx, selected, call, env) {
  final <- final_formula(ctx, selected, env)
  args <- list(formula = final)
  if (!is.null(ctx$data)) args$data <- ctx$data
  # The rows of the data in the selection's frame, and those of them it used.
  frame_rows <- ctx$frame_rows %||% seq_along(ctx$complete)
  # Validation rows are no part of the fit.
  held <- ctx$held %||% FALSE
  used <- frame_rows[ctx$complete & !held]
  # Weights of the data's rows, as lm() evaluates them before its subset.
  if (!is.null(ctx$weights)) args$weights <- ctx$weights
  if (ctx$n_dropped > 0 || !is.null(ctx$frame_rows) || any(held)) {
    args$subset <- used
  }
  # No row has a missing value in the selection's variables, and so none in
  # the final model's: lm()'s na.omit() would only copy the model frame (a
  # fifth of the fit's time at 1e6 rows), and gives the same fit.
  if (ctx$n_dropped == 0) args$na.action <- stats::na.pass
  # The selection has said, once, that a factor's own contrasts gave way.
  fit <- withCallingHandlers(do.call(stats::lm, args), warning = function(w) {
    if (startsWith(conditionMessage(w), "contrasts dropped from factor")) {
      invokeRestart("muffleWarning")
    }
  })
  if (ctx$na_action == "na.exclude" && ctx$n_dropped > 0) {
    # As lm() marks rows it leaves out under na.exclude, so that residuals()
    # and fitted() have a value, NA, for each of them.
    dropped <- which(!ctx$complete)
    names(dropped) <- rownames(ctx$data)[frame_rows[dropped]] %||% dropped
    fit$na.action <- structure(dropped, class = "exclude")
    attr(fit$model, "na.action") <- fit$na.action
  }
  shown <- call("lm", formula = final)
  shown$data <- call$data
  shown$subset <- call$subset
  shown$weights <- call$weights
  # Only dropped rows can need the subset (and building a second frame).
  if (any(held) || ctx$n_dropped > 0 &&
      ctx$n_dropped > nobs_dropped(fit, args, frame_rows)) {
    shown$subset <- rows_expression(used)
  }
  if (ctx$na_action != "na.omit") shown$na.action <- as.name(ctx$na_action)
  fit$call <- shown
  fit
}

# The number of rows of the selection's frame that lm() would leave out for a
# missing value in the final model's own variables.
nobs_dropped <- function(fit, args, frame_rows) {
  args$subset <- frame_rows
  args$na.action <- stats::na.pass
  args$drop.unused.levels <- TRUE
  mf <- do.call(stats::model.frame, args)
  sum(!stats::complete.cases(mf))
}

# Row numbers as a short expression: runs of consecutive rows as `a:b`.
rows_expression <- function(rows) {
  rows <- as.numeric(rows)
  ends <- c(which(diff(rows) != 1), length(rows))
  starts <- c(1L, ends[-length(ends)] + 1L)
  parts <- Map(function(a, b) if (a == b) a else call(":", a, b),
               rows[starts], rows[ends])
  if (length(parts) == 1) parts[[1]] else as.call(c(as.name("c"), parts))
}

# The name of one of the three missing-value actions a selection supports.
check_na_action <- function(na.action) {
  known <- c("na.omit", "na.exclude", "na.fail")
  if (is.character(na.action) && length(na.action) == 1 &&
      na.action %in% known) {
    return(na.action)
  }
  if (is.function(na.action)) {
    for (name in known) {
      if (identical(na.action, get(name, envir = asNamespace("stats")))) {
        return(name)
      }
    }
  }
  stop("`na.action` must be `na.omit`, `na.exclude` or `na.fail`, not ",
       describe(na.action), ".", call. = FALSE)
}
