#!/usr/bin/env bash
# Builds the library and runs the example host program.
exec bash "$(dirname "$0")/run-target.sh" example broker_host examples/broker_host "$@"
