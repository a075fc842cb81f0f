# Selections where the database computes the sums (`reduce = "database"`):
# the weighted count, the means and the centred cross-products of the
# model-matrix columns and responses come from aggregate queries, and no row
# leaves the database. The sums become a triangular factor of the form the
# reduced engine runs on, and the selection goes on as for rows.
#
# Every name and level in the generated SQL goes through dbQuoteIdentifier()
# or dbQuoteString(); numbers are written with all their digits. Only the
# user's own query (or condition of `partition`) is taken as SQL.

prepare_database <- function(data, table, formula, weights, subset, env,
                             levels, tolerance, shares = NULL) {
  check_formula(formula)
  source <- chunk_source(data, table, 1L)
  plan <- database_plan(source, formula, weights, subset, env, levels)
  sums <- if (is.null(shares)) {
    database_sums(plan, source$query)
  } else {
    # Each worker has its share's sums computed over its own connection.
    workers <- shares$workers
    size <- if (inherits(workers, "cluster")) length(workers) else
      workers %||% 1L
    conditions <- partition_shares(source$con, source$query, shares$partition,
                                   size, plan$kinds)
    run <- function(plan) {
      parts <- run_shares(workers, conditions, source, shares$connect,
                          list(plan = plan), "database")
      if (is.list(shares$partition)) {
        check_coverage(source, Reduce(`+`, lapply(parts, `[[`, "counts")))
      }
      combine_sums(lapply(parts, `[[`, "sums"))
    }
    sums <- run(plan)
    # A level that no share's used rows have: the shares are summed again
    # without its columns.
    dropped <- levels_in_use(plan$levels, sums$level_counts)
    if (length(dropped)) run(plan_levels(plan, dropped)) else sums
  }
  warn_beyond_doubles(names(sums$beyond)[sums$beyond > 0])
  plan$layout <- sums$layout
  database_context(plan, sums, tolerance)
}

# What the queries compute, and how: the SQL of each model-matrix column and
# response, the layout of the model matrix, and the levels of its factors.
database_plan <- function(source, formula, weights, subset, env, levels) {
  con <- source$con
  template <- database_template(source)
  tt <- drop_response_terms(stats::terms(formula, data = template))
  names <- setdiff(unique(c(all.vars(tt), all.vars(weights),
                            all.vars(subset))), "")
  names <- intersect(names, names(template))
  kinds <- vapply(template, database_kind, character(1))
  if (!is.null(levels) && (!is.list(levels) || is.null(names(levels)))) {
    stop("`levels` must be a named list of the levels of categorical ",
         "columns, not ", describe(levels), ".", call. = FALSE)
  }
  used <- names[kinds[names] == "categorical"]
  check_given_levels(source, levels[intersect(names(levels), used)])
  levels <- database_levels(source, template, setdiff(used, names(levels)),
                            levels)
  for (v in names[kinds[names] == "logical"]) levels[[v]] <- c("FALSE", "TRUE")
  sql <- list(con = con, kinds = kinds, env = environment(formula) %||% env)

  variables <- as.list(attr(tt, "variables"))[-1L]
  response <- attr(tt, "response")
  offsets <- attr(tt, "offset")
  factors <- attr(tt, "factors")
  response_name <- deparse1(formula[[2L]])
  # What each variable of the model frame is in SQL: a factor (a column of
  # the source whose levels make indicator columns) or a number.
  inputs <- vector("list", length(variables))
  for (i in setdiff(seq_along(variables), c(response, offsets))) {
    v <- variables[[i]]
    name <- if (is.symbol(v)) as.character(v) else ""
    if (name %in% names(kinds) &&
        kinds[[name]] %in% c("categorical", "logical")) {
      inputs[[i]] <- list(factor = TRUE, column = name,
                          logical = kinds[[name]] == "logical")
    } else {
      term <- colnames(factors)[factors[i, ] > 0][1L]
      inputs[[i]] <- list(factor = FALSE, sql = translate_or_stop(
        v, sql, paste0("The term `", term, "`")))
    }
  }
  sql$math <- any(vapply(variables, uses_math, logical(1)))
  responses <- response_sql(variables[[response]], sql, response_name)
  offset <- NULL
  for (i in offsets) {
    part <- translate_or_stop(variables[[i]][[2L]], sql,
                              paste0("The offset `", deparse1(variables[[i]]),
                                     "`"))
    offset <- if (is.null(offset)) part else {
      paste0("(", offset, " + ", part, ")")
    }
  }
  weights_sql <- if (!is.null(weights)) {
    translate_or_stop(weights, sql, "`weights`")
  }
  subset_sql <- if (!is.null(subset)) {
    translate_or_stop(subset, sql, "`subset`", logical = TRUE)
  }
  sql$math <- sql$math || uses_math(weights) || uses_math(subset)
  layout <- database_layout(tt, template, kinds, levels, inputs)
  # Integer columns, whose values beyond 2^53 in magnitude doubles round:
  # 64-bit ones, and any of SQLite's, whose integers all have 64 bits.
  integers <- names[vapply(template[names], function(x) {
    is_integer64(x) || (is.integer(x) && inherits(con, "SQLiteConnection"))
  }, logical(1))]

  list(
    con = con, tt = tt, formula = formula, response_name = response_name,
    inputs = inputs, responses = responses, offset = offset,
    weights = weights_sql, subset = subset_sql, layout = layout,
    math = sql$math, kinds = kinds, template = template, levels = levels,
    integers = integers
  )
}

