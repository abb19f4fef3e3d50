# Sourced by the scripts: prints the path of a CPython 3.12 interpreter.
find_python312() {
    local candidate
    if command -v pyenv >/dev/null 2>&1; then
        candidate="$(pyenv root)/versions/3.12.1/bin/python3.12"
        [ -x "$candidate" ] && { echo "$candidate"; return 0; }
    fi
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}/versions/3.12.1/bin/python3.12" \
                     "$(command -v python3.12 2>/dev/null)"; do
        [ -n "$candidate" ] && [ -x "$candidate" ] && { echo "$candidate"; return 0; }
    done
    echo "python3.12 not found: install CPython 3.12 (pyenv install 3.12.1, or apt)" >&2
    return 1
}
