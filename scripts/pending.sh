# pending_upgrades: reads what "apt-get -s upgrade" prints in the C locale
# and writes one line a package, security updates first:
#   security NAME OLD -> NEW [ORIGINS]   from an archive named *security*
#   upgrade NAME OLD -> NEW [ORIGINS]
#   new NAME NEW [ORIGINS]               installed to let an upgrade in
#   kept-back NAME                       needs a removal: upgrade leaves it
# An "Inst" line is "Inst NAME [OLD] (NEW ORIGIN, ORIGIN... [ARCH])", the
# old version missing for a new package.
pending_upgrades() {
  awk '
    /^Inst / {
      name = $2
      rest = substr($0, length(name) + 7)
      old = ""
      if (substr(rest, 1, 1) == "[") {
        i = index(rest, "]")
        old = substr(rest, 2, i - 2)
        rest = substr(rest, i + 2)
      }
      if (substr(rest, 1, 1) != "(") next
      inner = substr(rest, 2, index(rest, ")") - 2)
      new = inner
      sub(/ .*/, "", new)
      origins = substr(inner, length(new) + 2)
      k = index(origins, " [")
      if (k > 0) origins = substr(origins, 1, k - 1)
      if (old == "") {
        news[++n_new] = "new " name " " new " [" origins "]"
      } else if (tolower(origins) ~ /security/) {
        security[++n_sec] = "security " name " " old " -> " new " [" origins "]"
      } else {
        upgrades[++n_up] = "upgrade " name " " old " -> " new " [" origins "]"
      }
      kept = 0
      next
    }
    /^The following packages have been kept back:/ { kept = 1; next }
    kept && /^ / {
      for (i = 1; i <= NF; i++) held[++n_held] = "kept-back " $i
      next
    }
    { kept = 0 }
    END {
      for (i = 1; i <= n_sec; i++) print security[i]
      for (i = 1; i <= n_up; i++) print upgrades[i]
      for (i = 1; i <= n_new; i++) print news[i]
      for (i = 1; i <= n_held; i++) print held[i]
    }'
}
