#!/usr/bin/env bash
# Sets up a fresh machine for Tarvex, installs the package and runs a stepwise
# selection on a bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
R CMD INSTALL --preclean --no-multiarch -l "$(Rscript tools/library-path.R)" . >/dev/null
Rscript -e 'source(system.file("examples", "demo.R", package = "Tarvex"), echo = TRUE, max.deparse.length = Inf)'