# The plan with the levels `levels` of some of its categorical columns: the
# model-matrix columns laid out anew.
plan_levels <- function(plan, levels) {
  plan$levels[names(levels)] <- levels
  plan$layout <- database_layout(plan$tt, plan$template, plan$kinds,
                                 plan$levels, plan$inputs)
  plan
}

# The source's columns and their types, from a query that returns no row. A
# SQLite column without a declared type comes back logical then: its type is
# that of its first value.
database_template <- function(source) {
  con <- source$con
  query <- paste0("SELECT * FROM (", source$query, ") AS ",
                  DBI::dbQuoteIdentifier(con, "tarvex_rows"), " WHERE 1 = 0")
  template <- tryCatch(DBI::dbGetQuery(con, query), error = function(e) {
    stop("Can't read the rows of `table` from `data`: ", conditionMessage(e),
         call. = FALSE)
  })
  if (inherits(con, "SQLiteConnection")) {
    for (v in names(template)[vapply(template, is.logical, logical(1))]) {
      column <- DBI::dbQuoteIdentifier(con, v)
      value <- DBI::dbGetQuery(con, paste0(
        "SELECT ", column, " FROM (", source$query, ") AS ",
        DBI::dbQuoteIdentifier(con, "tarvex_rows"), " WHERE ", column,
        " IS NOT NULL LIMIT 1"))[[1L]]
      if (length(value)) template[[v]] <- value[0]
    }
  }
  template
}

# The kind of a column of a template with no rows.
database_kind <- function(x) {
  if (is.factor(x) || is.character(x)) return("categorical")
  if (is.logical(x)) return("logical")
  if (is.numeric(x) || inherits(x, "integer64")) return("numeric")
  class(x)[1]
}

# Levels of the categorical columns `names` by SELECT DISTINCT: sorted, or in
# the order of a factor's levels where the backend gives the column as one.
database_levels <- function(source, template, names, levels) {
  con <- source$con
  for (v in names) {
    column <- DBI::dbQuoteIdentifier(con, v)
    values <- tryCatch(DBI::dbGetQuery(con, paste0(
      "SELECT DISTINCT ", column, " FROM (", source$query, ") AS ",
      DBI::dbQuoteIdentifier(con, "tarvex_rows")))[[1L]],
      error = function(e) {
        stop("Can't read the levels of column \"", v, "\" from `data`: ",
             conditionMessage(e), call. = FALSE)
      })
    levels[[v]] <- ordered_levels(values, template[[v]])
  }
  levels
}

# Levels given in `levels` must hold every value of their column.
check_given_levels <- function(source, levels) {
  con <- source$con
  for (v in names(levels)) {
    column <- DBI::dbQuoteIdentifier(con, v)
    known <- paste(DBI::dbQuoteString(con, as.character(levels[[v]])),
                   collapse = ", ")
    other <- DBI::dbGetQuery(con, paste0(
      "SELECT MIN(", column, ") FROM (", source$query, ") AS ",
      DBI::dbQuoteIdentifier(con, "tarvex_rows"), " WHERE ", column,
      " IS NOT NULL AND ", column, " NOT IN (", known, ")"))[[1L]]
    if (!is.na(other)) {
      stop("Column \"", v, "\" of `table` has the level ",
           quote_list(as.character(other)), ", which is not among its levels ",
           quote_list(levels[[v]]), ".", call. = FALSE)
    }
  }
}

response_sql <- function(expr, sql, response_name) {
  parts <- if (is.call(expr) && identical(expr[[1L]], as.name("cbind"))) {
    as.list(expr)[-1L]
  } else {
    list(expr)
  }
  lapply(parts, function(part) {
    name <- if (is.symbol(part)) as.character(part) else ""
    if (name %in% names(sql$kinds) && sql$kinds[[name]] == "categorical") {
      stop("The response `", response_name, "` must be numeric, not a ",
           "categorical column.", call. = FALSE)
    }
    translate_or_stop(part, sql, paste0("The response `", response_name, "`"))
  })
}

