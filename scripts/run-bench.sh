#!/usr/bin/env bash
# Builds the optimised library and runs the benchmarks; arguments go to the
# benchmark binary (e.g. --benchmark_filter=Contended).
exec bash "$(dirname "$0")/run-target.sh" bench broker_bench bench/broker_bench "$@"
