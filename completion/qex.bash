# bash completion for qex: option letters, key commands, +KEYWORD=value settings and
# file names. Installed as share/bash-completion/completions/qex; to use it without
# bash-completion, source this file from ~/.bashrc.

_qex_keywords="armor compress showpass keepbinary language myname textmode tmp tzfix
verbose bakring armorlines completes_needed marginals_needed pager cert_depth charset
clearsig encrypttoself interactive pubring secring randseed comment autosign legal_kludge
myetsid unknown_certs batchmode force makerandom"
_qex_booleans=" armor compress showpass keepbinary textmode clearsig encrypttoself
interactive autosign legal_kludge unknown_certs batchmode force "
_qex_file_keywords=" pubring secring randseed bakring "

# File names matching the word (directories too), as file names.
_qex_files() {
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY+=($(compgen -f -- "$1"))
}

_qex() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    case $prev in
        -[oO] | -@)
            _qex_files "$cur"
            return 0
            ;;
        -[uUzZ])
            # a user ID or a pass phrase: nothing to offer
            return 0
            ;;
    esac

    case $cur in
        --*)
            COMPREPLY=($(compgen -W "--help --version" -- "$cur"))
            ;;
        -@*)
            local IFS=$'\n'
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -P -@ -- "${cur#-@}"))
            ;;
        -[kK]*)
            COMPREPLY=($(compgen -W "-kg -ka -kx -kxa -kv -kvv -kvc -kc -km -kmc -ks -kd
                -kds -ke -kr -krs" -- "$cur"))
            ;;
        -*)
            COMPREPLY=($(compgen -W "-a -b -c -d -e -f -h -k -l -m -o -p -s -t -u -w -z
                -@ --help --version" -- "$cur"))
            ;;
        +*=*)
            local keyword=${cur%%=*}
            keyword=${keyword#+}
            keyword=${keyword,,}
            local value=${cur#*=}
            if [[ $_qex_booleans == *" $keyword "* ]]; then
                COMPREPLY=($(compgen -P "+$keyword=" -W "on off" -- "${value,,}"))
            elif [[ $keyword == charset ]]; then
                COMPREPLY=($(compgen -P "+$keyword=" -W "latin1 koi8 noconv cp850 cp852
                    cp860 cp866 alt_codes keybcs2 next mac ascii" -- "$value"))
            elif [[ $keyword == tmp ]]; then
                local IFS=$'\n'
                compopt -o filenames 2>/dev/null
                COMPREPLY=($(compgen -d -P "+$keyword=" -- "$value"))
            elif [[ $_qex_file_keywords == *" $keyword "* ]]; then
                local IFS=$'\n'
                compopt -o filenames 2>/dev/null
                COMPREPLY=($(compgen -f -P "+$keyword=" -- "$value"))
            fi
            ;;
        +*)
            local lower=${cur,,}
            COMPREPLY=($(compgen -P + -S = -W "$_qex_keywords" -- "${lower#+}"))
            compopt -o nospace 2>/dev/null
            ;;
        *)
            _qex_files "$cur"
            ;;
    esac
    return 0
}

complete -F _qex qex