translate_or_stop <- function(expr, sql, what, logical = FALSE) {
  tryCatch(
    if (logical) sql_condition(expr, sql) else sql_number(expr, sql),
    tarvex_untranslatable = function(e) {
      stop(what, " can't be computed in the database: ", conditionMessage(e),
           ". Use `reduce = \"rows\"`, which evaluates it in R on the rows ",
           "read.", call. = FALSE)
    }
  )
}

untranslatable <- function(...) {
  stop(structure(class = c("tarvex_untranslatable", "error", "condition"),
                 list(message = paste0(...), call = NULL)))
}

# The functions whose SQL needs SQLite's math functions.
math_functions <- c("log", "log10", "log2", "log1p", "exp", "sqrt", "^")

uses_math <- function(expr) {
  if (!is.call(expr)) return(FALSE)
  (is.symbol(expr[[1L]]) && as.character(expr[[1L]]) %in% math_functions) ||
    any(vapply(as.list(expr)[-1L], uses_math, logical(1)))
}

# A number as SQL: all 17 significant digits, as double precision (so that no
# backend divides integers or sums them in a type of its own).
sql_double <- function(x) {
  paste0("CAST(", sprintf("%.17g", x), " AS DOUBLE PRECISION)")
}

sql_ln <- function(sql, a) {
  # SQLite's math functions call the natural logarithm LOG; elsewhere LOG is
  # the decimal one.
  paste0(if (inherits(sql$con, "SQLiteConnection")) "LOG(" else "LN(", a, ")")
}

# An R expression of numbers as SQL over the columns of the source:
# arithmetic, powers, log(), exp(), sqrt(), abs() and I().
sql_number <- function(e, sql) {
  if (is.numeric(e) && length(e) == 1 && is.finite(e)) return(sql_double(e))
  if (is.symbol(e)) {
    name <- as.character(e)
    if (!name %in% names(sql$kinds)) {
      # A number of the formula's environment, as model.frame() would find it.
      value <- tryCatch(get(name, envir = sql$env), error = function(e) NULL)
      if (is.numeric(value) && length(value) == 1 && is.finite(value)) {
        return(sql_double(value))
      }
      untranslatable("`", name, "` is not a column of `table`")
    }
    column <- DBI::dbQuoteIdentifier(sql$con, name)
    return(switch(
      sql$kinds[[name]],
      numeric = paste0("CAST(", column, " AS DOUBLE PRECISION)"),
      logical = paste0("CAST(CAST(", column,
                       " AS INTEGER) AS DOUBLE PRECISION)"),
      untranslatable("column \"", name, "\" is ", sql$kinds[[name]],
                     ", not numeric")
    ))
  }
  if (!is.call(e) || !is.symbol(e[[1L]])) {
    untranslatable("`", deparse1(e), "` has no SQL form here")
  }
  f <- as.character(e[[1L]])
  args <- as.list(e)[-1L]
  arg <- function(i) sql_number(args[[i]], sql)
  n <- length(args)
  unary <- c(exp = "EXP", sqrt = "SQRT", abs = "ABS")
  if (f %in% c("(", "I") && n == 1) return(paste0("(", arg(1), ")"))
  if (f %in% c("+", "-") && n == 1) return(paste0("(", f, " ", arg(1), ")"))
  if (f %in% c("+", "-", "*", "/") && n == 2) {
    return(paste0("(", arg(1), " ", f, " ", arg(2), ")"))
  }
  if (f == "^" && n == 2) {
    if (identical(args[[2L]], 2) || identical(args[[2L]], 2L)) {
      # As R squares: one product, exact to the last bit.
      a <- arg(1)
      return(paste0("(", a, " * ", a, ")"))
    }
    return(paste0("POWER(", arg(1), ", ", arg(2), ")"))
  }
  if (f %in% names(unary) && n == 1 && is.null(names(args))) {
    return(paste0(unary[[f]], "(", arg(1), ")"))
  }
  if (f == "log" && n %in% 1:2 &&
      all(names(args) %in% c("", "x", "base")[seq_len(n + 1L)])) {
    if (n == 1) return(sql_ln(sql, arg(1)))
    return(paste0("(", sql_ln(sql, arg(1)), " / ", sql_ln(sql, arg(2)), ")"))
  }
  if (f %in% c("log10", "log2") && n == 1) {
    base <- if (f == "log10") 10 else 2
    return(paste0("(", sql_ln(sql, arg(1)), " / ",
                  sql_ln(sql, sql_double(base)), ")"))
  }
  if (f == "log1p" && n == 1) {
    return(sql_ln(sql, paste0("(", sql_double(1), " + ", arg(1), ")")))
  }
  untranslatable("`", f, "()` has no SQL form here")
}

