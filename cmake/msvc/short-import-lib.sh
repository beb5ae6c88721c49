#!/bin/sh
# Writes a short-form import library (NAME.lib) for one of Wine's PE import
# libraries (libNAME.a).
#
#   short-import-lib.sh LLVM_NM LLVM_DLLTOOL WINE_LIB_DIR NAME OUTPUT_DIR
#
# Wine ships its import libraries in the long form: each import is a small
# object file with its own .idata pieces. Such objects carry no SafeSEH
# marker, so a /safeseh link of an i386 image refuses them. The short form
# (one import header per symbol, as Microsoft's own import libraries have)
# is always accepted; this builds it from a .def file listing the same
# exports.
set -eu
nm="$1" dlltool="$2" libdir="$3" name="$4" out="$5"
archive="$libdir/lib$name.a"
[ -f "$archive" ] || { echo "no $archive" >&2; exit 1; }
dll="$name.dll"
mkdir -p "$out"

# Every import symbol __imp_X of the archive is one export. An export with a
# code thunk beside it (T X) is a function, any other is data. The leading
# underscore of i386 C names is dropped; stdcall names keep their @N, which
# dlltool -k strips from the imported name but keeps in the symbol. C++ and
# fastcall names are left out: nothing built here imports them.
"$nm" "$archive" 2>/dev/null | awk -v dll="$dll" '
  $2 == "I" && substr($3, 1, 6) == "__imp_" { imports[substr($3, 7)] = 1 }
  $2 == "T" { code[$3] = 1 }
  END {
    print "LIBRARY " dll
    print "EXPORTS"
    for (symbol in imports) {
      if (substr(symbol, 1, 1) != "_") continue
      export = substr(symbol, 2)
      if (export ~ /^[?@]/ || export == "") continue
      print "  " export ((symbol in code) ? "" : " DATA")
    }
  }' >"$out/$name.def"
"$dlltool" -m i386 -k -d "$out/$name.def" -l "$out/$name.lib"
