# Bash completion of kqcache, kqpkglink, kquncache and kqcache-report.
# Installed once under each program's name; every copy defines all four.
#
# Container IDs and names come from the containers' configuration files,
# package sets from the template area and cache names from the container's
# KQCACHE line.  _KQ_ROOT (default empty) is put before the host's fixed
# paths; the tests point it at a tree of their own.

# Prints the IDs of the host's containers, one a line.
_kq_ids() {
    local conf id
    for conf in "${_KQ_ROOT-}"/etc/sysconfig/kq-scripts/*.conf; do
        id=${conf##*/}
        id=${id%.conf}
        [[ $id =~ ^[1-9][0-9]*$ ]] && printf '%s\n' "$id"
    done
}

# Prints the value of KEY in FILE (its last assignment, without quotes).
_kq_value() {
    local line value=
    [[ -r $2 ]] || return
    while IFS= read -r line || [[ -n $line ]]; do
        [[ $line == "$1="* ]] || continue
        value=${line#"$1="}
        value=${value#[\"\']}
        value=${value%[\"\']}
    done <"$2"
    printf '%s\n' "$value"
}

# Prints the names (NAME) of the host's containers, one a line.
_kq_names() {
    local id name
    for id in $(_kq_ids); do
        name=$(_kq_value NAME "${_KQ_ROOT-}/etc/sysconfig/kq-scripts/$id.conf")
        [[ -n $name ]] && printf '%s\n' "$name"
    done
}

# Prints the package sets of the template area as pkgset/VERSION, one a
# line: each has its configuration file TEMPLATE/pkgset/conf/pkgset.conf.VERSION.
_kq_pkgsets() {
    local template file set base
    template=$(_kq_value TEMPLATE "${_KQ_ROOT-}/etc/sysconfig/kq")
    template=${_KQ_ROOT-}${template:-/kq/template}
    for file in "$template"/*/conf/*.conf.*; do
        [[ -f $file ]] || continue
        set=${file%/conf/*}
        set=${set##*/}
        base=${file##*/}
        [[ $base == "$set.conf."?* ]] && printf '%s/%s\n' "$set" "${base#"$set.conf."}"
    done
}

# Prints the caches of container ID's KQCACHE line, one a line.
_kq_caches() {
    [[ $1 =~ ^[1-9][0-9]*$ ]] || return
    local word
    for word in $(_kq_value KQCACHE "${_KQ_ROOT-}/etc/sysconfig/kq-scripts/$1.conf"); do
        printf '%s\n' "$word"
    done
}

# Sets _kq_operands to the operands of the command line before the word
# being completed, skipping options and the separate arguments of the
# options matched by the pattern $1 (for instance "-s|--sizelimit"; empty:
# no option takes one).
_kq_split() {
    local i word takes_arg=0 after_dashes=0
    _kq_operands=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((takes_arg)); then
            takes_arg=0
        elif ((after_dashes)) || [[ $word != -?* ]]; then
            _kq_operands+=("$word")
        elif [[ $word == -- ]]; then
            after_dashes=1
        elif [[ -n $1 && $word =~ ^($1)$ ]]; then
            takes_arg=1
        fi
    done
}

# Whether word $1 is among the words before the one being completed.
_kq_given() {
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == "$1" ]] && return 0
    done
    return 1
}

# COMPREPLY := the words of $1 (one a line) that begin with $2 and are not
# given yet.
_kq_reply() {
    local word
    COMPREPLY=()
    while IFS= read -r word; do
        [[ -n $word && $word == "$2"* ]] && ! _kq_given "$word" && COMPREPLY+=("$word")
    done <<<"$1"
}

_kqcache() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $prev in
        -s | --size-limit) return ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-h --help -q --quiet -v --verbose --version -r --cachearea
            -C --clean -d --delete -s --size-limit --skiplock --print-summary --error-status
            --progress' -- "$cur")
        return
    fi
    _kq_reply "$(_kq_ids; _kq_names)" "$cur"
}

_kqpkglink() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    local with_arg='-[hqvftm]*[sc]|--sizelimit|--countlimit'
    [[ $prev =~ ^($with_arg)$ ]] && return
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-h --help -q --quiet -v --verbose --version -t --test
            -f --force -c --countlimit -s --sizelimit -m --md5only --singlepackage --skiplock' -- "$cur")
        return
    fi
    _kq_split "$with_arg"
    case ${#_kq_operands[@]} in
        0) _kq_reply "$(_kq_ids)" "$cur" ;;
        1)
            if _kq_given --singlepackage; then
                mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            else
                _kq_reply "$(_kq_pkgsets)" "$cur"
            fi
            ;;
    esac
}

_kquncache() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-h --help -q --quiet -v --verbose --version -a --all -t --test
            --noquota -f --force --skipoptimize --print-summary --error-status' -- "$cur")
        return
    fi
    _kq_split ''
    if ((${#_kq_operands[@]} == 0)); then
        _kq_reply "$(_kq_ids)" "$cur"
        return
    fi
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} =~ ^(--all|-[hqvtf]*a[hqvtfa]*)$ ]] && return # the names would be discarded
    done
    _kq_reply "$(_kq_caches "${_kq_operands[0]}")" "$cur"
}

_kqcache_report() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    [[ $cur == -* ]] && mapfile -t COMPREPLY < <(compgen -W '-h --help --version -j --json' -- "$cur")
}

complete -F _kqcache kqcache
complete -F _kqpkglink kqpkglink
complete -F _kquncache kquncache
complete -F _kqcache_report kqcache-report
