#!/bin/bash
# Stands in for the deployment's terraform_infra.sh in tests. It lives in
# the server's data root, beside two folders:
#   calls/NNN/  one per run: argv (NUL-separated, the program first), env
#               (the environment exactly as the run received it), and for a
#               file argument its content (file) and mode (mode)
#   answers/    what to answer: <key>.out on standard output, <key>.err on
#               standard error, <key>.code the exit status (0 without one);
#               the key is the subcommand, "output.<selector>" for output
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$here/calls"
n=$(ls "$here/calls" | wc -l)
d="$here/calls/$(printf %03d $((n + 1)))"
mkdir "$d"
printf '%s\0' "$0" "$@" > "$d/argv"
cat /proc/$$/environ > "$d/env"
sub=$2
case "$sub" in
  config|vars) f=$6 ;;
  orven) f=$7 ;;
  *) f= ;;
esac
if [ -n "$f" ] && [ -e "$f" ]; then
  cat "$f" > "$d/file"
  stat -c %a "$f" > "$d/mode"
fi
key=$sub
[ "$sub" = output ] && key="output.$5"
a="$here/answers/$key"
[ -f "$a.out" ] && cat "$a.out"
[ -f "$a.err" ] && cat "$a.err" >&2
code=0
[ -f "$a.code" ] && code=$(cat "$a.code")
exit "$code"