# A condition of `subset` as SQL: comparisons of numbers, or of a categorical
# column with strings, joined by &, | and !; is.na() of a column.
sql_condition <- function(e, sql) {
  if (is.call(e) && is.symbol(e[[1L]])) {
    f <- as.character(e[[1L]])
    args <- as.list(e)[-1L]
    n <- length(args)
    inner <- function(k) sql_condition(args[[k]], sql)
    column <- function(k) {
      DBI::dbQuoteIdentifier(sql$con, as.character(args[[k]]))
    }
    if (f == "(" && n == 1) return(paste0("(", inner(1), ")"))
    if (f == "!" && n == 1) return(paste0("(NOT ", inner(1), ")"))
    if (f %in% c("&", "&&", "|", "||") && n == 2) {
      op <- if (f %in% c("&", "&&")) " AND " else " OR "
      return(paste0("(", sql_condition(args[[1]], sql), op,
                    sql_condition(args[[2]], sql), ")"))
    }
    if (f == "is.na" && n == 1 && is.symbol(args[[1]]) &&
        as.character(args[[1]]) %in% names(sql$kinds)) {
      return(paste0("(", column(1), " IS NULL)"))
    }
    compare <- c("==" = "=", "!=" = "<>", "<" = "<", ">" = ">", "<=" = "<=",
                 ">=" = ">=")
    if (f %in% names(compare) && n == 2) {
      side <- function(a) {
        if (is.character(a) && length(a) == 1 && !is.na(a)) {
          return(DBI::dbQuoteString(sql$con, a))
        }
        if (is.symbol(a) && as.character(a) %in% names(sql$kinds) &&
            sql$kinds[[as.character(a)]] == "categorical") {
          return(DBI::dbQuoteIdentifier(sql$con, as.character(a)))
        }
        sql_number(a, sql)
      }
      return(paste0("(", side(args[[1]]), " ", compare[[f]], " ",
                    side(args[[2]]), ")"))
    }
    if (f == "%in%" && n == 2 && is.symbol(args[[1]]) &&
        as.character(args[[1]]) %in% names(sql$kinds)) {
      values <- tryCatch(eval(args[[2]], sql$env), error = function(e) NULL)
      if (is.character(values) && length(values) && !anyNA(values)) {
        return(paste0("(", column(1), " IN (",
                      paste(DBI::dbQuoteString(sql$con, values),
                            collapse = ", "), "))"))
      }
    }
  }
  if (is.symbol(e) && as.character(e) %in% names(sql$kinds) &&
      sql$kinds[[as.character(e)]] == "logical") {
    return(paste0("(", DBI::dbQuoteIdentifier(sql$con, as.character(e)), ")"))
  }
  untranslatable("`", deparse1(e), "` has no SQL form here")
}

# The model matrix's columns as lm() lays them out, each as a product of
# pieces: a number variable, or a column of the contrasts (or indicators) of a
# factor. The layout is checked on a few made-up rows against model.matrix()
# itself, so that the SQL columns are those R would make.
database_layout <- function(tt, template, kinds, levels, inputs) {
  n <- max(4L, lengths(levels) + 1L)
  rows <- template[rep(NA_integer_, n), , drop = FALSE]
  for (v in names(template)) {
    rows[[v]] <- switch(
      kinds[[v]],
      categorical = if (length(levels[[v]])) {
        factor(levels[[v]][(seq_len(n) - 1L) %% length(levels[[v]]) + 1L],
               levels = levels[[v]])
      } else factor(rep(NA, n)),
      logical = seq_len(n) %% 2L == 0L,
      numeric = 1 + (seq_len(n) * 0.618034) %% 1,
      rows[[v]]
    )
  }
  mf <- stats::model.frame(tt, rows, na.action = stats::na.pass)
  mm <- stats::model.matrix(tt, mf)
  codes <- attr(tt, "factors")
  if (length(codes) == 0) codes <- matrix(0L, length(inputs), 0L)
  response <- attr(tt, "response")
  is_factor <- vapply(seq_along(inputs), function(i) {
    isTRUE(inputs[[i]]$factor)
  }, logical(1))
  if (attr(tt, "intercept") == 0L && length(codes)) {
    # As model.matrix() codes the first factor of a model without intercept
    # by indicators of all its levels.
    hit <- which(codes[is_factor, , drop = FALSE] > 0, arr.ind = TRUE)
    if (nrow(hit)) {
      first <- hit[order(hit[, 2], hit[, 1])[1L], ]
      codes[which(is_factor)[first[1]], first[2]] <- 2L
    }
  }
  assign <- attr(mm, "assign")
  columns <- list()
  for (j in seq_len(ncol(codes))) {
    pieces <- lapply(which(codes[, j] > 0), function(i) {
      input <- inputs[[i]]
      if (!input$factor) {
        value <- mf[[i]]
        if (!is.null(dim(value)) && NCOL(value) != 1) return(NULL)
        return(list(list(sql = NULL, index = i, value = as.numeric(value))))
      }
      f <- factor(as.character(mf[[i]]), levels = levels[[input$column]])
      cm <- if (codes[i, j] == 1L) {
        cf <- f
        stats::contrasts(cf) <- attr(mm, "contrasts")[[names(mf)[i]]] %||%
          getOption("contrasts")[[1L]]
        stats::contrasts(cf)
      } else {
        stats::contrasts(f, contrasts = FALSE)
      }
      lapply(seq_len(ncol(cm)), function(k) {
        list(levels = levels[[input$column]], weights = cm[, k], index = i,
             logical = input$logical, value = cm[as.integer(f), k])
      })
    })
    if (any(vapply(pieces, is.null, logical(1)))) {
      stop("The term `", colnames(codes)[j], "` gives several columns per ",
           "variable, which can't be computed in the database. Use ",
           "`reduce = \"rows\"`.", call. = FALSE)
    }
    # The first variable's columns vary fastest, as in model.matrix().
    grid <- expand.grid(lapply(pieces, seq_along))
    for (g in seq_len(nrow(grid))) {
      columns[[length(columns) + 1L]] <- lapply(seq_along(pieces), function(k) {
        pieces[[k]][[grid[g, k]]]
      })
    }
  }
  x_cols <- which(assign > 0)
  values <- vapply(columns, function(parts) {
    Reduce(`*`, lapply(parts, `[[`, "value"))
  }, numeric(n))
  if (length(columns) != length(x_cols) ||
      (length(columns) && max(abs(values - mm[, x_cols])) > 1e-12)) {
    stop("Can't lay out the model-matrix columns of `formula` in SQL. Use ",
         "`reduce = \"rows\"`.", call. = FALSE)
  }
  y <- mf[[response]]
  xlevels <- list()
  for (i in which(is_factor)) {
    if (!inputs[[i]]$logical) {
      xlevels[[names(mf)[i]]] <- levels[[inputs[[i]]$column]]
    }
  }
  list(
    names = colnames(mm), assign = assign, contrasts = attr(mm, "contrasts"),
    xlevels = xlevels, columns = columns,
    classes = vapply(mf, stats::.MFclass, character(1)),
    intercept = which(assign == 0L),
    response_names = if (is.matrix(y)) colnames(y) else NULL
  )
}

