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
                             levels, tolerance, shares = NULL,
                             progress = FALSE, strict = FALSE, groups = NULL,
                             by = NULL) {
  check_formula(formula)
  local_dialect(data)
  source <- chunk_source(data, table, 1L)
  bar <- start_progress(progress, "Database sums",
                        format = paste("{cli::pb_spin} Database sums:",
                                       "{cli::pb_status} [{cli::pb_elapsed}]"))
  on.exit(finish_progress(bar))
  show_query(bar, "column types and levels")
  plan <- database_plan(source, formula, weights, subset, env, levels, by)
  if (strict) check_sums_worth(plan)
  # Folds and validation rows: every sum grouped by them (see R/choose.R).
  plan$group <- group_key_sql(source$con, groups)
  sums <- if (is.null(shares)) {
    database_sums(plan, source$query, bar = bar, table = source$table)
  } else {
    show_query(bar, "each share's sums, on the workers")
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
        check_coverage(source, Reduce(`+`, lapply(parts, `[[`, "counts")), by)
      }
      sums <- lapply(parts, `[[`, "sums")
      out <- combine_sums(sums)
      if (!is.null(plan$group)) out$groups <- combine_group_sums(sums)
      out
    }
    sums <- run(plan)
    # A level that no share's used rows have: the shares are summed again
    # without its columns.
    dropped <- levels_in_use(plan$levels, sums$level_counts)
    if (length(dropped)) run(plan_levels(plan, dropped)) else sums
  }
  plan$layout <- sums$layout
  if (!is.null(plan$group)) sums <- training_sums(sums)
  ctx <- database_context(plan, sums, tolerance, strict)
  if (!is.null(plan$group)) ctx$groups <- database_groups(sums, ctx, tolerance)
  # Once the sums serve (`"auto"` may read the rows instead, and say it).
  warn_beyond_doubles(names(sums$beyond)[sums$beyond > 0])
  ctx
}

# `by` must name a column of the table, whose columns `template` has.
check_by <- function(by, template) {
  if (!is.null(by) && !by %in% names(template)) {
    stop("`by` must name a column of `table`; \"", by, "\" is not one.",
         call. = FALSE)
  }
}

# A `by` that names no column of `table` is a mistake whichever way the rows
# are reduced; a table that can't be read is left to the path taken to say
# so.
check_table_by <- function(data, table, by) {
  if (is.null(by)) return(invisible())
  local_dialect(data)
  template <- tryCatch(database_template(chunk_source(data, table, 1L)),
                       error = function(e) NULL)
  if (!is.null(template)) check_by(by, template)
}

