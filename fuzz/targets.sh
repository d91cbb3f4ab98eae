# The fuzz targets and the regression files of each one's earlier findings (kept in the test tree,
# read, never written). Sourced by fuzz/run and fuzz/coverage.
# shellcheck shell=bash
fuzz_targets=(downloader config dispatcher keyecho)
declare -A fuzz_regressions=([downloader]=tests/libload/regressions [dispatcher]=tests/qvcrt/dispatcher_regressions)
