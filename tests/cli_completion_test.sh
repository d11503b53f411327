#!/usr/bin/env bash
# The epd tool's bash completion, played as bash plays it: COMP_WORDS split as readline splits
# a command line (at spaces and at '='), the completion function called, COMPREPLY read.
# Run by ctest; usage: cli_completion_test.sh COMPLETION-FILE
set -uo pipefail
completion=${1:?usage: cli_completion_test.sh COMPLETION-FILE}
# shellcheck disable=SC1090
source "$completion"
complete -p epd > /dev/null || { echo "the file registers no completion for epd"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir photos
touch photo.jpg 'two words.png' photos/a.png

passed=0 failed=0
# expect 'LINE' WORD...: completing at the end of LINE offers exactly these words, sorted.
expect() {
  local line=$1
  shift
  # Readline's words: '=' is a word of its own, as in bash's COMP_WORDBREAKS.
  local spaced=${line//=/ = }
  read -ra COMP_WORDS <<< "$spaced"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _epd epd "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' '|')
  want=$(printf '%s\n' "$@" | sort | tr '\n' '|')
  [ $# -eq 0 ] && want=$(printf '' | tr '\n' '|')
  [ ${#COMPREPLY[@]} -eq 0 ] && got=""
  if [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: '$line' offers '$got', not '$want'"
  fi
}

# Commands and the options before them.
expect 'epd ' show render text draw clear sleep serve -h --help --version --config
expect 'epd re' render
expect 'epd --v' --version
# A command's options, and only its own.
expect 'epd clear -' --state -h --help --config
expect 'epd sleep -' -h --help --config
expect 'epd render photo.jpg --o' --output
expect 'epd show --fu' --full-every
expect 'epd text --f' --font --full-every
expect 'epd draw --s' --set --state
expect 'epd render --re' 
# Option values: the accepted ones, after a space or an '='.
expect 'epd show --fit ' contain cover stretch
expect 'epd show --fit c' contain cover
expect 'epd show --fit=' contain cover stretch
expect 'epd show --fit=st' stretch
expect 'epd show --dither ' auto refined fs atkinson ordered threshold
expect 'epd show --rotate ' 0 90 180 270
expect 'epd show --refresh p' partial
expect 'epd text --font 1' 12 16
expect 'epd serve --pa' --password --password-file
expect 'epd serve --refresh ' auto full fast partial
expect 'epd text --align ' left center right
# Free values complete to nothing, not to files.
expect 'epd show --threshold '
expect 'epd text --full-every '
# File names: pictures, the output and the state file; none for text.
expect 'epd show ' photo.jpg 'two words.png' photos
expect 'epd show ph' photo.jpg photos
expect 'epd show photos/' photos/a.png
expect 'epd render photo.jpg -o ' photo.jpg 'two words.png' photos
expect 'epd render photo.jpg --output=t' 'two words.png'
expect 'epd clear --state p' photo.jpg photos
expect 'epd text '
expect 'epd text --invert '
# After -- an operand, even one that starts with '-'.
expect 'epd show -- -' 
expect 'epd show -- p' photo.jpg photos
# The config file, before or after the command, and the command found past it.
expect 'epd --config ' photo.jpg 'two words.png' photos
expect 'epd --config=p' photo.jpg photos
expect 'epd --config epd.toml ' show render text draw clear sleep serve -h --help --version --config
expect 'epd --config epd.toml show --fit ' contain cover stretch
expect 'epd --config=epd.toml show ph' photo.jpg photos
expect 'epd show --config p' photo.jpg photos
# An unknown command completes to nothing.
expect 'epd paint -'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
