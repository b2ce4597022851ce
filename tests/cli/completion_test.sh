#!/usr/bin/env bash
# The bash completion: what it offers for a few command lines, as bash would
# ask for it (COMP_WORDS, COMP_CWORD), and for each command exactly the options
# that the manual page documents. Usage: completion_test.sh COMPLETION MAN_SOURCE
set -uo pipefail
completion=$(realpath "$1")
man_source=$(realpath "$2")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# shellcheck source=/dev/null
source "$completion"
[ "$(complete -p skorva)" = "complete -F _skorva skorva" ] || fail "complete -p: $(complete -p skorva)"

# offered WORD...: the candidates for the last WORD (the one being completed),
# sorted and joined by spaces.
offered() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _skorva 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' '
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir dir
touch file "with blank"

# command line (the last word is being completed) | expected candidates.
# Bash makes '=' a word of its own: "--digest=s" is completed as the words
# "--digest" "=" "s", unless COMP_WORDBREAKS lacks '='.
while IFS='|' read -r line expected; do
    read -r -a words <<<"$line"
    [[ $line == *' ' ]] && words+=("")
    got=$(offered "${words[@]}")
    [ "$got" = "$expected" ] || fail "'$line': got '$got', expected '$expected'"
done <<'EOF'
skorva |compare create extract help list verify
skorva ver|verify
skorva -|--help --version -h
skorva help e|extract
skorva create --di|--digest
skorva create --digest |md5 none sha1 sha256
skorva create --digest =|md5 none sha1 sha256
skorva create --digest = s|sha1 sha256
skorva create --digest=s|--digest=sha1 --digest=sha256
skorva create --jobs |
skorva create a.skv f|file
skorva create a.skv w|with blank
skorva list -|--digests --file --full-time --help --no-wildcards --numeric-owner --verbose --wildcards --xattrs -f -h -l -v
skorva verify -|--file --help --jobs --key --verbose -f -j -v
skorva verify -j |
skorva create --e|--exclude --exclude-from --exclude-vcs
skorva create -T |dir file with blank
skorva create --files-from=w|--files-from=with blank
skorva extract --s|--skip-old-files --strip-components
skorva extract -C |dir
skorva extract -f |dir file with blank
skorva extract --k|--keep-directory-symlink --keep-old-files --key
skorva extract -C d a.skv |dir file with blank
skorva comp|compare
skorva compare --ignore |group mode mtime owner
skorva compare --ignore=m|--ignore=mode --ignore=mtime
skorva create --owner root|root
EOF

# The options of each command, as the manual page lists them (its entries
# start with the option names in bold) and as the completion offers them.
man_options() {
    sed -n "/^## $1\$/,/^#/p" "$man_source" | grep '^\*-' |
        grep -oE '\*-{1,2}[A-Za-z][A-Za-z-]*\*' | tr -d '*' | LC_ALL=C sort | paste -sd ' '
}
for command in create list verify extract compare; do
    documented=$(man_options "$command")
    [ -n "$documented" ] || fail "no options of $command found in $man_source"
    completed=$(offered skorva "$command" -)
    [ "$completed" = "$documented" ] ||
        fail "$command: the completion offers '$completed', the manual page lists '$documented'"
done

[ "$failures" -eq 0 ] || exit 1
echo "completion ok"
