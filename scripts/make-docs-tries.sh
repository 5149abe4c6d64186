#!/usr/bin/env bash
# Runs every command of the README's "Things to try", as the README gives it, in a scratch copy
# of the tries' folder, and writes docs/tries-summaries.txt: each command, then the summary of
# the chart it names. The docs' tests hold the README's figures for the tries to this file.
# Stops where a command fails or leaves no chart where the README says it does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The tries' commands name ./sweep.py and folders under tries/: they run from a folder that
# holds a link to the checkout's sweep.py, so that nothing lands in the checkout but the builds.
ln -s "$root/sweep.py" "$scratch/sweep.py"
output=$scratch/tries-summaries.txt
command=
while IFS= read -r line; do
    case $line in
    "./sweep.py "*)
        command=$line
        ;;
    "# chart: "*)
        [ -n "$command" ] || { echo "a chart line with no command before it: $line" >&2; exit 1; }
        chart=${line#"# chart: "}
        # shellcheck disable=SC2086 # the README's command, word for word
        (cd "$scratch" && $command >/dev/null)
        [ -f "$scratch/$chart" ] || { echo "$command left no $chart" >&2; exit 1; }
        {
            echo "== $command"
            python3 "$root/Visualize.py" --no-open -o "$scratch/chart.svg" "$scratch/${chart%Score.svg}Score.csv" \
                | grep -Ev '^(Chart written to |$)'
        } >>"$output"
        command=
        ;;
    esac
done < <(sed -n '/^## Things to try$/,/^## /s/^ *//p' "$root/README.md")
[ -s "$output" ] || { echo "no tries found in README.md" >&2; exit 1; }
cp "$output" "$root/docs/tries-summaries.txt"
echo "wrote docs/tries-summaries.txt"
