#!/usr/bin/env bash
# The pytest plugin and client module of tools/python: the example tests of
# docs/examples/fixture_test.py with four workers (pytest-xdist), each
# worker with a simulator of its own and each test with its own lock
# folder, so the timing tests see their own delays only.
# Usage: sim_pytest_test.sh TAVMS_SIM TAVMSCTL PYTHON_DIR EXAMPLE
# Exits 77 (skipped) when no Python has pytest and pytest-xdist.
set -uo pipefail
sim=$1 ctl=$2 modules=$3 example=$4
python=
for candidate in python3 /usr/bin/python3; do
    if "$candidate" -c 'import pytest, xdist' 2>/dev/null; then
        python=$candidate
        break
    fi
done
[ -n "$python" ] || { echo "no python3 with pytest and pytest-xdist (python3-pytest-xdist)"; exit 77; }
work=$(mktemp -d /tmp/tavms-pytest.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
PYTHONPATH=$modules TAVMS_SIM=$sim TAVMSCTL=$ctl \
    "$python" -m pytest -p tavms_sim_pytest -p no:cacheprovider -n 4 -q \
    --basetemp="$work/tmp" "$example"
