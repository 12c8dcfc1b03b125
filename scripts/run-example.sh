#!/usr/bin/env bash
# Builds the library and runs the simulated media host; arguments go to it
# (e.g. --help, --seed 7, --v=30).
exec bash "$(dirname "$0")/run-target.sh" example media_host examples/media_host "$@"
