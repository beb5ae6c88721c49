# The project's own files, for the scripts of this folder that build from a
# copy of the tree (the Debian packages, the reproducibility check), which
# source this file:
#
#   tavmtl_copy_source SOURCE_DIR TARGET
#
# copies the files git tracks, and new ones it does not ignore, from
# SOURCE_DIR into TARGET (made if missing); when SOURCE_DIR is not the top
# of a git work tree (a copy, perhaps inside another tree's build folder),
# everything but its build folder.
tavmtl_copy_source() {
  local source="$1" target="$2" top
  mkdir -p "$target"
  top="$(git -C "$source" rev-parse --show-toplevel 2>/dev/null || true)"
  if [ -n "$top" ] && [ "$(cd "$top" && pwd -P)" = "$(cd "$source" && pwd -P)" ]; then
    git -C "$source" ls-files -z --cached --others --exclude-standard |
      tar -C "$source" --null --ignore-failed-read -T - -cf - | tar -C "$target" -xf -
  else
    tar -C "$source" --exclude=./build -cf - . | tar -C "$target" -xf -
  fi
}
