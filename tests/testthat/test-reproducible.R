test_that("steps give the recorded results to the last bit", {
  # Recorded with the default x86-64 build; other instruction sets (fused
  # multiply-add) round differently.
  skip_on_cran()
  skip_if_not(R.version$arch == "x86_64")
  source(test_path("fixtures", "make-step-outputs.R"), local = TRUE)
  recorded <- readRDS(test_path("fixtures", "step-outputs.rds"))
  cases <- step_output_cases()
  expect_identical(names(cases), names(recorded))
  for (name in names(cases)) {
    expect_identical(do.call(stepOne, cases[[name]]), recorded[[name]],
                     label = name)
  }
})
