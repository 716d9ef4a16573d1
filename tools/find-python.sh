#!/usr/bin/env bash
# Prints the path of a Python 3.10 interpreter that really runs (pyenv shims on PATH may refuse to).
set -u
want="${1:-3.10}"
candidates=("python$want")
for root in "${PYENV_ROOT:-}" "$HOME/.pyenv" /root/.pyenv /opt/pyenv /usr/local/pyenv; do
    [ -n "$root" ] || continue
    for p in "$root"/versions/"$want".*/bin/python"$want"; do [ -x "$p" ] && candidates+=("$p"); done
done
candidates+=("/usr/bin/python$want" "/usr/local/bin/python$want")
for c in "${candidates[@]}"; do
    if "$c" -c "import sys; sys.exit(0 if '%d.%d' % sys.version_info[:2] == '$want' else 1)" >/dev/null 2>&1; then
        command -v "$c" 2>/dev/null || echo "$c"
        exit 0
    fi
done
echo "no working python$want found (install it, e.g. with pyenv, or pass PYTHON=/path/to/python$want)" >&2
exit 1
