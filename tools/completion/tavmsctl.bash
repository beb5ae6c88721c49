# bash completion for tavmsctl: subcommands, their options and the values
# that options take.
_tavmsctl() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local global="--x --y --mode --req-connect-type --timeouts --account-file --client-guid
                  --json --dump --progress --help --version"
    local commands="connect disconnect reconnect config display ping domain operation accounts
                    groups account-set backup restore log session"

    case $prev in
        --mode) COMPREPLY=($(compgen -W "0/0 1/0 1/1 1/2 1/3" -- "$cur")); return ;;
        --progress) COMPREPLY=($(compgen -W "auto bar plain none" -- "$cur")); return ;;
        --req-connect-type) COMPREPLY=($(compgen -W "1 2" -- "$cur")); return ;;
        --kind) COMPREPLY=($(compgen -W "1 2 3 4" -- "$cur")); return ;;
        --selector | --config-mode) COMPREPLY=($(compgen -W "0 1" -- "$cur")); return ;;
        --value) COMPREPLY=($(compgen -W "1 2" -- "$cur")); return ;;
        --in | -i | --out | -o | --file | -f | --account-file)
            COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac

    # The subcommand (and its own subcommand) decide the options offered.
    local command="" sub="" w
    for w in "${words[@]:1:cword-1}"; do
        case $w in
            -*) ;;
            *) if [ -z "$command" ] && [[ " $commands " == *" $w "* ]]; then command=$w
               elif [ -n "$command" ] && [ -z "$sub" ] && [[ $w == get || $w == set ]]; then sub=$w
               fi ;;
        esac
    done
    local options=""
    case $command in
        "") COMPREPLY=($(compgen -W "$commands $global" -- "$cur")); return ;;
        config)
            case $sub in
                "") COMPREPLY=($(compgen -W "get set" -- "$cur")); return ;;
                get) options="--out" ;;
                set) options="--in --byte --config-mode" ;;
            esac ;;
        domain)
            case $sub in
                "") COMPREPLY=($(compgen -W "get set" -- "$cur")); return ;;
                get) options="--out" ;;
                set) options="--in --name" ;;
            esac ;;
        display | ping | groups) options="--out" ;;
        operation) options="--in --text" ;;
        accounts) options="--selector --name --value --out" ;;
        account-set) options="--kind --in --name" ;;
        backup | log) options="--out --cancel-after" ;;
        restore) options="--in --chunk --cancel-after" ;;
        session) options="--file" ;;
    esac
    COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
}
complete -F _tavmsctl tavmsctl
