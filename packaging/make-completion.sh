#!/usr/bin/env bash
# make-completion.sh VESK OUTPUT: writes the bash completion of vesk, made from its own --help
# and each sub-command's, so that it names the sub-commands, options and option values that the
# command itself takes. An option's value completes from the help's value column: words such as
# ntsc|pal are offered as they are, TEXT, FILE and LIST complete file names, and anything else
# (a number, a size, a range) offers nothing.
set -euo pipefail
vesk=$1 out=$2

# The option column of each line of a help's Options section: names, then any value column.
option_lines() {
  awk '/^Options:$/ { on = 1; next } /^[^ ]/ { on = 0 }
       on && /^  -/ { col = substr($0, 3); sub(/  .*/, "", col); print col }'
}

# The case arms and option list of one sub-command, from its --help.
sub_command() {
  local sub=$1
  "$vesk" "$sub" --help | option_lines | awk -v sub_name="$sub" '
    {
      names = $1; gsub(/,/, " | ", names)
      all = all " " $1
      value = ($2 == "" || $2 == "Excludes:" || $2 == "Needs:" || $2 == "REQUIRED") ? "" : $2
      if (value ~ /\|/) { words = value; gsub(/\|/, " ", words); choices[++nc] = names; choice[names] = words }
      else if (value == "TEXT" || value == "FILE" || value == "LIST") files = files (files ? " | " : "") names
      else if (value != "") other = other (other ? " | " : "") names
    }
    END {
      gsub(/,/, " ", all)
      printf "    %s)\n        case $prev in\n", sub_name
      for (i = 1; i <= nc; i++)
        printf "        %s) COMPREPLY=($(compgen -W \x27%s\x27 -- \"$cur\")); return ;;\n", choices[i], choice[choices[i]]
      if (files) printf "        %s) _filedir; return ;;\n", files
      if (other) printf "        %s) return ;;\n", other
      printf "        esac\n        options=\x27%s\x27\n        ;;\n", substr(all, 2)
    }'
}

main_help=$("$vesk" --help)
subs=$(awk '/^Subcommands:$/ { on = 1; next } /^[^ ]/ { on = 0 } on && /^  [a-z]/ { print $1 }' \
  <<<"$main_help")
main_options=$(option_lines <<<"$main_help" | awk '{ gsub(/,/, " ", $1); printf "%s ", $1 }')

{
  echo "# bash completion for vesk, made from its --help by packaging/make-completion.sh."
  echo "_vesk() {"
  echo "    local cur prev words cword split"
  echo "    _init_completion -s || return"
  echo "    local sub= i options"
  echo "    for ((i = 1; i < cword; i++)); do"
  echo "        case \${words[i]} in"
  echo "        $(echo $subs | sed 's/ / | /g')) sub=\${words[i]}; break ;;"
  echo "        esac"
  echo "    done"
  echo "    case \$sub in"
  for sub in $subs; do sub_command "$sub"; done
  echo "    *)"
  echo "        options='${main_options% }'"
  echo "        [[ \$cur == -* ]] || COMPREPLY=(\$(compgen -W '$(echo $subs)' -- \"\$cur\"))"
  echo "        ;;"
  echo "    esac"
  echo "    if [[ \$cur == -* ]]; then"
  echo "        COMPREPLY=(\$(compgen -W \"\$options\" -- \"\$cur\"))"
  echo "    elif [[ -n \$sub ]]; then"
  echo "        _filedir"
  echo "    fi"
  echo "} &&"
  echo "    complete -F _vesk vesk"
} >"$out.tmp"
mv "$out.tmp" "$out"
