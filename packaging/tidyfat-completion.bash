# bash completion for tidyfat.
# Options come from the program's own --help, so they are always the ones it takes;
# -m completes the methods by number and name, -p the partition numbers of the
# volume named on the line (from its partition table, else 1 to 4), --map PNG files,
# and the volume image files and devices.

# Prints the options of PROGRAM, one a line, a value-taking one followed by "=".
# An option line of --help starts with two spaces and a dash; the value's type name
# follows the names after one space (a description follows after several, and
# "Excludes:"/"Needs:" tell a flag's limits).
_tidyfat_options() {
    local line rest name
    local -a names
    while IFS= read -r line; do
        [[ $line =~ ^\ \ (-[^ ]+)(\ ([^ ]+))? ]] || continue
        IFS=, read -ra names <<<"${BASH_REMATCH[1]}"
        rest=${BASH_REMATCH[3]}
        for name in "${names[@]}"; do
            if [[ -n $rest && $rest != *: ]]; then
                printf '%s=\n' "$name"
            else
                printf '%s\n' "$name"
            fi
        done
    done < <("$1" --help 2>/dev/null)
}

# Prints the partition numbers of VOLUME, or 1 to 4 where it has no table that can be read.
_tidyfat_partitions() {
    local numbers=""
    if [[ -n $1 ]] && command -v partx >/dev/null 2>&1; then
        numbers=$(partx -g -o NR -- "$1" 2>/dev/null)
    fi
    if [[ -n ${numbers//[[:space:]]/} ]]; then
        # shellcheck disable=SC2086 # one number a word
        printf '%s\n' $numbers
    else
        printf '%s\n' 1 2 3 4
    fi
}

_tidyfat() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev="" cword=$COMP_CWORD
    local program=${COMP_WORDS[0]/#\~/$HOME}
    local -a options
    local option volume="" word i takes_value=""

    # "--method=fu": bash splits at "=", so the option is two words back.
    if [[ $cur == = ]]; then
        cur=""
        prev=${COMP_WORDS[cword - 1]}
    elif ((cword >= 2)) && [[ ${COMP_WORDS[cword - 1]} == = ]]; then
        prev=${COMP_WORDS[cword - 2]}
    elif ((cword >= 1)); then
        prev=${COMP_WORDS[cword - 1]}
    fi

    mapfile -t options < <(_tidyfat_options "$program")

    # The volume: the first word that is no option nor an option's value.
    for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
        word=${COMP_WORDS[i]}
        if ((i == cword)); then
            # The word being completed is no volume, but may be an option's value.
            [[ $word == = ]] || takes_value=""
            continue
        fi
        if [[ -n $takes_value ]]; then
            takes_value=""
            [[ $word == = ]] && takes_value=yes
            continue
        fi
        if [[ $word == -* ]]; then
            [[ $word != *=* ]] && [[ " ${options[*]} " == *" $word= "* ]] && takes_value=yes
            continue
        fi
        volume=${word/#\~/$HOME}
        break
    done

    case $prev in
        -m | --method)
            mapfile -t COMPREPLY < <(compgen -W "1 2 3 4 5 6 full unfragment files-first dirs-first dirs-with-files crunch" -- "$cur")
            return
            ;;
        -p | --partition)
            mapfile -t COMPREPLY < <(compgen -W "$(_tidyfat_partitions "$volume")" -- "$cur")
            return
            ;;
        --map)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -X '!*.[pP][nN][gG]' -- "$cur"; compgen -d -- "$cur")
            return
            ;;
    esac
    # Any other option that takes a value: nothing to offer.
    if [[ $prev == -* ]] && [[ " ${options[*]} " == *" $prev= "* ]]; then
        COMPREPLY=()
        return
    fi

    if [[ $cur == -* ]]; then
        local -a names=()
        for option in "${options[@]}"; do
            names+=("${option%=}")
        done
        mapfile -t COMPREPLY < <(compgen -W "${names[*]}" -- "$cur")
        return
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

complete -F _tidyfat tidyfat
