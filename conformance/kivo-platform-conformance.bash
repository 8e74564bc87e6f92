# Bash completion for kivo-platform-conformance, installed as
# share/bash-completion/completions/kivo-platform-conformance.

_kivo_platform_conformance() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case "$prev" in
    --name-prefix) return ;;
    --private-root-env)
      # shellcheck disable=SC2207
      COMPREPLY=($(compgen -v -- "$cur"))
      return ;;
  esac
  # shellcheck disable=SC2207
  COMPREPLY=($(compgen -W "--name-prefix --private-root-env --list --quiet --help --version" \
                 -- "$cur"))
  return 0
}

complete -F _kivo_platform_conformance kivo-platform-conformance