# The SQL of a column: the product of its pieces, over the aliases of the
# variables (`alias(i)`).
column_sql <- function(con, parts, alias) {
  factors <- vapply(parts, function(p) {
    if (is.null(p$levels)) return(alias(p$index))
    v <- alias(p$index)
    keep <- which(p$weights != 0)
    if (p$logical) {
      return(paste0("(CASE WHEN ", v, " THEN ", sql_double(p$weights[["TRUE"]]),
                    " ELSE ", sql_double(p$weights[["FALSE"]]), " END)"))
    }
    when <- vapply(keep, function(k) {
      paste0("WHEN ", v, " = ", DBI::dbQuoteString(con, p$levels[k]), " THEN ",
             sql_double(p$weights[[k]]))
    }, character(1))
    paste0("(CASE ", paste(when, collapse = " "), " ELSE ", sql_double(0),
           " END)")
  }, character(1))
  paste0("(", paste(factors, collapse = " * "), ")")
}

# The rows of the source with their model-matrix columns and responses, as a
# query: "tarvex_ok" marks the rows with no missing value, "tarvex_in" those
# of `subset`, and "tarvex_w" is the weight.
columns_query <- function(plan, query, condition = NULL) {
  con <- plan$con
  q <- function(x) as.character(DBI::dbQuoteIdentifier(con, x))
  alias <- function(i) q(paste0("tarvex_v", i))
  inputs <- plan$inputs
  vars <- character(0)
  for (i in which(!vapply(inputs, is.null, logical(1)))) {
    input <- inputs[[i]]
    value <- if (input$factor) q(input$column) else input$sql
    vars <- c(vars, paste(value, "AS", alias(i)))
  }
  # Categorical columns and integer columns, counted as they are.
  # (sprintf(), as paste0() would make one name of no numbers.)
  factors <- q(sprintf("tarvex_v%d", which(vapply(inputs, function(input) {
    isTRUE(input$factor) && !input$logical
  }, logical(1)))))
  integers <- q(sprintf("tarvex_n%d", seq_along(plan$integers)))
  if (length(integers)) {
    vars <- c(vars, paste(q(plan$integers), "AS", integers))
  }
  y_alias <- q(paste0("tarvex_y", seq_along(plan$responses)))
  vars <- c(vars, paste(unlist(plan$responses), "AS", y_alias))
  if (!is.null(plan$offset)) {
    vars <- c(vars, paste(plan$offset, "AS", q("tarvex_o")))
  }
  if (!is.null(plan$weights)) {
    vars <- c(vars, paste(plan$weights, "AS", q("tarvex_w")))
  }
  if (!is.null(plan$subset)) {
    vars <- c(vars, paste0("CASE WHEN ", plan$subset, " THEN 1 ELSE 0 END AS ",
                           q("tarvex_in")))
  }
  inner <- paste0("SELECT ", paste(vars, collapse = ", "), " FROM (", query,
                  ") AS ", q("tarvex_rows"),
                  if (!is.null(condition)) paste0(" WHERE ", condition))
  present <- c(alias(which(!vapply(inputs, is.null, logical(1)))), y_alias,
               if (!is.null(plan$offset)) q("tarvex_o"),
               if (!is.null(plan$weights)) q("tarvex_w"))
  ok <- paste0("CASE WHEN ", paste(present, "IS NOT NULL", collapse = " AND "),
               " THEN 1 ELSE 0 END")
  cols <- vapply(plan$layout$columns, column_sql, character(1), con = con,
                 alias = alias)
  ys <- if (is.null(plan$offset)) y_alias else {
    paste0("(", y_alias, " - ", q("tarvex_o"), ")")
  }
  outer <- c(paste(ok, "AS", q("tarvex_ok")),
             paste(if (is.null(plan$subset)) "1" else q("tarvex_in"), "AS",
                   q("tarvex_in")),
             paste(if (is.null(plan$weights)) sql_double(1) else q("tarvex_w"),
                   "AS", q("tarvex_w")), factors, integers,
             paste(c(cols, ys), "AS",
                   q(paste0("tarvex_c", seq_along(c(cols, ys))))))
  paste0("SELECT ", paste(outer, collapse = ", "), " FROM (", inner, ") AS ",
         q("tarvex_vars"))
}

