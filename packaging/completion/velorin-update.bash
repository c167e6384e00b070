# bash completion for velorin-update                      -*- shell-script -*-
# The subcommands and the options each accepts, as their --help lists them
# (scripts/test-packages.sh holds the two side by side).

_velorin_update_options() {
    local trace="-v --verbose --log"
    case "$1" in
        catalogue) echo "-h --help" ;;
        list) echo "-h --help --json --timeout $trace" ;;
        check) echo "-h --help --json --repository --trusted-key --allow-unsigned --timeout $trace" ;;
        update) echo "-h --help --esn --all -y --yes --repository --trusted-key --allow-unsigned --json --timeout --wait $trace" ;;
        install) echo "-h --help --esn --force --wait $trace" ;;
        history) echo "-h --help --json" ;;
        inspect) echo "-h --help --json --type $trace" ;;
        console) echo "-h --help --list-ports --in --out --file --wait --delay --listen $trace" ;;
    esac
}

_velorin_update() {
    local cur prev words cword split
    _init_completion -s || return

    local commands="catalogue list check update install history inspect console"
    if ((cword == 1)); then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--help -h --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi
    local command=${words[1]}

    # The value of an option that takes one.
    case "$command:$prev" in
        *:--log | *:--trusted-key)
            _filedir
            return
            ;;
        console:--file)
            _filedir syx
            return
            ;;
        inspect:--type)
            # The pedal types' fid/pid codes, from the catalogue.
            COMPREPLY=($(compgen -W "$("${words[0]}" catalogue 2>/dev/null |
                awk 'NR > 1 && $(NF-1) ~ /^[0-9A-F]+$/ { print $(NF-1) }')" -- "$cur"))
            return
            ;;
        *:--timeout | *:--repository | *:--esn | install:--wait | console:--in | console:--out | \
            console:--delay | console:--listen)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_velorin_update_options "$command")" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    case "$command" in
        install | inspect) _filedir '@(syx|dfu)' ;;
    esac
} &&
    complete -F _velorin_update velorin-update

# ex: filetype=sh
