#!/usr/bin/env bash
# promtool check rules, then promtool test rules; an alert that no test
# evaluates fails, so a new rule comes with its test.
set -euo pipefail
promtool=${1:-promtool}
rules=../../packaging/prometheus/balo-alerts.yml
tests=balo-alerts.test.yml
"$promtool" check rules "$rules"
untested=()
for alert in $(sed -n 's/^ *- alert: *//p' "$rules"); do
  grep -q "alertname: $alert\$" "$tests" || untested+=("$alert")
done
if ((${#untested[@]})); then
  echo "alerts without a test in $tests: ${untested[*]}" >&2
  exit 1
fi
"$promtool" test rules "$tests"