# The sums of the rows of the source (those meeting `condition`, when given):
# counts, the weighted means of the columns (model-matrix columns but the
# intercept, then responses) and their weighted centred cross-products, the
# means computed first so that the cross-products sum centred values.
database_sums <- function(plan, query, condition = NULL, batch = 500L) {
  con <- plan$con
  if ((plan$math || !is.null(plan$weights)) &&
      inherits(con, "SQLiteConnection")) {
    RSQLite::initExtension(con, "math")
  }
  q <- function(x) as.character(DBI::dbQuoteIdentifier(con, x))
  rows <- columns_query(plan, query, condition)
  weighted <- !is.null(plan$weights)
  w <- q("tarvex_w")
  use <- paste0(q("tarvex_in"), " = 1 AND ", q("tarvex_ok"), " = 1")
  run <- function(select, where = NULL) {
    text <- paste0("SELECT ", paste(select, collapse = ", "), " FROM (", rows,
                   ") AS ", q("tarvex_cols"),
                   if (!is.null(where)) paste0(" WHERE ", where))
    out <- tryCatch(DBI::dbGetQuery(con, text), error = function(e) {
      stop("Can't compute the sums of `table` in the database: ",
           conditionMessage(e), call. = FALSE)
    })
    vapply(out, function(x) as.numeric(x[1L]), numeric(1))
  }
  as_double <- function(x) paste0("CAST(", x, " AS DOUBLE PRECISION)")
  # With the counts, the used rows of each level of a categorical column (a
  # level no used row has is left out, as lm() leaves it out) and the values
  # of integer columns that doubles round.
  factors <- which(vapply(plan$inputs, function(input) {
    isTRUE(input$factor) && !input$logical
  }, logical(1)))
  columns <- vapply(plan$inputs[factors], `[[`, character(1), "column")
  per_level <- lapply(columns, function(v) {
    if (length(plan$levels[[v]]) == 0) return(character(0))
    as_double(paste0("SUM(CASE WHEN ", use, " AND ",
                     q(paste0("tarvex_v", factors[match(v, columns)])), " = ",
                     DBI::dbQuoteString(con, plan$levels[[v]]),
                     " THEN 1 ELSE 0 END)"))
  })
  limit <- "9007199254740992"
  beyond <- vapply(q(sprintf("tarvex_n%d", seq_along(plan$integers))),
                   function(n) {
                     as_double(paste0("SUM(CASE WHEN ", n, " > ", limit,
                                      " OR ", n, " < -", limit,
                                      " THEN 1 ELSE 0 END)"))
                   }, character(1))
  select <- c(
    as_double("COUNT(*)"),
    as_double(paste0("SUM(CASE WHEN ", q("tarvex_in"), " = 1 AND ",
                     q("tarvex_ok"), " = 0 THEN 1 ELSE 0 END)")),
    as_double(paste0("SUM(CASE WHEN ", use,
                     if (weighted) paste0(" AND ", w, " > 0"),
                     " THEN 1 ELSE 0 END)")),
    paste0("SUM(CASE WHEN ", use, " THEN ", w, " END)"),
    paste0("MIN(CASE WHEN ", use, " THEN ", w, " END)"),
    # For the log-likelihood of a weighted fit.
    if (weighted) {
      paste0("SUM(CASE WHEN ", use, " AND ", w, " > 0 THEN ",
             sql_ln(list(con = con), w), " END)")
    } else {
      sql_double(0)
    },
    unlist(per_level), beyond
  )
  values <- unlist(lapply(split(seq_along(select),
                                ceiling(seq_along(select) / batch)),
                          function(part) run(select[part])), use.names = FALSE)
  values[is.na(values)] <- 0
  counts <- stats::setNames(values[1:6], c("read", "missing", "used",
                                           "weight", "min_weight",
                                           "log_weights"))
  level_counts <- stats::setNames(
    split(values[6L + seq_along(unlist(per_level))],
          factor(rep(columns, lengths(per_level)), levels = columns)),
    columns)
  beyond <- stats::setNames(utils::tail(values, length(beyond)),
                            plan$integers)
  if (is.null(condition)) {
    # The whole source: its levels are those of its used rows. (A share's
    # are those of all shares, which the leader counts.)
    dropped <- levels_in_use(plan$levels[columns], level_counts)
    if (length(dropped)) {
      for (v in names(dropped)) {
        level_counts[[v]] <- level_counts[[v]][
          match(dropped[[v]], plan$levels[[v]])]
      }
      plan <- plan_levels(plan, dropped)
      rows <- columns_query(plan, query, condition)
    }
  }
  k <- length(plan$layout$columns) + length(plan$responses)
  c_alias <- q(paste0("tarvex_c", seq_len(k)))
  sums <- numeric(0)
  term <- if (weighted) function(x) paste0(w, " * ", x) else identity
  for (part in split(seq_len(k), ceiling(seq_len(k) / batch))) {
    sums <- c(sums, run(paste0("SUM(", term(c_alias[part]), ")"), use))
  }
  means <- if (counts[["weight"]] > 0) sums / counts[["weight"]] else sums * 0
  means[is.na(means)] <- 0
  cross <- matrix(0, k, k)
  if (counts[["used"]] > 0 && all(is.finite(means))) {
    centred <- paste0("(", c_alias, " - ", sql_double(means), ")")
    pairs <- which(upper.tri(cross, diag = TRUE), arr.ind = TRUE)
    pairs <- pairs[order(pairs[, 2], pairs[, 1]), , drop = FALSE]
    values <- numeric(0)
    pair <- seq_len(nrow(pairs))
    batches <- split(pair, ceiling(pair / batch))
    for (part in batches) {
      products <- paste0(centred[pairs[part, 1]], " * ",
                         centred[pairs[part, 2]])
      values <- c(values, run(paste0("SUM(", term(products), ")"), use))
    }
    cross[pairs] <- values
    cross[pairs[, 2:1, drop = FALSE]] <- values
  }
  list(counts = counts, means = means, cross = cross, layout = plan$layout,
       level_counts = level_counts, beyond = beyond)
}