# What the queries compute, and how: the SQL of each model-matrix column and
# response, the layout of the model matrix, and the levels of its factors.
database_plan <- function(source, formula, weights, subset, env, levels,
                          by = NULL) {
  con <- source$con
  template <- database_template(source)
  check_by(by, template)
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
  check_given_levels(source, levels[intersect(names(levels), used)], by)
  levels <- database_levels(source, template, setdiff(used, names(levels)),
                            levels, by)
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
        v, sql, paste0("The term `", term, "`")), name = deparse1(v))
    }
  }
  sql$math <- any(vapply(variables, uses_math, logical(1)))
  responses <- response_sql(variables[[response]], sql, response_name)
  offset <- NULL
  for (i in offsets) {
    part <- translate_or_stop(variables[[i]][[2L]], sql,
                              paste0("The offset `", deparse1(variables[[i]]),
                                     "`"))
    offset <- if (is.null(offset)) part else node_add(offset, part, "+")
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
    is_integer64(x) || (is.integer(x) && sql_dialect(con)$integers64)
  }, logical(1))]

  list(
    con = con, tt = tt, formula = formula, response_name = response_name,
    inputs = inputs, responses = unname(responses),
    response_parts = names(responses), offset = offset,
    weights = weights_sql, subset = subset_sql, layout = layout,
    math = sql$math, kinds = kinds, template = template, levels = levels,
    integers = integers, by = by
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
  template <- tryCatch(dialect_query(con, query), error = function(e) {
    stop("Can't read the rows of `table` from `data`: ", conditionMessage(e),
         call. = FALSE)
  })
  if (sql_dialect(con)$typeless) {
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
database_levels <- function(source, template, names, levels, by = NULL) {
  con <- source$con
  for (v in names) {
    column <- DBI::dbQuoteIdentifier(con, v)
    # Grouped by `by` as well where given (a shard's groups are its own).
    query <- if (is.null(by)) {
      paste0("SELECT DISTINCT ", column, " FROM (", source$query, ") AS ",
             DBI::dbQuoteIdentifier(con, "tarvex_rows"))
    } else {
      paste0("SELECT ", column, " FROM (", source$query, ") AS ",
             DBI::dbQuoteIdentifier(con, "tarvex_rows"),
             group_by_sql(con, v, by))
    }
    values <- tryCatch(dialect_query(con, query)[[1L]], error = function(e) {
      stop("Can't read the levels of column \"", v, "\" from `data`: ",
           conditionMessage(e), call. = FALSE)
    })
    if (length(values) == 0) stop("`data` holds no rows.", call. = FALSE)
    levels[[v]] <- ordered_levels(values, template[[v]])
    if (length(levels[[v]]) == 0) {
      stop("Column \"", v, "\" of `data` has no value on any row: no row ",
           "can be used.", call. = FALSE)
    }
  }
  levels
}

# `GROUP BY` the columns `columns` and, where given, the column `by`: a
# coordinator sends a query grouped by its partitions' column to the shards
# (without it, PostgreSQL's postgres_fdw brings every row to the
# coordinator), and the groups of `by` are folded here.
group_by_sql <- function(con, columns, by = NULL) {
  columns <- unique(c(columns, by))
  if (!length(columns)) return("")
  paste0(" GROUP BY ", paste(DBI::dbQuoteIdentifier(con, columns),
                             collapse = ", "))
}

# Levels given in `levels` must hold every value of their column.
check_given_levels <- function(source, levels, by = NULL) {
  con <- source$con
  for (v in names(levels)) {
    column <- DBI::dbQuoteIdentifier(con, v)
    known <- paste(DBI::dbQuoteString(con, as.character(levels[[v]])),
                   collapse = ", ")
    other <- dialect_query(con, paste0(
      "SELECT MIN(", column, ") FROM (", source$query, ") AS ",
      DBI::dbQuoteIdentifier(con, "tarvex_rows"), " WHERE ", column,
      " IS NOT NULL AND ", column, " NOT IN (", known, ")",
      group_by_sql(con, NULL, by)))[[1L]]
    other <- other[!is.na(other)]
    if (length(other)) {
      stop("Column \"", v, "\" of `table` has the level ",
           quote_list(as.character(min(other))),
           ", which is not among its levels ",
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
  out <- lapply(parts, function(part) {
    name <- if (is.symbol(part)) as.character(part) else ""
    if (name %in% names(sql$kinds) && sql$kinds[[name]] == "categorical") {
      stop("The response `", response_name, "` must be numeric, not a ",
           "categorical column.", call. = FALSE)
    }
    translate_or_stop(part, sql, paste0("The response `", response_name, "`"))
  })
  names(out) <- vapply(parts, deparse1, character(1))
  out
}

translate_or_stop <- function(expr, sql, what, logical = FALSE) {
  # A number, a column that is not logical, or arithmetic on them: no
  # condition, which the rows would refuse as well.
  arithmetic <- c(":", "+", "-", "*", "/", "^", "c", "seq", "seq_len")
  if (logical && (is.numeric(expr) ||
                    (is.symbol(expr) && as.character(expr) %in%
                       names(sql$kinds) &&
                       sql$kinds[[as.character(expr)]] != "logical") ||
                    (is.call(expr) && is.symbol(expr[[1L]]) &&
                       as.character(expr[[1L]]) %in% arithmetic))) {
    stop(what, " must be a logical condition on the columns of `data`, not `",
         deparse1(expr), "`.", call. = FALSE)
  }
  tryCatch(
    {
      out <- if (logical) sql_condition(expr, sql) else sql_number(expr, sql)
      # Each guard repeats its argument: an expression nested deeply enough
      # would make a query no database should be sent.
      if (sum(nchar(unlist(out))) > 1e6) {
        untranslatable("`", deparse1(expr), "` is nested too deeply to be ",
                       "guarded in SQL")
      }
      out
    },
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

# An R expression of numbers as SQL over the columns of the source:
# arithmetic, powers, log(), exp(), sqrt(), abs() and I(). The result is a
# node (see sql_node()): R's value where it is finite, and where R's value
# would be NaN or infinite, what it would be, without asking the database for
# a value outside a function's domain (which PostgreSQL refuses with an error
# and other engines answer with NULL or an infinity of their own).
sql_number <- function(e, sql) {
  if (is.numeric(e) && length(e) == 1) return(number_node(e))
  constant <- constant_value(e, sql)
  if (!is.null(constant)) return(number_node(constant))
  if (is.symbol(e)) {
    name <- as.character(e)
    if (!name %in% names(sql$kinds)) {
      # Named with the table's columns where R can't find it either, as a
      # misspelt column would be.
      columns <- names(sql$kinds)
      untranslatable("`", name, "` is not a column of `table`", if (!exists(
        name, envir = sql$env
      )) {
        paste0(" (its columns: ", quote_list(utils::head(columns, 20)),
               if (length(columns) > 20) ", ...",
               ") nor a variable R can find")
      })
    }
    column <- DBI::dbQuoteIdentifier(sql$con, name)
    return(switch(
      sql$kinds[[name]],
      numeric = sql_node(column_number(sql$con, column)),
      logical = sql_node(sql_dialect(sql$con)$logical(column)),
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
  if (f %in% c("(", "I") && n == 1) return(arg(1))
  if (f == "+" && n == 1) return(arg(1))
  if (f == "-" && n == 1) return(node_negate(arg(1)))
  if (f %in% c("+", "-") && n == 2) {
    return(node_sum(chain_operands(e, sql, "+")))
  }
  if (f == "*" && n == 2) {
    return(node_product(lapply(chain_operands(e, sql, "*"), `[[`, "node")))
  }
  if (f == "/" && n == 2) return(node_divide(arg(1), arg(2)))
  if (f == "^" && n == 2) return(node_power(arg(1), arg(2), e))
  if (f == "abs" && n == 1 && is.null(names(args))) {
    a <- arg(1)
    abs <- sql_dialect(sql$con)$abs
    return(sql_node(paste0(abs, "(", a$value, ")"),
                    if (!is.null(a$state)) paste0(abs, "(", a$state, ")")))
  }
  if (f == "sqrt" && n == 1 && is.null(names(args))) return(node_sqrt(arg(1)))
  if (f == "exp" && n == 1 && is.null(names(args))) return(node_exp(arg(1)))
  if (f == "log" && n %in% 1:2 &&
      all(names(args) %in% c("", "x", "base")[seq_len(n + 1L)])) {
    if (n == 1) return(node_ln(sql, arg(1)))
    return(node_divide(node_ln(sql, arg(1)), node_ln(sql, arg(2))))
  }
  if (f %in% c("log10", "log2") && n == 1) {
    return(node_divide(node_ln(sql, arg(1)),
                       number_node(log(if (f == "log10") 10 else 2))))
  }
  if (f == "log1p" && n == 1) {
    return(node_ln(sql, node_add(number_node(1), arg(1), "+")))
  }
  untranslatable("`", f, "()` has no SQL form here")
}

# The functions sql_number() writes in SQL.
number_functions <- c("(", "I", "+", "-", "*", "/", "^", "abs", "sqrt", "exp",
                      "log", "log10", "log2", "log1p")

# The value in R of an expression of these functions that uses no column (a
# number of the formula's environment, as model.frame() would find it, or a
# constant such as `log(10)`): computed here, so that no database folds a
# constant outside its function's domain into an error. NULL otherwise.
constant_value <- function(e, sql) {
  if (!is.symbol(e) && !is.call(e)) return(NULL)
  if (any(all.vars(e) %in% names(sql$kinds))) return(NULL)
  if (!all(call_names(e) %in% number_functions)) return(NULL)
  value <- tryCatch(suppressWarnings(eval(e, sql$env)),
                    error = function(err) NULL)
  if (is.numeric(value) && length(value) == 1 && is.null(dim(value))) {
    as.numeric(value)
  }
}

call_names <- function(e) {
  if (!is.call(e)) return(character(0))
  head <- if (is.symbol(e[[1L]])) as.character(e[[1L]]) else "<call>"
  c(head, unlist(lapply(as.list(e)[-1L], call_names)))
}

# A number as SQL: all 17 significant digits, as double precision (so that no
# backend divides integers or sums them in a type of its own).
sql_double <- function(x) {
  paste0("CAST(", sprintf("%.17g", x), " AS ", current_dialect()$double, ")")
}

sql_null <- function() current_dialect()$null

# A numeric column as a double; NaN, which PostgreSQL and DuckDB columns can
# hold (and which sorts above every number there), as NULL, as R takes it.
# An infinity stored in a column is kept: the sums then say so.
column_number <- function(con, column) sql_dialect(con)$number(column)

# An infinity of sign `sign` as SQL, for comparisons.
sql_infinity <- function(con, sign) sql_dialect(con)$infinity(sign)

sql_ln <- function(sql, a) paste0(sql_dialect(sql$con)$ln, "(", a, ")")

# A numeric expression in SQL. `value` is the SQL of R's value where that is
# finite, and NULL where it is NA, NaN or infinite. `state`, given only where
# the expression can be infinite, is 0 where R's value is finite, 1 or -1
# where it is Inf or -Inf, NULL where it is NA or NaN. `number` is the value
# of a constant.
sql_node <- function(value, state = NULL, number = NULL) {
  list(value = value, state = state, number = number)
}

number_node <- function(x) {
  if (is.na(x)) return(sql_node(sql_null(), number = x))
  if (is.infinite(x)) {
    return(sql_node(sql_null(), if (x > 0) "1" else "-1", number = x))
  }
  sql_node(sql_double(x), number = x)
}

# Conditions on a node, as SQL; NULL for one that can't hold (an infinity of
# a node that is never infinite).
is_finite_sql <- function(a) paste0("(", a$value, " IS NOT NULL)")
is_na_sql <- function(a) {
  paste0("(", if (is.null(a$state)) a$value else a$state, " IS NULL)")
}
is_state_sql <- function(a, s) {
  if (is.null(a$state)) return(NULL)
  paste0("(", a$state, " = ", s, ")")
}

is_infinite_sql <- function(a) {
  if (is.null(a$state)) return(NULL)
  paste0("(", a$state, " <> 0)")
}

# The state of any node as SQL: that of a node that is never infinite
# follows from its value.
state_sql <- function(a) {
  a$state %||% paste0("CASE WHEN ", a$value, " IS NOT NULL THEN 0 END")
}

# CASE WHEN ... END from pairs list(condition, result), leaving out those
# whose condition can't hold (NULL).
case_sql <- function(..., otherwise = NULL) {
  branches <- Filter(function(b) !is.null(b[[1L]]), list(...))
  if (!length(branches)) return(otherwise %||% "NULL")
  paste0("(CASE ", paste0("WHEN ", vapply(branches, `[[`, "", 1L), " THEN ",
                          vapply(branches, `[[`, "", 2L), collapse = " "),
         if (!is.null(otherwise)) paste0(" ELSE ", otherwise), " END)")
}

sql_and <- function(...) {
  parts <- list(...)
  if (any(vapply(parts, is.null, logical(1)))) return(NULL)
  paste0("(", paste(unlist(parts), collapse = " AND "), ")")
}

node_negate <- function(a) {
  if (!is.null(a$number)) return(number_node(-a$number))
  sql_node(paste0("(- ", a$value, ")"),
           if (!is.null(a$state)) paste0("(- ", a$state, ")"))
}

# The operands of a chain of `op` ("+" or "*") nested to the left, as R
# parses `a + b - c`, with their signs for "+": a chain is one node, so that
# no operand's SQL is repeated once per link. A right operand in parentheses
# stays one operand: R computes it first.
chain_operands <- function(e, sql, op, sign = 1) {
  leaf <- function(x, sign = 1) {
    list(list(node = sql_number(x, sql), sign = sign))
  }
  if (!is.call(e) || !is.symbol(e[[1L]]) || !is.null(constant_value(e, sql))) {
    return(leaf(e, sign))
  }
  f <- as.character(e[[1L]])
  if (f == "(" && length(e) == 2L) {
    return(chain_operands(e[[2L]], sql, op, sign))
  }
  if (length(e) == 3L && (op == "+" && f %in% c("+", "-") ||
                            op == "*" && f == "*")) {
    return(c(chain_operands(e[[2L]], sql, op, sign),
             leaf(e[[3L]], if (f == "-") -1 else 1)))
  }
  leaf(e, sign)
}

# A sum of nodes, each with its sign, added from the left as R adds them:
# infinite where one is, NaN where it has infinities of both signs.
node_sum <- function(operands) {
  signed <- function(x, sign) if (sign < 0) paste0("(- ", x, ")") else x
  first <- operands[[1L]]
  value <- signed(first$node$value, first$sign)
  for (o in operands[-1L]) {
    value <- paste0("(", value, if (o$sign < 0) " - " else " + ",
                    o$node$value, ")")
  }
  nodes <- lapply(operands, `[[`, "node")
  stateful <- Filter(function(o) !is.null(o$node$state), operands)
  if (!length(stateful)) return(sql_node(value))
  states <- vapply(stateful, function(o) signed(o$node$state, o$sign), "")
  any_of <- function(x) paste0("(", paste(x, collapse = " OR "), ")")
  plus <- any_of(paste0("(", states, " = 1)"))
  minus <- any_of(paste0("(", states, " = -1)"))
  sql_node(value, case_sql(
    list(any_of(vapply(nodes, is_na_sql, "")), "NULL"),
    list(sql_and(plus, minus), "NULL"),
    list(plus, "1"),
    list(minus, "-1"),
    otherwise = "0"
  ))
}

node_add <- function(a, b, op) {
  node_sum(list(list(node = a, sign = 1),
                list(node = b, sign = if (op == "-") -1 else 1)))
}

# A product of nodes, multiplied from the left as R multiplies them: NaN
# where an infinity meets a zero, else infinite where one is, of the sign of
# the product.
node_product <- function(nodes) {
  if (length(nodes) == 2L && identical(nodes[[1L]], nodes[[2L]])) {
    # As R squares: one product, exact to the last bit.
    a <- nodes[[1L]]
    return(sql_node(paste0("(", a$value, " * ", a$value, ")"),
                    if (!is.null(a$state)) {
                      paste0("(", a$state, " * ", a$state, ")")
                    }))
  }
  value <- nodes[[1L]]$value
  for (a in nodes[-1L]) value <- paste0("(", value, " * ", a$value, ")")
  stateful <- Filter(function(a) !is.null(a$state), nodes)
  if (!length(stateful)) return(sql_node(value))
  any_of <- function(x) paste0("(", paste(x, collapse = " OR "), ")")
  sign <- vapply(nodes, function(a) {
    case_sql(list(is_infinite_sql(a), a$state),
             list(paste0("(", a$value, " > 0)"), "1"), otherwise = "-1")
  }, "")
  sql_node(value, case_sql(
    list(any_of(vapply(nodes, is_na_sql, "")), "NULL"),
    list(paste0("(NOT ", any_of(vapply(stateful, is_infinite_sql, "")), ")"),
         "0"),
    list(any_of(paste0("(", vapply(nodes, `[[`, "", "value"), " = 0)")),
         "NULL"),
    otherwise = paste0("(", paste(sign, collapse = " * "), ")")
  ))
}

node_multiply <- function(a, b) node_product(list(a, b))

# a / b: x / 0 is Inf or -Inf, 0 / 0 NaN, x / Inf zero, Inf / Inf NaN.
node_divide <- function(a, b) {
  if (!is.null(b$number) && is.finite(b$number) && b$number != 0) {
    return(sql_node(paste0("(", a$value, " / ", b$value, ")"),
                    if (!is.null(a$state)) {
                      if (b$number > 0) a$state else paste0("(- ", a$state, ")")
                    }))
  }
  nonzero <- paste0("(", b$value, " <> 0)")
  value <- case_sql(
    list(nonzero, paste0("(", a$value, " / ", b$value, ")")),
    list(sql_and(is_finite_sql(a), is_infinite_sql(b)), sql_double(0)),
    otherwise = NULL
  )
  # A quotient that is never infinite needs no state: b is never zero.
  state <- case_sql(
    list(paste(is_na_sql(a), "OR", is_na_sql(b)), "NULL"),
    list(sql_and(is_finite_sql(a), is_finite_sql(b)), case_sql(
      list(nonzero, "0"),
      list(paste0("(", a$value, " > 0)"), "1"),
      list(paste0("(", a$value, " < 0)"), "-1")
    )),
    list(is_finite_sql(a), "0"),
    list(is_finite_sql(b), case_sql(
      list(paste0("(", b$value, " < 0)"), paste0("(- ", state_sql(a), ")")),
      otherwise = state_sql(a)
    ))
  )
  sql_node(value_or_null(value), state)
}

value_or_null <- function(x) if (identical(x, "NULL")) sql_null() else x

node_sqrt <- function(a) {
  domain <- paste0("(", a$value, " >= 0)")
  sql_node(case_sql(list(domain, paste0("SQRT(", a$value, ")"))),
           if (!is.null(a$state)) {
             case_sql(list(domain, "0"), list(is_state_sql(a, 1), "1"))
           })
}

# log(0) is -Inf, the log of a negative number NaN.
node_ln <- function(sql, a) {
  domain <- paste0("(", a$value, " > 0)")
  sql_node(case_sql(list(domain, sql_ln(sql, a$value))),
           case_sql(list(domain, "0"),
                    list(paste0("(", a$value, " = 0)"), "-1"),
                    list(is_state_sql(a, 1), "1")))
}

# exp() is infinite past log(.Machine$double.xmax) and below the smallest
# normal number taken as zero (PostgreSQL refuses an exp() that underflows).
node_exp <- function(a) {
  high <- paste0("(", a$value, " > ", sprintf("%.17g",
                                              log(.Machine$double.xmax)), ")")
  low <- paste0("(", a$value, " < ", sprintf("%.17g",
                                             log(.Machine$double.xmin)), ")")
  minus_inf <- is_state_sql(a, -1)
  sql_node(
    case_sql(list(high, sql_null()), list(low, sql_double(0)),
             list(minus_inf, sql_double(0)),
             otherwise = paste0("EXP(", a$value, ")")),
    case_sql(list(high, "1"), list(is_finite_sql(a), "0"),
             list(minus_inf, "0"), list(is_state_sql(a, 1), "1"))
  )
}

# a^b as R's R_pow() computes it, for a constant exponent (the usual case);
# for another exponent, where neither side can be infinite. A power beyond
# double precision's range is R's infinity, or zero below the smallest normal
# number, before the database would overflow or underflow (PostgreSQL and
# SQLite refuse both).
node_power <- function(a, b, e) {
  y <- b$number
  if (is.null(y)) return(node_power_general(a, b, e))
  if (is.na(y)) return(number_node(NA_real_))
  if (y == 0) return(number_node(1))
  if (y == 1) return(a)
  if (y == 2) return(node_multiply(a, a))
  if (is.infinite(y)) {
    untranslatable("`", deparse1(e), "` has no SQL form here")
  }
  v <- a$value
  whole <- y == round(y)
  odd <- whole && y %% 2 == 1
  power <- paste0("POWER(", v, ", ", b$value, ")")
  # |a|^y overflows for |a| past `huge` (y > 0) or below it (y < 0), and
  # underflows for |a| below `tiny` (y > 0) or past it (y < 0).
  huge <- .Machine$double.xmax^(1 / y)
  tiny <- .Machine$double.xmin^(1 / y)
  limit <- function(x, op) {
    if (!is.finite(x) || x == 0) return(NULL)
    paste0("(ABS(", v, ") ", op, " ", sprintf("%.17g", x), ")")
  }
  negative <- paste0("(", v, " < 0)")
  complex <- if (!whole) negative
  sign <- if (odd) case_sql(list(negative, "-1"), otherwise = "1") else "1"
  if (y > 0) {
    over <- limit(huge * (1 - 4e-16), ">")
    under <- limit(tiny, "<")
    value <- case_sql(list(complex, sql_null()), list(over, sql_null()),
                      list(under, sql_double(0)), otherwise = power)
    state <- case_sql(
      list(complex, "NULL"),
      list(over, sign),
      list(is_finite_sql(a), "0"),
      list(is_state_sql(a, 1), "1"),
      # (-Inf)^y: infinite for a whole y, NaN for another.
      list(if (whole) is_state_sql(a, -1), if (odd) "-1" else "1")
    )
  } else {
    # 0^y = Inf; Inf^y = 0; (-Inf)^y = 0 for a whole y, NaN for another.
    zero <- paste0("(", v, " = 0)")
    over <- limit(huge * (1 + 4e-16), "<")
    under <- limit(tiny, ">")
    inf_zero <- if (whole) is_infinite_sql(a) else is_state_sql(a, 1)
    value <- case_sql(list(zero, sql_null()), list(complex, sql_null()),
                      list(over, sql_null()), list(under, sql_double(0)),
                      list(inf_zero, sql_double(0)), otherwise = power)
    state <- case_sql(
      list(zero, "1"),
      list(complex, "NULL"),
      list(over, sign),
      list(is_finite_sql(a), "0"),
      list(inf_zero, "0")
    )
  }
  sql_node(value, state)
}

node_power_general <- function(a, b, e) {
  if (!is.null(a$state) || !is.null(b$state)) {
    untranslatable("`", deparse1(e), "` has no SQL form here: its base or ",
                   "exponent can be infinite")
  }
  x <- a$value
  y <- b$value
  one <- paste0("(", x, " = 1 OR ", y, " = 0)")
  complex <- paste0("(", x, " < 0 AND ", y, " <> FLOOR(", y, "))")
  zero <- paste0("(", x, " = 0)")
  sql_node(
    case_sql(list(one, sql_double(1)),
             list(zero, case_sql(list(paste0("(", y, " > 0)"),
                                      sql_double(0)), otherwise = sql_null())),
             list(complex, sql_null()),
             otherwise = paste0("POWER(", x, ", ", y, ")")),
    case_sql(list(one, "0"),
             list(paste(is_na_sql(a), "OR", is_na_sql(b)), "NULL"),
             list(zero, case_sql(list(paste0("(", y, " > 0)"), "0"),
                                 otherwise = "1")),
             list(complex, "NULL"),
             otherwise = "0")
  )
}

# A node as one SQL value that compares as R's: its infinities as the
# database's own.
comparable_sql <- function(con, a) {
  if (is.null(a$state)) return(a$value)
  case_sql(list(paste0("(", a$state, " = 1)"), sql_infinity(con, 1)),
           list(paste0("(", a$state, " = -1)"), sql_infinity(con, -1)),
           otherwise = a$value)
}

# A condition of `subset` as SQL: comparisons of numbers, or of a categorical
# column with strings, joined by &, | and !; is.na() of a column or of a
# number. SQL's NULL is R's NA here: a row whose condition is NA is left out.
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
    if (f == "is.na" && n == 1) {
      name <- if (is.symbol(args[[1]])) as.character(args[[1]]) else ""
      if (name %in% names(sql$kinds) && sql$kinds[[name]] != "numeric") {
        return(paste0("(", column(1), " IS NULL)"))
      }
      return(is_na_sql(sql_number(args[[1]], sql)))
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
        comparable_sql(sql$con, sql_number(a, sql))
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
  # The made-up rows may lie outside a term's domain (`log(x - 6)`): its NaN
  # or infinite values must then be R's too.
  same <- function(a, b) {
    all((is.na(a) & is.na(b)) | (!is.na(a) & !is.na(b) &
                                   (a == b | abs(a - b) <= 1e-12)))
  }
  if (length(columns) != length(x_cols) ||
      (length(columns) && !same(values, mm[, x_cols]))) {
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

# The SQL of the rows' model-matrix columns, responses and conditions, each
# written out in full where it is used rather than named in a subquery: a
# query with no subquery is one that every engine can push down to its
# shards (a subquery over ClickHouse's Distributed table brings every row to
# the server asked; a computed flag column hides its selectivity from
# PostgreSQL's planner). `ok` holds on the rows with no missing value (NA or
# NaN: an infinite value is not missing, as complete.cases() has it),
# `finite` on those whose every variable is finite (once no row to fit is
# infinite, the rows it adds to `ok` are those of weight 0), `subset` on
# those of `subset` (NULL: every row); `weight` is the weight (NULL: 1),
# `columns` the model-matrix columns but the intercept, then the responses;
# `states` the states of the variables that can be infinite (see sql_node()),
# named as variable_states() names them.
row_sql <- function(plan) {
  con <- plan$con
  inputs <- plan$inputs
  var <- character(length(inputs))
  present <- character(0)
  finite <- character(0)
  states <- character(0)
  add <- function(node, name) {
    present <<- c(present, node$state %||% node$value)
    finite <<- c(finite, node$value)
    if (!is.null(node$state)) states[[paste0(name, "_s")]] <<- node$state
  }
  for (i in which(!vapply(inputs, is.null, logical(1)))) {
    input <- inputs[[i]]
    if (input$factor) {
      var[i] <- DBI::dbQuoteIdentifier(con, input$column)
      present <- c(present, var[i])
      finite <- c(finite, var[i])
    } else {
      var[i] <- paste0("(", input$sql$value, ")")
      add(input$sql, paste0("tarvex_v", i))
    }
  }
  for (j in seq_along(plan$responses)) {
    add(plan$responses[[j]], paste0("tarvex_y", j))
  }
  if (!is.null(plan$offset)) add(plan$offset, "tarvex_o")
  if (!is.null(plan$weights)) add(plan$weights, "tarvex_w")
  all_of <- function(x) {
    if (!length(x)) return("1 = 1")
    paste0("(", paste0(x, " IS NOT NULL", collapse = " AND "), ")")
  }
  cols <- vapply(plan$layout$columns, column_sql, character(1), con = con,
                 alias = function(i) var[[i]])
  ys <- vapply(plan$responses, function(y) {
    if (is.null(plan$offset)) return(y$value)
    paste0("(", y$value, " - ", plan$offset$value, ")")
  }, character(1))
  # The sums read only rows on which every variable is finite, and there no
  # numeric column is NULL or NaN: its value needs no test of its own, which
  # would be made again in every product.
  dialect <- sql_dialect(con)
  bare <- function(x) {
    for (v in names(plan$kinds)[plan$kinds == "numeric"]) {
      column <- DBI::dbQuoteIdentifier(con, v)
      x <- gsub(dialect$number(column), dialect$bare(column), x, fixed = TRUE)
    }
    x
  }
  list(ok = all_of(present), finite = all_of(finite),
       subset = if (!is.null(plan$subset)) paste0("(", plan$subset, ")"),
       weight = if (!is.null(plan$weights)) {
         bare(paste0("(", plan$weights$value, ")"))
       },
       columns = bare(unname(c(cols, ys))),
       states = states[names(variable_states(plan))])
}

# What the sums read: the table itself where `table` names one (a query of
# no subquery; see row_sql()), else the user's query.
sums_from <- function(con, query, table = NULL) {
  alias <- DBI::dbQuoteIdentifier(con, "tarvex_rows")
  if (!is.null(table)) return(paste(table, "AS", alias))
  paste0("(", query, ") AS ", alias)
}

# The variables that can be infinite, named by the name of their state in
# row_sql(): what an error calls each, in the order the rows' checks name
# them (weights, offset, responses, then the terms' variables).
variable_states <- function(plan) {
  out <- character(0)
  if (!is.null(plan$weights$state)) out[["tarvex_w_s"]] <- "`weights`"
  if (!is.null(plan$offset$state)) out[["tarvex_o_s"]] <- "The offset"
  for (j in seq_along(plan$responses)) {
    if (!is.null(plan$responses[[j]]$state)) {
      out[[paste0("tarvex_y", j, "_s")]] <- paste0(
        "The response `", plan$response_parts[[j]], "`")
    }
  }
  for (i in seq_along(plan$inputs)) {
    input <- plan$inputs[[i]]
    if (!is.null(input) && !input$factor && !is.null(input$sql$state)) {
      out[[paste0("tarvex_v", i, "_s")]] <- paste0("`", input$name, "`")
    }
  }
  out
}

# Sums of pairs of columns per variable of the model frame beyond which
# reading the rows is faster than the sums. The database computes k(k + 1)/2
# sums a row for k model-matrix columns and responses; reading the rows
# carries one value a variable. On DuckDB, 2e5 rows: 100 numeric columns
# (5151 sums, 101 variables, 51 a variable) took 5.98 s in the database and
# 1.56 s as rows; a 100-level factor and 5 numeric columns (795 a variable)
# 6.62 s and 2.41 s; a 40-level factor and 2 numeric columns (237) 0.95 s
# and 0.92 s; a 10-level factor and 20 numeric columns (21) 0.63 s and 0.76
# s; 3e6 rows of 20 numeric columns (11) 0.73 s and 5.34 s.
sums_per_variable <- 30

# Where the plan's sums would cost more than reading its rows (see
# sums_per_variable): an error for `reduce = "auto"` to catch, which then
# reads them.
check_sums_worth <- function(plan) {
  k <- length(plan$layout$columns) + length(plan$responses)
  variables <- sum(lengths(plan$inputs) > 0) + length(plan$responses)
  sums <- k * (k + 1) / 2
  if (sums > sums_per_variable * max(variables, 1)) {
    stop("the model's ", k, " columns need ", sums, " sums, more than ",
         sums_per_variable, " for each of its ", variables, " variables: ",
         "reading the rows is faster", call. = FALSE)
  }
  invisible(NULL)
}

# The sums of the rows of the source (those meeting `condition`, when given):
# counts, the weighted means of the columns (model-matrix columns but the
# intercept, then responses) and their weighted centred cross-products.
#
# Two passes over the rows: the first counts them and sums the columns, for
# the means; the second sums the products of the columns centred at those
# means, which keeps the cross-products accurate whatever the columns'
# offsets (uncentred sums of squares would lose the digits that the means
# share; written in full, a column whose mean is within a standard deviation
# of 0 is summed as it is, and moved to its mean here). A level that no used
# row has changes the model-matrix columns, and the first pass is then run
# again for the columns that remain. A pass asks at most `batch` sums per
# query.
#
# With `plan$by`, the name of a column, the database sums each group of rows
# of equal value (GROUP BY), so that a database whose groups live on shards
# has each shard sum its own; the groups' sums are added here. The second
# pass centres every group at the means of all, so the groups' cross-products
# add up with no correction. Flat and grouped by `by`, the first pass is two
# queries (see split_pass()). With `plan$group`, the SQL of each row's fold or
# role, the rows are grouped by it too, and `groups` holds each fold's sums
# (see fold_groups()).
#
# `form`: how the second pass computes the centred columns: "once" per row
# in a subquery (where the dialect has a way), or "flat", in full in every
# product; by default once where the dialect computes them once without
# keeping grouped sums from the shards. `bar` (see start_progress()) names
# each query as it runs.
database_sums <- function(plan, query, condition = NULL, batch = 500L,
                          bar = NULL, table = NULL, form = NULL) {
  con <- plan$con
  local_dialect(con)
  dialect <- sql_dialect(con)
  if ((plan$math || !is.null(plan$weights)) && !is.null(dialect$math)) {
    dialect$math(con)
  }
  if (!is.null(dialect$session)) {
    restore <- dialect$session(con)
    if (is.function(restore)) on.exit(restore(), add = TRUE)
  }
  q <- function(x) as.character(DBI::dbQuoteIdentifier(con, x))
  from <- sums_from(con, query, table)
  # What the rows are grouped by: the column `by`, and the rows' fold or
  # role (see R/choose-database.R).
  keys_sql <- c(if (!is.null(plan$by)) q(plan$by), plan$group)
  n_keys <- length(keys_sql)
  key_names <- q(sprintf("tarvex_k%d", seq_len(n_keys)))
  if (is.null(form)) {
    grouped <- is.null(plan$by) || isTRUE(dialect$once_grouped) ||
      is.function(dialect$once_grouped) && dialect$once_grouped(con, from)
    form <- if (!is.null(dialect$once) && grouped) "once" else "flat"
  }
  weighted <- !is.null(plan$weights)
  count_of <- function(x) {
    paste0("CAST(SUM(CASE WHEN ", x, " THEN 1 ELSE 0 END) AS ",
           dialect$double, ")")
  }
  and <- function(...) paste(c(...), collapse = " AND ")
  # The aggregates `select` in queries of at most `batch` and, where the
  # engine limits a query's length (ClickHouse), at most half that length:
  # the indices of each query's. The number of queries the progress bar
  # counts follows.
  parts_of <- function(select) {
    limit <- (dialect$max_query %||% Inf) / 2
    part <- integer(length(select))
    at <- 1L
    count <- 0L
    size <- 0
    for (i in seq_along(select)) {
      length_i <- nchar(select[[i]]) + 2
      if (count == batch || (count > 0L && size + length_i > limit)) {
        at <- at + 1L
        count <- 0L
        size <- 0
      }
      part[[i]] <- at
      count <- count + 1L
      size <- size + length_i
    }
    queries <<- queries + length(unique(part)) -
      ceiling(length(select) / batch)
    split(seq_along(select), part)
  }
  done <- 0L
  queries <- NA_integer_
  # One query of `select` over the rows meeting `where`: a row per group,
  # the group's keys first; `extra`, columns to group the rows by too, which
  # the query selects last and the result's keys hold after the others.
  run <- function(select, where = NULL, status = "", inner = NULL,
                  extra = NULL) {
    keys_sql <- c(keys_sql, extra)
    n_keys <- length(keys_sql)
    key_names <- q(sprintf("tarvex_k%d", seq_len(n_keys)))
    last <- n_keys - length(extra) + seq_along(extra)
    done <<- done + 1L
    show_query(bar, paste0(status, " (query ", done, "/", queries, ")"))
    where <- c(condition, where)
    where <- if (length(where)) {
      paste0(" WHERE ", paste0("(", where, ")", collapse = " AND "))
    }
    if (is.null(inner)) {
      source <- paste0(from, where)
      keys <- if (n_keys) paste(keys_sql, "AS", key_names)
      group <- keys_sql
    } else {
      fence <- if (!is.null(dialect$fence)) {
        paste(dialect$fence, "AS", q("tarvex_fence"))
      }
      source <- paste0("(SELECT ", paste(c(if (n_keys) {
        paste(keys_sql, "AS", key_names)
      }, inner, fence), collapse = ", "), " FROM ", from, where, dialect$once,
      ") AS ", q("tarvex_cols"))
      keys <- key_names
      group <- key_names
    }
    text <- paste0("SELECT ", paste(c(keys[setdiff(seq_along(keys), last)],
                                      select, keys[last]),
                                    collapse = ", "),
                   " FROM ", source,
                   if (n_keys) paste0(" GROUP BY ", paste(group,
                                                          collapse = ", ")))
    out <- tryCatch(dialect_query(con, text), error = function(e) {
      range <- grepl("out of range", conditionMessage(e), fixed = TRUE)
      stop("Can't compute the sums of `table` in the database: ",
           conditionMessage(e), if (range) {
             paste0("\nA value or a product of two values of the model's ",
                    "columns is beyond double precision's range: rescale ",
                    "the column, or use `reduce = \"rows\"`.")
           }, call. = FALSE)
    })
    at_keys <- c(seq_len(n_keys - length(extra)),
                 length(out) - length(extra) + seq_along(extra))
    key <- if (n_keys) out[at_keys]
    values <- out[setdiff(seq_along(out), at_keys)]
    values <- matrix(vapply(values, as.numeric, numeric(nrow(out))),
                     nrow(out), length(select))
    list(key = key, values = values)
  }
  # The results of several queries as one matrix, its rows in the order of
  # the groups of `keys` (those of the first pass, which reads every row).
  bind <- function(results, keys = NULL) {
    keys <- keys %||% results[[1L]]$key
    n <- if (!is.null(keys)) nrow(keys) else 1L
    parts <- lapply(results, function(r) {
      m <- matrix(0, n, ncol(r$values))
      rows <- if (is.null(keys)) seq_len(min(1L, nrow(r$values))) else {
        match(key_id(r$key), key_id(keys))
      }
      if (length(rows)) m[rows, ] <- r$values
      m
    })
    list(key = keys, values = do.call(cbind, parts))
  }

  # A row enters the fits with a positive weight; an infinite one is counted
  # to be refused.
  positive_sql <- function(rows, w) {
    if (!weighted) return(NULL)
    weight_state <- if ("tarvex_w_s" %in% names(rows$states)) {
      rows$states[["tarvex_w_s"]]
    }
    paste0("(", w, " > 0", if (!is.null(weight_state)) {
      paste0(" OR ", weight_state, " = 1")
    }, ")")
  }

  # The columns of the categorical variables other than logicals.
  factor_columns <- function(plan) {
    factors <- which(vapply(plan$inputs, function(input) {
      isTRUE(input$factor) && !input$logical
    }, logical(1)))
    vapply(plan$inputs[factors], `[[`, character(1), "column")
  }

  # The rows of each integer column whose values doubles round.
  beyond_sql <- function(plan) {
    limit <- "9007199254740992"
    vapply(plan$integers, function(v) {
      count_of(paste0(q(v), " > ", limit, " OR ", q(v), " < -", limit))
    }, character(1))
  }

  # The first pass where the columns are written in full and grouped by
  # `by` (the shards of a distributed table), in two queries: the rows read
  # and kept and the integers beyond 2^53, over every row; then, over the
  # rows in `subset` with no missing value (a plain predicate, which the
  # shards apply themselves), their counts and weights, the levels' counts
  # and the columns' sums. No aggregate has a condition of its own, which
  # would be evaluated once per aggregate and row: dozens of NULL and NaN
  # tests each, where the columns are written in full (on a PostgreSQL
  # shard of 1.3e6 rows, 13.6 s in one query).
  # With `cross` (see one_pass()), the second query sums the cross-products
  # of the columns taken about `cross$about` too, grouped by the levels of
  # `cross$constant`'s variables, and the result keeps them as `merged`.
  split_pass <- function(plan, squares, cross = NULL) {
    rows <- row_sql(plan)
    # The used rows of each level of a categorical column (a level no used
    # row has is left out, as lm() leaves it out) and the values of integer
    # columns that doubles round.
    columns <- factor_columns(plan)
    full <- rows
    beyond <- beyond_sql(plan)
    every <- c(paste0("CAST(COUNT(*) AS ", dialect$double, ")"),
               count_of(rows$subset %||% "1 = 1"), beyond)
    status <- paste0("counting rows, means of ", length(rows$columns),
                     " columns")
    parts <- parts_of(every)
    all_rows <- bind(lapply(parts, function(part) {
      run(every[part], status = status)
    }))

    inner <- NULL
    use <- and(rows$subset, rows$ok)
    # Rows of weight 0 may be infinite once no row to fit is (see
    # row_sql()): where a variable can be, the sums take the finite rows.
    finite <- if (length(rows$states)) rows$finite
    if (form == "once") {
      # The weight and columns computed once per row, in a subquery, and
      # named in every sum.
      names <- q(sprintf("tarvex_c%d", seq_along(rows$columns)))
      states <- if (length(rows$states)) q(names(rows$states))
      flag <- function(x) paste0("CASE WHEN ", x, " THEN 1 ELSE 0 END")
      inner <- c(
        if (length(states)) {
          paste(flag(rows$finite), "AS", q("tarvex_finite"))
        },
        if (weighted) paste(rows$weight, "AS", q("tarvex_w")),
        if (length(states)) paste(rows$states, "AS", states),
        paste(rows$columns, "AS", names),
        if (length(columns)) q(unique(columns)))
      if (length(states)) finite <- paste0(q("tarvex_finite"), " = 1")
      if (!is.null(cross)) {
        shifted <- q(sprintf("tarvex_d%d", cross$summed))
        inner <- c(inner, paste0("(", rows$columns[cross$summed], " - ",
                                 sql_double(cross$about[cross$summed]),
                                 ") AS ", shifted))
      }
      rows <- list(weight = if (weighted) q("tarvex_w"), columns = names,
                   states = stats::setNames(states, names(rows$states)))
    }
    w <- rows$weight %||% sql_double(1)
    positive <- positive_sql(rows, w)
    per_level <- lapply(columns, function(v) {
      if (length(plan$levels[[v]]) == 0) return(character(0))
      count_of(paste0(q(v), " = ", DBI::dbQuoteString(con, plan$levels[[v]])))
    })
    k <- length(rows$columns)
    term <- if (weighted) function(x) paste0(w, " * ", x) else identity
    sum_finite <- function(x) {
      if (is.null(finite)) return(paste0("SUM(", x, ")"))
      paste0("SUM(CASE WHEN ", finite, " THEN ", x, " END)")
    }
    select <- c(
      paste0("CAST(COUNT(*) AS ", dialect$double, ")"),
      if (weighted) count_of(positive) else {
        paste0("CAST(COUNT(*) AS ", dialect$double, ")")
      },
      paste0("SUM(", w, ")"),
      paste0("MIN(", w, ")"),
      # For the log-likelihood of a weighted fit.
      if (weighted) {
        paste0("SUM(CASE WHEN ", w, " > 0 THEN ", sql_ln(list(con = con), w),
               " END)")
      } else {
        sql_double(0)
      },
      # Rows that would enter the fits with an infinite value.
      vapply(rows$states, function(s) {
        count_of(and(positive, paste0(s, " <> 0")))
      }, character(1)),
      unlist(per_level),
      # With `cross`, the summed columns' sums are taken about `cross$about`
      # (and moved back below), as the cross-products need them.
      sum_finite(term(if (is.null(cross)) rows$columns else {
        replace(rows$columns, cross$summed, shifted)
      })),
      if (squares) sum_finite(term(paste0(rows$columns, " * ", rows$columns)))
    )
    n_first <- length(select)
    extra <- NULL
    if (!is.null(cross)) {
      d <- character(k)
      d[cross$summed] <- shifted
      pairs <- cross$pairs[cross$in_sql, , drop = FALSE]
      select <- c(select, paste0("SUM(", term(paste0(d[pairs[, 1]], " * ",
                                                     d[pairs[, 2]])), ")"))
      extra <- if (!is.null(cross$constant)) q(cross$constant$variables)
      status <- paste0("means and ", nrow(cross$pairs), " cross-products")
    }
    parts <- parts_of(select)
    used_rows <- bind(lapply(parts, function(part) {
      run(select[part], use, status = status, inner = inner, extra = extra)
    }), if (is.null(extra)) all_rows$key)
    merged <- NULL
    if (!is.null(cross)) {
      # The first pass's values a row for each group of `by` (one row
      # without it), as without the groups of the levels; the
      # cross-products a row a group of `by` and the levels. Each group's
      # cross-products, its sums about `cross$about` and its weight, laid
      # out as about_means() takes them.
      b <- used_rows$values
      at_sums <- n_first - k + cross$summed
      merged <- list(key = used_rows$key,
                     values = cbind(b[, -seq_len(n_first), drop = FALSE],
                                    b[, at_sums, drop = FALSE], b[, 3L]),
                     about = cross$about)
      b <- b[, seq_len(n_first), drop = FALSE]
      group <- if (n_keys == 0L) rep(1L, nrow(b)) else {
        match(key_id(used_rows$key[seq_len(n_keys)]), key_id(all_rows$key))
      }
      n_groups <- if (n_keys == 0L) 1L else nrow(all_rows$key)
      b[b[, 1L] == 0, 4L] <- NA_real_
      least <- vapply(seq_len(n_groups), function(g) {
        weights <- b[group == g, 4L]
        if (all(is.na(weights))) NA_real_ else min(weights, na.rm = TRUE)
      }, numeric(1))
      b[is.na(b)] <- 0
      summed <- matrix(0, n_groups, ncol(b))
      totals <- rowsum(b, group, reorder = FALSE)
      summed[as.integer(rownames(totals)), ] <- totals
      summed[, 4L] <- least
      summed[, at_sums] <- summed[, at_sums] +
        outer(summed[, 3L], cross$about[cross$summed])
      used_rows <- list(key = all_rows$key, values = summed)
    }
    a <- all_rows$values
    b <- used_rows$values
    n_states <- length(rows$states)
    at_levels <- 5L + n_states + seq_along(unlist(per_level))
    at_sums <- max(c(5L + n_states, at_levels)) + seq_len(k * (1L + squares))
    # The least weight of each group with rows to use (NA where none).
    min_weights <- ifelse(b[, 1L] > 0, b[, 4L], NA_real_)
    b[is.na(b)] <- 0
    # As the counts were laid out: read, missing, used, weight, least
    # weight, log-weights, kept, the states; the levels' counts, the
    # integers beyond 2^53, the columns' sums.
    values <- cbind(a[, 1L], a[, 2L] - b[, 1L], b[, 2:5, drop = FALSE],
                    a[, 2L], b[, 5L + seq_len(n_states), drop = FALSE],
                    b[, at_levels, drop = FALSE],
                    a[, 2L + seq_along(beyond), drop = FALSE],
                    b[, at_sums, drop = FALSE])
    values[, 5L] <- min_weights
    result <- pass_result(plan, full, values, all_rows$key, 7L + n_states,
                          per_level, beyond, k, columns, names(rows$states),
                          squares)
    result$merged <- merged
    result
  }

  first_pass <- function(plan, squares) {
    if (form == "flat" && !is.null(plan$by)) return(split_pass(plan, squares))
    rows <- row_sql(plan)
    # The used rows of each level of a categorical column (a level no used
    # row has is left out, as lm() leaves it out) and the values of integer
    # columns that doubles round.
    columns <- factor_columns(plan)
    full <- rows
    inner <- NULL
    if (form == "once") {
      # The flags, weight and columns computed once per row, in a subquery,
      # and named in every sum: each is used in dozens.
      flag <- function(x) paste0("CASE WHEN ", x, " THEN 1 ELSE 0 END")
      names <- q(sprintf("tarvex_c%d", seq_along(rows$columns)))
      states <- if (length(rows$states)) q(names(rows$states))
      raw <- unique(c(columns, plan$integers))
      # Where no variable can be infinite, the finite rows are those with
      # no missing value: one flag for both.
      same <- identical(rows$ok, rows$finite)
      inner <- c(
        paste(flag(rows$subset %||% "1 = 1"), "AS", q("tarvex_in")),
        paste(flag(and(rows$subset, rows$ok)), "AS", q("tarvex_use")),
        if (!same) {
          paste(flag(and(rows$subset, rows$finite)), "AS",
                q("tarvex_use_finite"))
        },
        if (weighted) paste(rows$weight, "AS", q("tarvex_w")),
        if (length(states)) paste(rows$states, "AS", states),
        paste(rows$columns, "AS", names),
        if (length(raw)) q(raw))
      rows <- list(subset = paste0(q("tarvex_in"), " = 1"),
                   use = paste0(q("tarvex_use"), " = 1"),
                   use_finite = paste0(q(if (same) "tarvex_use" else {
                     "tarvex_use_finite"
                   }), " = 1"),
                   missing = paste0(q("tarvex_in"), " = 1 AND ",
                                    q("tarvex_use"), " = 0"),
                   weight = if (weighted) q("tarvex_w"), columns = names,
                   states = stats::setNames(states, names(rows$states)))
    }
    w <- rows$weight %||% sql_double(1)
    use <- rows$use %||% and(rows$subset, rows$ok)
    use_finite <- rows$use_finite %||% and(rows$subset, rows$finite)
    missing <- rows$missing %||%
      and(rows$subset %||% "1 = 1", paste0("NOT ", rows$ok))
    positive <- positive_sql(rows, w)
    per_level <- lapply(columns, function(v) {
      if (length(plan$levels[[v]]) == 0) return(character(0))
      count_of(paste0(use, " AND ", q(v), " = ",
                      DBI::dbQuoteString(con, plan$levels[[v]])))
    })
    beyond <- beyond_sql(plan)
    k <- length(rows$columns)
    term <- if (weighted) function(x) paste0(w, " * ", x) else identity
    select <- c(
      paste0("CAST(COUNT(*) AS ", dialect$double, ")"),
      count_of(missing),
      count_of(and(use, positive)),
      paste0("SUM(CASE WHEN ", use, " THEN ", w, " END)"),
      paste0("MIN(CASE WHEN ", use, " THEN ", w, " END)"),
      # For the log-likelihood of a weighted fit.
      if (weighted) {
        paste0("SUM(CASE WHEN ", and(use, paste0(w, " > 0")), " THEN ",
               sql_ln(list(con = con), w), " END)")
      } else {
        sql_double(0)
      },
      count_of(rows$subset %||% "1 = 1"),
      # Rows that would enter the fits with an infinite value.
      vapply(rows$states, function(s) {
        count_of(and(use, positive, paste0(s, " <> 0")))
      }, character(1)),
      unlist(per_level), beyond,
      paste0("SUM(CASE WHEN ", use_finite, " THEN ", term(rows$columns),
             " END)"),
      if (squares) {
        paste0("SUM(CASE WHEN ", use_finite, " THEN ",
               term(paste0(rows$columns, " * ", rows$columns)), " END)")
      }
    )
    n_counts <- 7L + length(rows$states)
    parts <- parts_of(select)
    status <- paste0("counting rows, means of ", k, " columns")
    result <- bind(lapply(parts, function(part) {
      run(select[part], status = status, inner = inner)
    }))
    pass_result(plan, full, result$values, result$key, n_counts, per_level,
                beyond, k, columns, names(rows$states), squares)
  }

  # The counts, the used rows of each level and the columns' sums from the
  # first pass's values, a row a group, laid out as the passes select them.
  pass_result <- function(plan, full, values, key, n_counts, per_level,
                          beyond, k, columns, states, squares) {
    min_weights <- values[, 5L]
    # The least weight of the groups that have rows to use.
    min_weight <- min(c(Inf, min_weights), na.rm = TRUE)
    values[is.na(values)] <- 0
    sum_of <- function(j) {
      if (!length(j)) return(numeric(0))
      colSums(values[, j, drop = FALSE])
    }
    counts <- stats::setNames(sum_of(seq_len(n_counts)), c(
      "read", "missing", "used", "weight", "min_weight", "log_weights",
      "kept", states))
    counts[["min_weight"]] <- if (is.finite(min_weight)) min_weight else 0
    at <- n_counts + seq_along(unlist(per_level))
    level_counts <- stats::setNames(
      split(sum_of(at), factor(rep(columns, lengths(per_level)),
                               levels = columns)),
      columns)
    at_beyond <- max(c(n_counts, at)) + seq_along(beyond)
    sums_at <- max(c(n_counts, at, at_beyond)) + seq_len(k)
    squares_at <- if (squares) max(sums_at) + seq_len(k)
    list(plan = plan, rows = full, counts = counts,
         level_counts = level_counts,
         beyond = stats::setNames(sum_of(at_beyond), plan$integers),
         sums = sum_of(sums_at),
         squares = if (squares) sum_of(squares_at), key = key, values = values,
         min_weights = min_weights, n_counts = n_counts, sums_at = sums_at,
         columns = columns)
  }

  k_of <- function(plan) length(plan$layout$columns) + length(plan$responses)
  # The number of queries of the two passes, for the progress bar.
  n_queries <- function(plan) {
    k <- k_of(plan)
    levels <- unlist(lapply(plan$inputs, function(input) {
      if (isTRUE(input$factor) && !input$logical) plan$levels[[input$column]]
    }))
    if (one_scan) {
      layout <- cross_layout(plan)
      return(ceiling((2L + length(plan$integers)) / batch) +
               ceiling((5L + length(levels) + k + sum(layout$in_sql)) /
                         batch))
    }
    split <- form == "flat" && !is.null(plan$by)
    first <- if (split) {
      ceiling((2L + length(plan$integers)) / batch) +
        ceiling((5L + length(variable_states(plan)) + length(levels) +
                   k * (1L + squares)) / batch)
    } else {
      ceiling((7L + length(variable_states(plan)) + length(levels) +
                 length(plan$integers) + k * (1L + squares)) / batch)
    }
    first + ceiling((k * (k + 1) / 2 + squares * (k + 1)) / batch)
  }
  # Written in full, a product of columns centred at their means is three
  # operations for the engine, a product of the columns as they are one (on
  # PostgreSQL, the cross-products of 10^6 rows took 8.2 s centred and 5.8 s
  # as they are). So where the first pass has no condition in its sums
  # (grouped by `by`; see split_pass()), it sums the columns' squares too,
  # and the second takes as they are the columns whose mean is within a
  # standard deviation of 0, which loses no digit to the means (see
  # about_means()). (In a first pass of one query, each square would carry
  # the rows' conditions: on 4e6 rows, more than the products save.) A
  # square that leaves the engine's range (PostgreSQL refuses a product that
  # underflows) has the first pass run again without squares, and every
  # column centred.
  squares <- form == "flat" && !is.null(plan$by)
  # The pairs of columns, in the order of their cross-products; the columns
  # constant within each group of the categorical variables' levels (see
  # constant_columns()) and those the engine sums; the pairs it sums.
  cross_layout <- function(plan) {
    k <- k_of(plan)
    pairs <- which(upper.tri(matrix(0, k, k), diag = TRUE), arr.ind = TRUE)
    pairs <- pairs[order(pairs[, 2], pairs[, 1]), , drop = FALSE]
    constant <- if (dialect$group_levels) constant_columns(plan)
    summed <- setdiff(seq_len(k), constant$at)
    list(pairs = pairs, constant = constant, summed = summed,
         in_sql = pairs[, 1] %in% summed & pairs[, 2] %in% summed)
  }
  # Where the columns are computed once per row and no fold groups the rows
  # (`by` may: each of its groups is moved alike), both passes are one
  # scan: the cross-products are summed about
  # the means of the first rows used (a query of at most 1000 rows) in the
  # query of the columns' sums, and moved to the means that query gives (see
  # about_means()). A column whose mean is more than about a standard
  # deviation from its first rows' loses digits in the move: then the
  # cross-products are summed again about the means (below). On PostgreSQL,
  # at 1e6 rows and 22 columns, the first pass took 1.4 s and the
  # cross-products 5.0 s.
  one_scan <- form == "once" && is.null(plan$group) &&
    !length(variable_states(plan))
  one_pass <- function(plan) {
    rows <- row_sql(plan)
    layout <- cross_layout(plan)
    about <- numeric(k_of(plan))
    if (length(layout$summed)) {
      where <- c(condition, and(rows$subset, rows$ok))
      pilot <- dialect_query(con, paste0(
        "SELECT ", paste(rows$columns[layout$summed], "AS",
                         q(sprintf("tarvex_p%d", layout$summed)),
                         collapse = ", "),
        " FROM ", from, " WHERE ", paste0("(", where, ")", collapse = " AND "),
        " LIMIT 1000"))
      if (nrow(pilot)) {
        about[layout$summed] <- colMeans(matrix(
          vapply(pilot, as.numeric, numeric(nrow(pilot))), nrow(pilot)))
      }
      about[!is.finite(about)] <- 0
    }
    split_pass(plan, FALSE, c(layout, list(about = about)))
  }
  passes <- function(plan) {
    if (one_scan) return(one_pass(plan))
    if (!squares) return(first_pass(plan, FALSE))
    tryCatch(first_pass(plan, TRUE), error = function(e) {
      squares <<- FALSE
      queries <<- done + n_queries(plan)
      first_pass(plan, FALSE)
    })
  }
  k <- k_of(plan)
  queries <- n_queries(plan)
  first <- passes(plan)
  if (is.null(condition)) {
    # The whole source: its levels are those of its used rows. (A share's
    # are those of all shares, which the leader counts.)
    dropped <- levels_in_use(plan$levels[first$columns], first$level_counts)
    if (length(dropped)) {
      plan <- plan_levels(plan, dropped)
      k <- k_of(plan)
      queries <- done + n_queries(plan)
      first <- passes(plan)
    }
  }
  counts <- first$counts
  rows <- first$rows
  states <- names(rows$states)
  zero <- list(counts = counts, means = numeric(k), cross = matrix(0, k, k),
               layout = plan$layout, level_counts = first$level_counts,
               beyond = first$beyond)
  if (any(counts[states] > 0)) return(zero)
  means <- if (counts[["weight"]] > 0) first$sums / counts[["weight"]] else
    first$sums * 0
  means[is.na(means)] <- 0
  cross <- zero$cross
  cross_rows <- NULL
  if (counts[["used"]] > 0 && all(is.finite(means))) {
    rows_used <- paste(format(counts[["used"]], big.mark = ","), "rows")
    layout <- cross_layout(plan)
    pairs <- layout$pairs
    w <- rows$weight %||% sql_double(1)
    # The value each column is taken about: its mean, or 0 (see above).
    about <- means
    if (!is.null(first$squares)) {
      about[is.finite(first$squares) &
              counts[["weight"]] * means^2 <= 0.5 * first$squares] <- 0
    }
    shifted <- about != means
    centred <- ifelse(shifted, paste0("(", rows$columns, ")"),
                      paste0("(", rows$columns, " - ", sql_double(means), ")"))
    # The columns of categorical variables alone are constant within each
    # group of those variables' levels: grouped by them too, the engine sums
    # the products of the other columns only (see constant_cross()).
    constant <- layout$constant
    summed <- layout$summed
    extra <- if (!is.null(constant)) q(constant$variables)
    inner <- NULL
    if (form == "once") {
      names <- q(paste0("tarvex_c", seq_len(k)))
      inner <- c(paste(centred, "AS", names)[summed],
                 if (weighted) paste(w, "AS", q("tarvex_w")))
      centred <- names
      if (weighted) w <- q("tarvex_w")
    }
    term <- if (weighted) function(x) paste0(w, " * ", x) else identity
    in_sql <- layout$in_sql
    products <- term(paste0(centred[pairs[in_sql, 1]], " * ",
                            centred[pairs[in_sql, 2]]))
    # With columns taken as they are or constant, the columns' sums and the
    # weight of the rows move the products to the means.
    moved <- any(shifted) || !is.null(constant)
    if (moved) products <- c(products, term(centred[summed]), w)
    # The cross-products the first pass summed about its first rows' means
    # (see one_pass()), where every column's mean is within about a standard
    # deviation of those: S(x - a)^2 = S(x - m)^2 + W (m - a)^2.
    merged <- first$merged
    if (!is.null(merged)) {
      off <- means[summed] - merged$about[summed]
      diagonal <- which(pairs[in_sql, 1] == pairs[in_sql, 2])
      squares_about <- colSums(merged$values[, diagonal, drop = FALSE])
      if (!all(is.finite(squares_about) &
                 counts[["weight"]] * off^2 <= 0.5 * squares_about)) {
        merged <- NULL
      }
    }
    if (!is.null(merged)) {
      result <- merged
      about <- merged$about
      moved <- TRUE
    } else {
      parts <- parts_of(products)
      # The last pass: its queries are known now.
      queries <- done + length(parts)
      status <- paste0(nrow(pairs), " cross-products, ", rows_used)
      result <- bind(lapply(parts, function(part) {
        run(paste0("SUM(", products[part], ")"),
            and(rows$subset, rows$finite), status, inner, extra)
      }), if (is.null(constant)) first$key)
    }
    cross_rows <- result$values
    cross_rows[is.na(cross_rows)] <- 0
    if (moved) {
      cross_rows <- about_means(cross_rows, pairs[in_sql, , drop = FALSE],
                                summed, means - about)
    }
    if (is.null(constant)) {
      cross_rows <- cross_rows[, seq_len(nrow(pairs)), drop = FALSE]
    } else {
      cross_rows <- constant_cross(cross_rows, pairs, in_sql, summed,
                                   constant, result$key, means, first$key,
                                   n_keys)
    }
    # Every group was centred at the means of all: their sums add up.
    values <- colSums(cross_rows)
    cross[pairs] <- values
    cross[pairs[, 2:1, drop = FALSE]] <- values
  }
  zero$means <- means
  zero$cross <- cross
  if (!is.null(plan$group) && !is.null(cross_rows)) {
    zero$groups <- fold_groups(first, cross_rows, means, pairs, k,
                               names(counts))
  }
  zero
}

# The groups of the rows of `key` (a data frame of the groups' keys) as
# text, a missing key apart from the text "NA".
key_id <- function(key) {
  if (!NROW(key)) return(character(0))
  do.call(paste, c(lapply(key, function(x) {
    # Doubles in full (as.character() keeps 15 digits, and no fraction of
    # a second), -0 as 0 as the engines group it.
    text <- if (is.double(x) && !inherits(x, "integer64")) {
      sprintf("%.17g", unclass(x) + 0)
    } else {
      as.character(x)
    }
    paste0(is.na(x), ":", text)
  }), sep = "\r"))
}

# Each group's cross-products (a row of `cross_rows`, one column per pair of
# `pairs`, followed by the columns' sums and the group's weight) of columns
# taken about `means - shift`, moved to `means`: for columns x and y shifted
# by a and b, S(x - a)(y - b) = Sxy - a Sy - b Sx + W a b. Only columns whose
# mean is within a standard deviation of 0 are shifted (by that mean), so
# the sums of products are at most twice those about the means, and the
# move loses no digit they have.
about_means <- function(cross_rows, pairs, summed, shift) {
  m <- nrow(pairs)
  k <- length(summed)
  g <- nrow(cross_rows)
  sums <- cross_rows[, m + seq_len(k), drop = FALSE]
  weight <- cross_rows[, m + k + 1L]
  a <- shift[pairs[, 1]]
  b <- shift[pairs[, 2]]
  at <- function(j) sums[, match(j, summed), drop = FALSE]
  products <- cross_rows[, seq_len(m), drop = FALSE] -
    rep(a, each = g) * at(pairs[, 2]) - rep(b, each = g) * at(pairs[, 1]) +
    outer(weight, a * b)
  # The sums about the means follow the products.
  cbind(products, sums - outer(weight, shift[summed]), weight)
}

# The columns of the model that depend on categorical variables alone (main
# effects and interactions of factors; not logicals, whose values engines
# return differently), where their levels make at most `most` groups: `at`,
# their indices; `variables`, the variables' columns; `value(keys)`, the
# columns' values in each group of `keys` (a column per variable). NULL where
# there is none.
constant_columns <- function(plan, most = 4096) {
  columns <- plan$layout$columns
  alone <- vapply(columns, function(parts) {
    length(parts) > 0L && all(vapply(parts, function(p) {
      !is.null(p$levels) && !isTRUE(p$logical)
    }, logical(1)))
  }, logical(1))
  if (!any(alone)) return(NULL)
  variable_of <- function(p) plan$inputs[[p$index]]$column
  variables <- unique(unlist(lapply(columns[alone], function(parts) {
    vapply(parts, variable_of, character(1))
  })))
  if (prod(lengths(plan$levels[variables])) > most) return(NULL)
  value <- function(keys) {
    matrix(vapply(columns[alone], function(parts) {
      Reduce(`*`, lapply(parts, function(p) {
        level <- match(as.character(keys[[variable_of(p)]]), p$levels)
        if (anyNA(level)) {
          stop("The database returned a value of `", variable_of(p),
               "` that is not one of its levels.", call. = FALSE)
        }
        unname(p$weights[level])
      }))
    }, numeric(nrow(keys))), nrow(keys))
  }
  list(at = which(alone), variables = variables, value = value)
}

# The cross-products about the means of each group of the first pass's
# `first_key` (its first `n_keys` columns) from the groups of `key` (those
# columns, then the variables of `constant`): `cross_rows` holds the
# products of the `summed` columns (the pairs `in_sql` of `pairs`), those
# columns' sums and the weight, all about the means `means`. A constant
# column c of a group of weight W, whose value is v there, has the products
# S(c - m)(x - mx) = (v - m) S(x - mx) and W (v - m)(u - mu) with another.
constant_cross <- function(cross_rows, pairs, in_sql, summed, constant, key,
                           means, first_key, n_keys) {
  m <- sum(in_sql)
  g <- nrow(cross_rows)
  sums <- cross_rows[, m + seq_along(summed), drop = FALSE]
  weight <- cross_rows[, m + length(summed) + 1L]
  deviation <- matrix(0, g, length(means))
  levels <- stats::setNames(key[n_keys + seq_along(constant$variables)],
                            constant$variables)
  deviation[, constant$at] <- sweep(constant$value(levels), 2,
                                    means[constant$at])
  sum_of <- matrix(0, g, length(means))
  sum_of[, summed] <- sums
  sum_of[, constant$at] <- weight * deviation[, constant$at]
  out <- matrix(0, g, nrow(pairs))
  out[, in_sql] <- cross_rows[, seq_len(m)]
  # A pair with a constant column: that column's deviation times the other's
  # sum about its mean (the weight times the deviations of two constants).
  i <- pairs[, 1]
  j <- pairs[, 2]
  one <- !in_sql & i %in% constant$at
  out[, one] <- deviation[, i[one], drop = FALSE] * sum_of[, j[one], drop = FALSE]
  other <- !in_sql & !one
  out[, other] <- deviation[, j[other], drop = FALSE] *
    sum_of[, i[other], drop = FALSE]
  if (n_keys == 0L) return(matrix(colSums(out), 1L))
  totals <- rowsum(out, key_id(key[seq_len(n_keys)]), reorder = FALSE)
  at <- match(key_id(first_key), rownames(totals))
  result <- matrix(0, nrow(first_key), nrow(pairs))
  result[!is.na(at), ] <- totals[at[!is.na(at)], , drop = FALSE]
  result
}

# The sums of each fold or role of the rows (the last key of the groups of
# database_sums()), over the groups of `by` within it: its counts, its
# weighted means, and its cross-products about its own means (moved from
# those about the means of all, `means`), by the key as text.
fold_groups <- function(first, cross_rows, means, pairs, k, count_names) {
  key <- first$key[[ncol(first$key)]]
  if (anyNA(key)) {
    stop("The fold or validation column has a missing value: every row ",
         "needs its fold and its role.", call. = FALSE)
  }
  key <- as.character(key)
  lapply(stats::setNames(unique(key), unique(key)), function(g) {
    at <- which(key == g)
    counts <- colSums(first$values[at, seq_len(first$n_counts),
                                   drop = FALSE])
    names(counts) <- count_names
    least <- first$min_weights[at]
    counts[["min_weight"]] <- if (all(is.na(least))) 0 else
      min(least, na.rm = TRUE)
    w <- counts[["weight"]]
    sums <- colSums(first$values[at, first$sums_at, drop = FALSE])
    m <- if (w > 0) sums / w else sums * 0
    s <- matrix(0, k, k)
    v <- colSums(cross_rows[at, , drop = FALSE])
    s[pairs] <- v
    s[pairs[, 2:1, drop = FALSE]] <- v
    d <- m - means
    list(counts = counts, means = m, cross = recentred(s, w * tcrossprod(d)))
  })
}

# Cross-products `s` about other means moved to a group's own: s - `shift`.
# A column constant within the group (a level it lacks, a value it holds
# throughout) has the sum of squares 0 there, which the subtraction leaves at
# rounding level, of either sign: that column is set to 0, as the group's
# rows have it, and so no direction of rounding noise enters its factor.
recentred <- function(s, shift) {
  out <- s - shift
  flat <- which(diag(out) <= 1e4 * .Machine$double.eps * diag(s))
  out[flat, ] <- 0
  out[, flat] <- 0
  out
}

# Says on the progress bar `bar` (or nowhere) what the database is asked now:
# the status shows at once, before a query that may take a while.
show_query <- function(bar, status) {
  if (is.null(bar)) return(invisible())
  cli::cli_progress_update(id = bar, inc = 1, status = status, force = TRUE)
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

# The sums of each fold or role of the rows over several shares, by key.
combine_group_sums <- function(parts) {
  keys <- unique(unlist(lapply(parts, function(p) names(p$groups))))
  lapply(stats::setNames(keys, keys), function(g) {
    has <- Filter(function(p) g %in% names(p$groups), parts)
    out <- combine_sums(lapply(has, function(p) {
      c(p$groups[[g]], list(layout = p$layout, level_counts = NULL,
                            beyond = NULL))
    }))
    out[c("counts", "means", "cross")]
  })
}

# The prepared selection from the sums: the factor R of the weighted columns
# A = [X | Y] (R'R = A'A), built as the Cholesky factor of the centred
# cross-products below the row of the means, times the root of the weight.
# `strict`: sums too ill-conditioned to keep their digits are an error (see
# ill_conditioned()), not a warning.
database_context <- function(plan, sums, tolerance, strict = FALSE) {
  counts <- sums$counts
  if (counts[["read"]] == 0) stop("`data` holds no rows.", call. = FALSE)
  if (counts[["min_weight"]] < 0) {
    stop("`weights` must not be negative.", call. = FALSE)
  }
  states <- variable_states(plan)
  for (s in names(states)) {
    if (counts[[s]] > 0) {
      # As lm() and `reduce = "rows"` refuse it.
      stop(states[[s]], " has an infinite value in ", counts[[s]], " of the ",
           "rows to fit, which lm() can't fit; `subset` can leave them out.",
           call. = FALSE)
    }
  }
  if (counts[["used"]] == 0 && !is.null(plan$subset) &&
      counts[["kept"]] == 0) {
    stop("`subset` leaves no row of `data` to fit.", call. = FALSE)
  }
  if (counts[["used"]] == 0) {
    stop("No observation is left to fit: ", counts[["missing"]], " of ",
         counts[["read"]], " rows of `table` have missing values and the ",
         "rest have weight 0 or are outside `subset`.", call. = FALSE)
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
  # Products of values below about 1e-150 underflow in the database, where
  # they are rounded to few digits or to 0 (a column that varies then looks
  # constant, although its products with other columns are not 0).
  squares <- diag(sums$cross)
  small <- which(squares < 0 |
                   (squares > 0 & squares < counts[["weight"]] * 1e-290) |
                   (squares == 0 & colSums(sums$cross != 0) > 0))
  if (length(small)) {
    stop("The column `", names[small[1]], "` has values too small for the ",
         "database's sums of products in double precision (their squares ",
         "underflow): rescale it, or use `reduce = \"rows\"`.", call. = FALSE)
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
                                         100 * .Machine$double.eps),
                              counts[["used"]] - 1))
  r <- finish_reduction(list(r = fold_rows(NULL, m), same = match(key, key)))
  x_cols <- setdiff(seq_len(p), layout$intercept)
  warn_conditioning(cross[x_cols, x_cols, drop = FALSE], strict = strict)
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
# factor of its unit-scaled form, its columns scaled back, with a row for each
# dimension of its rank only. Past the rank (a Schur complement below `tol`
# of the unit diagonal) the factor stops, so that the columns dependent to
# rounding become exactly dependent; and it stops after `most` rows, the
# rank that `s` can have (centred sums of n rows have rank at most n - 1),
# whatever rounding adds: R then has no more rows than the data, as the
# compiled step requires of a reduced form.
pivoted_cholesky <- function(s, tol, most = ncol(s)) {
  k <- ncol(s)
  if (k == 0) return(matrix(0, 0, 0))
  d <- diag(s)
  scale <- ifelse(d > 0, sqrt(d), 1)
  unit <- s / outer(scale, scale)
  ch <- suppressWarnings(chol(unit, pivot = TRUE, tol = tol))
  rank <- max(0L, min(attr(ch, "rank"), floor(most)))
  ch <- ch[seq_len(rank), order(attr(ch, "pivot")), drop = FALSE]
  attributes(ch) <- list(dim = c(rank, k))
  ch * rep(scale, each = rank)
}

# Cross-products square the condition number of the design: a centred,
# unit-scaled design column matrix of condition number above about 1e5 leaves
# its cross-products with fewer than six correct digits.
warn_conditioning <- function(cross, limit = 1e10, strict = FALSE) {
  kappa <- centred_condition(cross)
  if (kappa > limit && strict) ill_conditioned(kappa)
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
  # The roots before their products, which can underflow.
  unit <- cross[keep, keep] / outer(sqrt(d[keep]), sqrt(d[keep]))
  ch <- suppressWarnings(chol(unit, pivot = TRUE,
                              tol = 100 * .Machine$double.eps))
  rank <- attr(ch, "rank")
  if (rank < 2) return(1)
  lead <- ch[seq_len(rank), seq_len(rank), drop = FALSE]
  1 / rcond(lead, triangular = TRUE)^2
}

# The user's query made fit to be a subquery: a semicolon that ends it is
# dropped, and it stands on lines of its own, so that a `--` comment on its
# last line ends there and not in the SQL around it. Quoted strings and names
# and comments are skipped over, so that a `;` or `--` in them is left alone.
subquery_text <- function(query) {
  chars <- strsplit(query, "", fixed = TRUE)[[1L]]
  n <- length(chars)
  code <- logical(n) # characters outside strings, names and comments
  i <- 1L
  while (i <= n) {
    ch <- chars[i]
    nxt <- if (i < n) chars[i + 1L] else ""
    if (ch == "-" && nxt == "-") {
      end <- match("\n", chars[i:n], nomatch = n - i + 2L) + i - 1L
      i <- end
    } else if (ch == "/" && nxt == "*") {
      # PostgreSQL's block comments nest.
      depth <- 1L
      i <- i + 2L
      while (i <= n && depth > 0L) {
        pair <- paste0(chars[i], if (i < n) chars[i + 1L] else "")
        if (pair == "/*") {
          depth <- depth + 1L
          i <- i + 2L
        } else if (pair == "*/") {
          depth <- depth - 1L
          i <- i + 2L
        } else {
          i <- i + 1L
        }
      }
      next
    } else if (ch %in% c("'", "\"", "`")) {
      # A quote doubled inside is one character; PostgreSQL's E'...' strings
      # also escape with a backslash.
      escapes <- ch == "'" && i > 1L && chars[i - 1L] %in% c("E", "e") &&
        (i == 2L || !grepl("[[:alnum:]_]", chars[i - 2L]))
      i <- i + 1L
      while (i <= n) {
        if (escapes && chars[i] == "\\") {
          i <- i + 2L
        } else if (chars[i] == ch) {
          if (i < n && chars[i + 1L] == ch) i <- i + 2L else break
        } else {
          i <- i + 1L
        }
      }
    } else if (ch == "$" &&
               (i == 1L || !grepl("[[:alnum:]_]", chars[i - 1L]))) {
      # PostgreSQL's dollar quotes: $tag$ ... $tag$.
      rest <- paste(chars[i:n], collapse = "")
      tag <- regmatches(rest,
                        regexpr("^\\$[[:alpha:]_]*[[:alnum:]_]*\\$", rest))
      if (length(tag)) {
        close <- regexpr(tag, substring(rest, nchar(tag) + 1L), fixed = TRUE)
        i <- if (close > 0) i + nchar(tag) + close + nchar(tag) - 2L else n
      } else {
        code[i] <- TRUE
      }
    } else {
      code[i] <- TRUE
    }
    i <- i + 1L
  }
  # Semicolons after the last other character of code end the query.
  blank <- code & grepl("[[:space:];]", chars)
  last <- max(c(0L, which(code & !blank)))
  drop <- which(code & chars == ";" & seq_len(n) > last)
  if (length(drop)) chars <- chars[-drop]
  paste0("\n", paste(chars, collapse = ""), "\n")
}
