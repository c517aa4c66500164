# previous_version NAME ARCH CURRENT: reads dpkg's log, oldest line first,
# and says which version CURRENT replaced the last time it was unpacked:
#   before VERSION DATE TIME   it replaced VERSION then
#   new DATE TIME              it was installed afresh then
#   (nothing)                  the log does not say
# dpkg writes "DATE TIME upgrade NAME:ARCH OLD NEW" for any change of
# version, a downgrade too, and "install NAME:ARCH <none> NEW" for a first
# installation; a reinstallation (OLD = NEW) changes nothing. Lines
# without ":ARCH" come from dpkg before multiarch.
previous_version() {
  awk -v name="$1" -v arch="$2" -v current="$3" '
    NF == 6 && ($3 == "install" || $3 == "upgrade") && $6 == current && $5 != $6 {
      pkg = $4
      a = ""
      k = index(pkg, ":")
      if (k > 0) {
        a = substr(pkg, k + 1)
        pkg = substr(pkg, 1, k - 1)
      }
      if (pkg != name || (a != "" && arch != "" && a != arch)) next
      found = ($5 == "<none>") ? ("new " $1 " " $2) : ("before " $5 " " $1 " " $2)
    }
    END { if (found != "") print found }'
}

# dpkg_logs: dpkg's logs, oldest first, the rotated ones included.
dpkg_logs() {
  dl_n=99
  while [ "$dl_n" -ge 2 ]; do
    if [ -f "/var/log/dpkg.log.$dl_n.gz" ]; then zcat -- "/var/log/dpkg.log.$dl_n.gz"; fi
    dl_n=$((dl_n - 1))
  done
  for dl_file in /var/log/dpkg.log.1 /var/log/dpkg.log; do
    if [ -f "$dl_file" ]; then cat -- "$dl_file"; fi
  done
}