# The sums of several shares of the rows as one: exact, the cross-products
# of each share moved from its means to those of all.
combine_sums <- function(parts) {
  counts <- Reduce(`+`, lapply(parts, `[[`, "counts"))
  counts[["min_weight"]] <- min(vapply(parts, function(p) {
    if (p$counts[["used"]] > 0) p$counts[["min_weight"]] else Inf
  }, numeric(1)))
  if (!is.finite(counts[["min_weight"]])) counts[["min_weight"]] <- 0
  weight <- counts[["weight"]]
  means <- if (weight > 0) {
    Reduce(`+`, lapply(parts, function(p) {
      p$means * p$counts[["weight"]]
    })) / weight
  } else {
    parts[[1]]$means * 0
  }
  cross <- Reduce(`+`, lapply(parts, function(p) {
    d <- p$means - means
    p$cross + p$counts[["weight"]] * tcrossprod(d)
  }))
  list(counts = counts, means = means, cross = cross,
       layout = parts[[1]]$layout,
       level_counts = Reduce(function(a, b) Map(`+`, a, b),
                             lapply(parts, `[[`, "level_counts")),
       beyond = Reduce(`+`, lapply(parts, `[[`, "beyond")))
}

# The prepared selection from the sums: the factor R of the weighted columns
# A = [X | Y] (R'R = A'A), built as the Cholesky factor of the centred
# cross-products below the row of the means, times the root of the weight.
database_context <- function(plan, sums, tolerance) {
  counts <- sums$counts
  if (counts[["read"]] == 0) stop("`data` holds no rows.", call. = FALSE)
  if (counts[["min_weight"]] < 0) {
    stop("`weights` must not be negative.", call. = FALSE)
  }
  if (counts[["used"]] == 0) {
    stop("No observation is left to fit: ", counts[["missing"]], " of ",
         counts[["read"]], " rows read have missing values and the rest have ",
         "weight 0 or are outside `subset`.", call. = FALSE)
  }
  layout <- plan$layout
  p <- length(layout$names)
  q <- length(plan$responses)
  names <- c(layout$names[-layout$intercept],
             if (q > 1) layout$response_names else "response")
  bad <- which(!is.finite(sums$means) | !is.finite(diag(sums$cross)))
  if (!is.finite(counts[["weight"]])) {
    stop("`weights` has an infinite value.", call. = FALSE)
  }
  if (length(bad)) {
    stop("The column `", names[bad[1]], "` has an infinite value, or sums ",
         "too large for double precision.", call. = FALSE)
  }
  others <- setdiff(seq_len(p + q), layout$intercept)
  means <- rep(1, p + q)
  means[others] <- sums$means
  cross <- matrix(0, p + q, p + q)
  cross[others, others] <- sums$cross
  # Columns of A whose sums agree to the last bit are identical columns: their
  # columns of R are made identical too (see finish_reduction()).
  key <- vapply(seq_len(p + q), function(j) {
    paste(sprintf("%a", c(means[j], cross[, j], cross[j, j])), collapse = " ")
  }, character(1))
  m <- rbind(sqrt(counts[["weight"]]) * means,
             pivoted_cholesky(cross, max(tolerance^2,
                                         100 * .Machine$double.eps)))
  r <- finish_reduction(list(r = fold_rows(NULL, m), same = match(key, key)))
  x_cols <- setdiff(seq_len(p), layout$intercept)
  warn_conditioning(cross[x_cols, x_cols, drop = FALSE])
  colnames(r) <- c(layout$names, layout$response_names %||% rep("", q))
  x <- r[, seq_len(p), drop = FALSE]
  y <- r[, p + seq_len(q), drop = FALSE]
  colnames(y) <- layout$response_names
  tt <- plan$tt
  # Nothing of the terms depends on the data beyond the levels: new data
  # rebuild the same columns from the variables themselves.
  attr(tt, "predvars") <- attr(tt, "variables")
  attr(tt, "dataClasses") <- layout$classes
  ctx <- selection_context(x, y, tt, layout$assign, TRUE,
                           as.integer(counts[["used"]]), plan$formula,
                           plan$response_name)
  c(ctx, list(
    n_all = as.integer(counts[["read"]]),
    n_dropped = as.integer(counts[["missing"]]),
    xlevels = layout$xlevels,
    contrasts = layout$contrasts,
    weighted = !is.null(plan$weights),
    sum_log_weights = counts[["log_weights"]]
  ))
}

