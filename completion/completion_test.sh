#!/bin/bash
# completion_test.sh COMPLETION_FILE
#
# Runs the completion functions of kqcache, kqpkglink and kquncache, as
# bash calls them (COMP_WORDS, COMP_CWORD), against a host tree in a
# temporary directory, and compares what they offer.
set -u
file=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/kq-completion.XXXXXX") || exit 1
trap 'rm -rf "$root"' EXIT

# The host: containers 101 ("web", two caches), 102 ("db"), 1010, files
# that name no container, and package sets in a template area that
# /etc/sysconfig/kq moves away from its default.
mkdir -p "$root/etc/sysconfig/kq-scripts" "$root/tpl/centos-5/conf" "$root/tpl/debian-12/conf" \
    "$root/tpl/centos-5/bash" "$root/tpl/junk/conf" "$root/kq/template/fedora/conf"
echo 'TEMPLATE="/tpl"' >"$root/etc/sysconfig/kq"
scripts=$root/etc/sysconfig/kq-scripts
printf 'VE_ROOT="/kq/root/$VEID"\nNAME="web"\nKQCACHE="base extra"\n' >"$scripts/101.conf"
printf 'NAME=db\n' >"$scripts/102.conf"
printf 'VE_ROOT="/kq/root/$VEID"\n' >"$scripts/1010.conf"
printf 'NAME="sample"\n' >"$scripts/ve-basic.conf-sample"
printf 'NAME="nobody"\n' >"$scripts/0.conf"
touch "$root/tpl/centos-5/conf/centos-5.conf.20240101" "$root/tpl/centos-5/conf/centos-5.conf.20240301" \
    "$root/tpl/debian-12/conf/debian-12.conf.1" "$root/tpl/junk/conf/other.conf.1" \
    "$root/tpl/junk/conf/junk.conf." "$root/kq/template/fedora/conf/fedora.conf.39"

export _KQ_ROOT=$root
# shellcheck source=/dev/null
source "$file" || exit 1

status=0

# complete LINE: what the completion registered for LINE's command offers
# for LINE's last word (empty when LINE ends in a blank), sorted, one line.
complete_line() {
    local line=$1 function
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    function=$(complete -p "${COMP_WORDS[0]}" 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    if [[ -z $function ]]; then
        echo "(no completion for ${COMP_WORDS[0]})"
        return
    fi
    COMPREPLY=()
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ' -
}

check() {
    local got
    got=$(complete_line "$1")
    if [[ $got != "$2" ]]; then
        echo "FAIL: '$1'"
        echo "  expected: '$2'"
        echo "  got:      '$got'"
        status=1
    fi
}

# Options: the ones in use, not the obsolete ones.
check 'kqcache --c' '--cachearea --clean'
check 'kqcache --s' '--size-limit --skiplock'
check 'kqcache -s ' ''
check 'kqpkglink --s' '--singlepackage --sizelimit --skiplock'
check 'kqcache --p' '--print-summary --progress'
check 'kqcache --e' '--error-status'
check 'kquncache --' '--all --error-status --force --help --noquota --print-summary --quiet --skipoptimize --test --verbose --version'
check 'kqcache-report -' '--help --json --version -h -j'
check 'kqcache-report ' ''

# Containers: kqcache takes IDs and names, each once; the others IDs.
check 'kqcache ' '101 1010 102 db web'
check 'kqcache 10' '101 1010 102'
check 'kqcache -v 101 w' 'web'
check 'kqcache 101 web ' '1010 102 db'
check 'kqpkglink ' '101 1010 102'
check 'kquncache -t 1' '101 1010 102'

# Package sets after the container, past options and their arguments.
check 'kqpkglink 101 ' 'centos-5/20240101 centos-5/20240301 debian-12/1'
check 'kqpkglink -s 60 -tc 70 101 c' 'centos-5/20240101 centos-5/20240301'
check 'kqpkglink --sizelimit ' ''
check 'kqpkglink -s 60 ' '101 1010 102'
check 'kqpkglink 101 debian-12/1 ' ''
check "kqpkglink --singlepackage 101 $root/tpl/centos-5/b" "$root/tpl/centos-5/bash"

# Caches of the container's KQCACHE line, each once; none under --all.
check 'kquncache 101 ' 'base extra'
check 'kquncache -v 101 base ' 'extra'
check 'kquncache 102 ' ''
check 'kquncache -a 101 ' ''
check 'kquncache 101 --all ' ''
check 'kquncache 12ab ' ''

# Without TEMPLATE the template area is the default one.
echo '# nothing' >"$root/etc/sysconfig/kq"
check 'kqpkglink 101 ' 'fedora/39'

[[ $status -eq 0 ]] && echo "ok"
exit $status
