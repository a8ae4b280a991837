# Sourced by the set-up scripts. ensure_packages PACKAGE... installs the Debian packages among
# PACKAGE that are missing, as root or through sudo when it asks no password; otherwise it says
# what to install and fails. When the caller defines before_install, it runs first (as root, with
# "${AS_ROOT[@]}" before each command); INSTALL_HINT is a line to show with the missing list.

ensure_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  AS_ROOT=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
      AS_ROOT=(sudo)
    else
      echo "missing Debian packages: ${missing[*]}" >&2
      [ -z "${INSTALL_HINT:-}" ] || echo "$INSTALL_HINT" >&2
      echo "install them with: sudo apt-get install ${missing[*]}" >&2
      return 1
    fi
  fi
  if declare -F before_install >/dev/null; then before_install; fi
  echo "== installing ${missing[*]}"
  "${AS_ROOT[@]}" apt-get update -qq
  "${AS_ROOT[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