# A factor R with R'R = `s`, `s` non-negative definite: the pivoted Cholesky
# factor of its unit-scaled form, its columns scaled back. Rows past the rank
# (a Schur complement below `tol` of the unit diagonal) are left at zero, so
# that the columns dependent to rounding become exactly dependent.
pivoted_cholesky <- function(s, tol) {
  k <- ncol(s)
  if (k == 0) return(matrix(0, 0, 0))
  d <- diag(s)
  scale <- ifelse(d > 0, sqrt(d), 1)
  unit <- s / outer(scale, scale)
  ch <- suppressWarnings(chol(unit, pivot = TRUE, tol = tol))
  rank <- attr(ch, "rank")
  if (rank < k) ch[(rank + 1L):k, ] <- 0
  ch <- ch[, order(attr(ch, "pivot")), drop = FALSE]
  attributes(ch) <- list(dim = c(k, k))
  ch * rep(scale, each = k)
}

# Cross-products square the condition number of the design: a centred,
# unit-scaled design column matrix of condition number above about 1e5 leaves
# its cross-products with fewer than six correct digits.
warn_conditioning <- function(cross, limit = 1e10) {
  kappa <- centred_condition(cross)
  if (kappa > limit) {
    warning("The centred cross-products of the design have a condition ",
            "number of about ", signif(kappa, 2), ": computed in the ",
            "database they keep fewer than six correct digits, and the ",
            "selection may differ from an exact one. `reduce = \"rows\"` ",
            "reduces the rows themselves.", call. = FALSE)
  }
  invisible(kappa)
}

# The condition number (estimated, 1-norm) of the unit-scaled cross-product
# matrix `cross`, over the columns its pivoted Cholesky factor keeps: columns
# dependent to rounding are aliased, which the selection handles, and are
# left out.
centred_condition <- function(cross) {
  d <- diag(cross)
  keep <- d > 0
  if (sum(keep) < 2) return(1)
  unit <- cross[keep, keep] / sqrt(outer(d[keep], d[keep]))
  ch <- suppressWarnings(chol(unit, pivot = TRUE,
                              tol = 100 * .Machine$double.eps))
  rank <- attr(ch, "rank")
  if (rank < 2) return(1)
  lead <- ch[seq_len(rank), seq_len(rank), drop = FALSE]
  1 / rcond(lead, triangular = TRUE)^2
}
