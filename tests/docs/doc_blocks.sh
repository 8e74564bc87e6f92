# shellcheck shell=bash
# Helpers for the tests that run what the documents show (sourced).

# The body of the first block fenced with FENCE after the first line that starts with HEADING.
block() {
  awk -v heading="$2" -v fence="$3" '
    !found && index($0, heading) == 1 { found = 1; next }
    found && !inside && $0 == fence { inside = 1; next }
    inside && $0 == "```" { exit }
    inside { print }' "$1"
}
