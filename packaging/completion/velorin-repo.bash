# bash completion for velorin-repo                        -*- shell-script -*-
# The subcommands and the options each accepts, as velorin-repo --help lists
# them (scripts/test-packages.sh holds the two side by side).

_velorin_repo_options() {
    case "$1" in
        publish) echo "--repo --url --key --valid-days" ;;
        keygen) echo "--key --public --password" ;;
        serve) echo "--port" ;;
    esac
}

_velorin_repo() {
    local cur prev words cword
    _init_completion || return

    if ((cword == 1)); then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--help -h --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "publish keygen serve key" -- "$cur"))
        fi
        return
    fi
    local command=${words[1]}

    case "$command:$prev" in
        publish:--repo)
            _filedir -d
            return
            ;;
        publish:--key | keygen:--key | keygen:--public)
            _filedir
            return
            ;;
        publish:--url | publish:--valid-days | serve:--port)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_velorin_repo_options "$command")" -- "$cur"))
        return
    fi
    case "$command" in
        publish) _filedir '@(syx|dfu)' ;;
        serve) _filedir -d ;;
    esac
} &&
    complete -F _velorin_repo velorin-repo

# ex: filetype=sh
