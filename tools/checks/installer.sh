#!/usr/bin/env bash
# tools/install-r-packages.R on a library laid out as a distribution leaves it:
# an old version of a dependency installed in a library behind the writable
# one, and a wanted package, not yet installed, that needs a newer version of
# it. Offline: the packages are small fakes served from a local repository.
# With an argument, the installer script to try (by default the project's).
set -uo pipefail
cd "$(dirname "$0")/../.."
installer=${1:-tools/install-r-packages.R}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fake() { # name version [imports]
  mkdir -p "$work/src/$1/R"
  {
    echo "Package: $1"
    echo "Version: $2"
    echo "Title: A Fake Package for the Installer Check"
    echo "Description: Nothing; it only has a version and requirements."
    echo "License: MIT"
    echo "Authors@R: person('A', 'B', email = 'a@b.org', role = c('aut', 'cre'))"
    [ -n "${3:-}" ] && echo "Imports: $3"
  } >"$work/src/$1/DESCRIPTION"
  echo "export(version_of)" >"$work/src/$1/NAMESPACE"
  [ -n "${3:-}" ] && echo "import(${3%% *})" >>"$work/src/$1/NAMESPACE"
  echo "version_of <- function() '$2'" >"$work/src/$1/R/fake.R"
  (cd "$work" && R CMD build --no-manual --no-build-vignettes "src/$1" >/dev/null 2>&1)
  rm -rf "$work/src/$1"
}
mkdir -p "$work/old" "$work/new" "$work/repo/src/contrib"
fake tarvexcheckdep 1.0.0
R CMD INSTALL -l "$work/old" "$work"/tarvexcheckdep_1.0.0.tar.gz >/dev/null 2>&1
rm "$work"/tarvexcheckdep_1.0.0.tar.gz
fake tarvexcheckdep 2.0.0
fake tarvexcheckpkg 1.0.0 "tarvexcheckdep (>= 2.0.0)"
mv "$work"/*.tar.gz "$work/repo/src/contrib/"
Rscript -e "tools::write_PACKAGES('$work/repo/src/contrib', type = 'source')"
# The check asks for both, as DESCRIPTION's fields name them: the dependency
# is already installed (old), the package not yet.
R_LIBS="$work/new:$work/old" Rscript -e "options(repos = c(CRAN = 'file://$work/repo'))
source('$installer')" tarvexcheckdep tarvexcheckpkg >"$work/log" 2>&1
status=$?
versions=$(R_LIBS="$work/new:$work/old" Rscript -e \
  "cat(tarvexcheckpkg::version_of(), tarvexcheckdep::version_of())" 2>&1)
if [ "$status" = 0 ] && [ "$versions" = "1.0.0 2.0.0" ]; then
  echo "installer: passed (old dependency behind the writable library upgraded)"
  exit 0
fi
cat "$work/log"
echo "installer: FAILED (status $status; loads: $versions)"
exit 1
