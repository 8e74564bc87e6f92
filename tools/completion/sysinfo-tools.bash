# Bash completion for sysinfo-monitor and sysinfo-hal-sim, installed as
# share/bash-completion/completions/<program>.

_kivo_sysinfo_monitor() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case "$prev" in
    -w|--watch)
      local kinds="connection gpslock mccmnc tac throttle dgnss-start dgnss-stop dgnss-nmea all"
      local head=${cur%"${cur##*,}"}
      # shellcheck disable=SC2207
      COMPREPLY=($(compgen -P "$head" -W "$kinds" -- "${cur##*,}"))
      return ;;
    -N|--name|--connect|--disconnect|-n|-c|--count|-t|--timeout) return ;;
  esac
  if [[ "$cur" == --timestamps=* ]]; then
    # shellcheck disable=SC2207
    COMPREPLY=($(compgen -P "--timestamps=" -W "wall iso monotonic relative" -- "${cur#*=}"))
    return
  fi
  if [[ "$cur" == --json=* ]]; then
    # shellcheck disable=SC2207
    COMPREPLY=($(compgen -P "--json=" -W "short pretty" -- "${cur#*=}"))
    return
  fi
  # shellcheck disable=SC2207
  COMPREPLY=($(compgen -W "--name --watch --once --no-snapshot --json --json= --timestamps= --request-status
                           --connect --disconnect --send-only --count --timeout --quiet --help
                           --version" -- "$cur"))
  if [[ ${COMPREPLY[0]:-} == *= ]]; then compopt -o nospace 2>/dev/null || true; fi
  return 0
}

_kivo_sysinfo_hal_sim() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case "$prev" in
    -c|--client|-x|--speed|-W|--wait-timeout|-t|--timeout) return ;;
  esac
  if [[ "$cur" == -* ]]; then
    # shellcheck disable=SC2207
    COMPREPLY=($(compgen -W "--client --announce --no-respond --no-stdin --strict --speed
                             --wait-timeout --timeout --quiet --help --version -" -- "$cur"))
  else
    # shellcheck disable=SC2207
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
  return 0
}

complete -F _kivo_sysinfo_monitor sysinfo-monitor
complete -F _kivo_sysinfo_hal_sim -o filenames sysinfo-hal-sim
