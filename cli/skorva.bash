# bash completion for skorva(1): commands, their options, the values of
# --digest, directories after -C and file names elsewhere. Needs nothing from
# the bash-completion package; installed as
# share/bash-completion/completions/skorva, where it loads on first use.
# Keep the option lists in step with the manual page (docs/skorva.1.scd): the
# completion test compares the two.

_skorva_commands="create list verify extract compare help"

# _skorva_reply COMPGEN-ARGS...: one candidate per line, so that names with
# blanks stay whole.
_skorva_reply() {
    mapfile -t COMPREPLY < <(compgen "$@")
}

# _skorva_options COMMAND: the options of COMMAND, or of skorva itself.
_skorva_options() {
    case ${1-} in
    create)
        echo "-f --file --digest -j --jobs -C -v --verbose -h --dereference --exclude" \
            "--exclude-from --exclude-vcs --wildcards --no-wildcards -T --files-from --null" \
            "--one-file-system --owner --group --mtime --newer-mtime --overwrite --zstd" \
            "--no-auto-compress --sign --no-xattrs --xattrs-include --xattrs-exclude" \
            "--numeric-owner --help" ;;
    list)
        echo "-f --file -l -v --verbose -h --numeric-owner --full-time --xattrs --digests" \
            "--wildcards --no-wildcards --help" ;;
    verify) echo "-f --file -j --jobs --key -v --verbose --help" ;;
    extract)
        echo "-f --file -C -v --verbose -j --jobs --strip-components -O --to-stdout -k" \
            "--keep-old-files --skip-old-files --no-same-owner --no-special -p" \
            "--preserve-permissions --keep-directory-symlink --wildcards --no-wildcards" \
            "--key --no-xattrs --xattrs-include --xattrs-exclude --numeric-owner --help" ;;
    compare) echo "-f --file -C -j --jobs --digests-only --ignore --wildcards --no-wildcards --help" ;;
    *) echo "--help -h --version" ;;
    esac
}

# _skorva_value OPTION CUR: complete the value of OPTION; status 1 when
# OPTION takes no value.
_skorva_value() {
    case ${1-} in
    --digest) _skorva_reply -W "md5 sha1 sha256 none" -- "$2" ;;
    -C)
        compopt -o filenames 2>/dev/null
        _skorva_reply -d -- "$2" ;;
    -f | --file | --exclude-from | -T | --files-from | --sign | --key)
        compopt -o filenames 2>/dev/null
        _skorva_reply -f -- "$2" ;;
    --ignore) _skorva_reply -W "owner group mtime mode" -- "$2" ;;
    --owner) _skorva_reply -u -- "$2" ;;
    --group) _skorva_reply -g -- "$2" ;;
    -j | --jobs | --exclude | --mtime | --newer-mtime | --strip-components)
        COMPREPLY=() ;;
    *) return 1 ;;
    esac
    return 0
}

_skorva() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    if [ "$COMP_CWORD" -eq 1 ]; then
        case $cur in
        -*) _skorva_reply -W "$(_skorva_options)" -- "$cur" ;;
        *) _skorva_reply -W "$_skorva_commands" -- "$cur" ;;
        esac
        return 0
    fi

    local command=${COMP_WORDS[1]}
    if [ "$command" = help ]; then
        [ "$COMP_CWORD" -eq 2 ] && _skorva_reply -W "${_skorva_commands% help}" -- "$cur"
        return 0
    fi

    # --option=value: bash makes '=' a word of its own (the current one right
    # after it is typed) unless COMP_WORDBREAKS lacks it.
    if [ "$cur" = "=" ]; then
        _skorva_value "$prev" ""
        return 0
    elif [ "$prev" = "=" ] && [ "$COMP_CWORD" -ge 3 ]; then
        _skorva_value "${COMP_WORDS[COMP_CWORD - 2]}" "$cur"
        return 0
    elif [[ $cur == --*=* ]]; then
        local option=${cur%%=*}
        if _skorva_value "$option" "${cur#*=}"; then
            COMPREPLY=("${COMPREPLY[@]/#/$option=}")
            return 0
        fi
    fi
    _skorva_value "$prev" "$cur" && return 0

    if [[ $cur == -* ]]; then
        _skorva_reply -W "$(_skorva_options "$command")" -- "$cur"
        return 0
    fi
    # ARCHIVE, PATH and NAME: file names, from bash's own completion.
    compopt -o filenames 2>/dev/null
    _skorva_reply -f -- "$cur"
}

complete -F _skorva skorva
