#!/usr/bin/env bash
# scripts/setup-libcurl against apt layouts of the test's own, never the machine's: the step reads
# them through CORV_APT_ETC, and stand-ins for apt-get and dpkg-query (stand-ins/) come first on
# PATH and note what they are asked. Each row of a table names a layout (overlays of layouts/,
# joined by +; - for none), what dpkg reports, how apt-get update ends, and what must follow: the
# exit status, apt-get's calls, the entry of ours that apt-get update reads (entries/), and pieces
# of the message (joined by " ... "). Our entry stays only when the update succeeds; every other
# file stays as it was; and a run that succeeded is run again, which must change nothing and call
# no apt-get.
#
# Usage: tests/setup/test_setup_libcurl.sh OUTPUT_DIR (CTest passes a folder in the build tree).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
step=$here/../../scripts/setup-libcurl
out=${1:?usage: $0 OUTPUT_DIR}
rm -rf "$out" && mkdir -p "$out"

# Debian entries of every shape: the entry written beside the release's own, and read by the update.
# case                          | layout                           | libcurl            | curl | update | exit | apt            | entry                | message
shapes='
stock                           | stock                            | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | stock.sources        | -
one-line with options           | oneline-options                  | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | oneline-options.list | -
one-line in a .list file        | oneline-in-list                  | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | oneline-in-list.list | -
tab after Suites:               | suites-tab                       | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | stock.sources        | -
inline Signed-By key            | inline-key                       | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | inline-key.sources   | -
disabled entry first            | stock+disabled-first             | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | stock.sources        | -
deb-src entry first             | stock+deb-src-first              | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | stock.sources        | -
other archive for the release   | stock+vendor-first               | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | stock.sources        | -
lower-case names, Suites folded | unusual-fields                   | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | stock.sources        | -
sources.list before the parts   | stock+oneline-options            | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | oneline-options.list | -
no Debian entry                 | security-only                    | 7.88.1-10+deb12u14 | -    | ok     | 1    | -              | -                    | to add bookworm-backports beside
no source files at all          | -                                | 7.88.1-10+deb12u14 | -    | ok     | 1    | -              | -                    | to add bookworm-backports beside
'

# The backports suite configured already: used as it is, and nothing written beside it.
# case                          | layout                           | libcurl            | curl | update | exit | apt            | entry                | message
configured='
in the Debian entry itself      | backports-same-entry             | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | -                    | -
in a .list file                 | stock+backports-list             | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | -                    | -
in a .sources file, and ours    | stock+backports-sources+leftover | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | -                    | -
disabled there                  | stock+backports-disabled         | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | stock.sources        | -
deb-src only                    | stock+backports-deb-src          | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | stock.sources        | -
commented out                   | stock+backports-commented        | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | stock.sources        | -
in a file apt does not read     | stock+backports-saved            | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | stock.sources        | -
'

# apt-get update with the suite: the entry of ours stays only when the update succeeds.
# case                          | layout                           | libcurl            | curl | update | exit | apt            | entry                | message
update='
fails: entry removed            | stock                            | 7.88.1-10+deb12u14 | -    | fails  | 1    | update         | stock.sources        | bookworm-backports from http://mirror.example/debian ... removed again ... run scripts/setup again
fails: the user entry stays     | backports-same-entry             | 7.88.1-10+deb12u14 | -    | fails  | 1    | update         | -                    | bookworm-backports is configured in ... run scripts/setup again
leftover written again          | stock+leftover                   | 7.88.1-10+deb12u14 | -    | ok     | 0    | update install | stock.sources        | -
leftover, still fails: removed  | stock+leftover                   | 7.88.1-10+deb12u14 | -    | fails  | 1    | update         | stock.sources        | bookworm-backports from http://mirror.example/debian ... removed again ... run scripts/setup again
'

# The installed libcurl decides whether apt is asked at all.
# case                          | layout | libcurl                  | curl | update | exit | apt            | entry         | message
versions='
7.88 from bookworm              | stock  | 7.88.1-10+deb12u14       | -    | ok     | 0    | update install | stock.sources | -
7.88 and the curl tool          | stock  | 7.88.1-10+deb12u14       | curl | ok     | 0    | update install | stock.sources | -
not installed                   | stock  | -                        | -    | ok     | 0    | update install | stock.sources | -
8.14.1 exactly                  | stock  | 8.14.1                   | -    | ok     | 0    | -              | -             | -
8.14.1 from trixie-backports    | stock  | 8.14.1-2+deb13u2~bpo13+1 | curl | ok     | 0    | -              | -             | -
'

failures=0
row=0

# Runs the step in case folder $1; what it prints and its status land in $1/$2.out, .err, .status.
# Its input is an entry that the step must never read (it names the suite's mirror elsewhere).
run_step() {
  local status=0
  PATH="$here/stand-ins:$PATH" CORV_APT_ETC="$1/apt" CORV_OS_RELEASE="$here/os-release" \
    STANDIN_STATE="$1/state" timeout 60 "$step" >"$1/$2.out" 2>"$1/$2.err" <"$here/not-an-input" ||
    status=$?
  echo "$status" >"$1/$2.status"
  if [ "$status" -eq 124 ]; then
    echo "the $2 run did not finish within 60 s" >>"$1/problems"
  fi
}

# The entries of ours in apt folder $1, by file name.
ours() { (cd "$1/sources.list.d" 2>/dev/null && ls -1 corvinostria-backports.* 2>/dev/null) || true; }

check() {
  local table=$1 name=$2 layout=$3 libcurl=$4 curl=$5 update=$6 exit=$7 apt=$8 entry=$9
  local message=${10}
  row=$((row + 1))
  local dir=$out/$table/$row
  # apt's own package makes sources.list.d/ on every Debian machine
  mkdir -p "$dir/apt/sources.list.d" "$dir/state/installed"
  local part
  [ "$layout" = - ] || for part in ${layout//+/ }; do
    cp -R "$here/layouts/$part/." "$dir/apt/"
  done
  cp -R "$dir/apt" "$dir/before"
  [ "$libcurl" = - ] || echo "$libcurl" >"$dir/state/installed/libcurl4-openssl-dev"
  [ "$curl" = - ] || echo "$libcurl" >"$dir/state/installed/curl"
  [ "$update" = ok ] || echo bookworm-backports >"$dir/state/update-fails-on"
  : >"$dir/problems"

  run_step "$dir" first

  local status
  status=$(cat "$dir/first.status")
  [ "$status" = "$exit" ] || echo "exit status $status, expected $exit" >>"$dir/problems"
  local piece
  while [ "$message" != - ] && IFS= read -r piece; do
    grep -qF -- "$piece" "$dir/first.err" || echo "no \"$piece\" in what it printed" >>"$dir/problems"
  done <<<"${message// ... /$'\n'}"

  local expected_calls=""
  case "$apt" in
    -) ;;
    update) expected_calls="update" ;;
    "update install")
      local packages="libcurl4/bookworm-backports libcurl4-openssl-dev/bookworm-backports"
      [ "$curl" = - ] || packages+=" curl/bookworm-backports"
      expected_calls=$'update\n'"install $packages"
      ;;
  esac
  local calls
  calls=$(cat "$dir/state/apt.log" 2>/dev/null || true)
  if [ "$calls" != "$expected_calls" ]; then
    printf 'apt-get was called as\n%s\nexpected\n%s\n' "${calls:-(never)}" "${expected_calls:-(never)}" \
      >>"$dir/problems"
  fi

  local written=-
  [ "$entry" = - ] || written=corvinostria-backports.${entry##*.}
  if [ -d "$dir/state/seen" ]; then
    local seen
    seen=$(ls -1 "$dir/state/seen")
    if [ "${seen:--}" != "$written" ]; then
      echo "apt-get update read our entries: ${seen:-none}; expected: $written" >>"$dir/problems"
    elif [ "$written" != - ] && ! diff -u "$here/entries/$entry" "$dir/state/seen/$written" >>"$dir/problems"; then
      echo "the entry apt-get update read differs from entries/$entry (above)" >>"$dir/problems"
    fi
  fi

  if [ "$apt" = - ]; then
    diff -r "$dir/before" "$dir/apt" >>"$dir/problems" || echo "the apt folder changed (above)" >>"$dir/problems"
  else
    diff -r -x 'corvinostria-backports.*' "$dir/before" "$dir/apt" >>"$dir/problems" ||
      echo "files other than ours changed (above)" >>"$dir/problems"
    local kept=-
    [ "$update" != ok ] || kept=$written
    local left
    left=$(ours "$dir/apt")
    if [ "${left:--}" != "$kept" ]; then
      echo "entries of ours after the run: ${left:-none}; expected: $kept" >>"$dir/problems"
    elif [ "$kept" != - ] && ! cmp -s "$here/entries/$entry" "$dir/apt/sources.list.d/$kept"; then
      echo "the entry kept differs from entries/$entry" >>"$dir/problems"
    fi
  fi

  if [ "$status" = 0 ]; then
    cp -R "$dir/apt" "$dir/after-first"
    run_step "$dir" second
    [ "$(cat "$dir/second.status")" = 0 ] || echo "the second run ended with $(cat "$dir/second.status")" >>"$dir/problems"
    local again
    again=$(cat "$dir/state/apt.log" 2>/dev/null || true)
    [ "$again" = "$calls" ] || printf 'the second run called apt-get:\n%s\n' "${again#"$calls"}" >>"$dir/problems"
    diff -r "$dir/after-first" "$dir/apt" >>"$dir/problems" ||
      echo "the second run changed the apt folder (above)" >>"$dir/problems"
  fi

  report "$table" "$name" "$dir"
}

run_table() {
  local table=$1 line
  local -a f
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    IFS='|' read -r -a f <<<"$line"
    local i
    for i in "${!f[@]}"; do
      f[i]=$(echo "${f[i]}" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
    done
    check "$table" "${f[@]}"
  done <<<"$2"
}

# scripts/setup as a whole, from a copy of the scripts (no start screen to install), with a
# leftover entry of ours that breaks apt-get update and every package missing: the entry must be
# mended before setup's own update.
check_setup_order() {
  local dir=$out/setup-order
  mkdir -p "$dir/tree/scripts" "$dir/apt/sources.list.d" "$dir/state/installed"
  cp "$here/../../scripts/setup" "$here/../../scripts/setup-libcurl" "$dir/tree/scripts/"
  cp -R "$here/layouts/stock/." "$here/layouts/leftover/." "$dir/apt/"
  echo gone.mirror.example >"$dir/state/update-fails-on"
  : >"$dir/problems"
  local status=0
  PATH="$here/stand-ins:$PATH" CORV_APT_ETC="$dir/apt" CORV_OS_RELEASE="$here/os-release" \
    STANDIN_STATE="$dir/state" timeout 60 "$dir/tree/scripts/setup" >"$dir/first.out" \
    2>"$dir/first.err" <"$here/not-an-input" || status=$?
  [ "$status" = 0 ] || echo "scripts/setup ended with $status" >>"$dir/problems"
  local first
  first=$(head -n 2 "$dir/state/apt.log" 2>/dev/null || true)
  if [ "$first" != $'update\ninstall libcurl4/bookworm-backports libcurl4-openssl-dev/bookworm-backports' ]; then
    printf 'apt-get was first called as\n%s\n' "${first:-(never)}" >>"$dir/problems"
  fi
  cmp -s "$here/entries/stock.sources" "$dir/apt/sources.list.d/corvinostria-backports.sources" ||
    echo "the leftover entry was not written again as entries/stock.sources" >>"$dir/problems"
  report setup "the leftover entry is mended before setup's own update" "$dir"
}

report() {
  if [ -s "$3/problems" ]; then
    failures=$((failures + 1))
    echo "FAIL $1: $2 ($3)"
    sed 's/^/    /' "$3/problems"
    echo "    what it printed:"
    cat "$3"/*.out "$3"/*.err | sed 's/^/    | /'
  else
    echo "ok   $1: $2"
  fi
}

run_table shapes "$shapes"
run_table configured "$configured"
run_table update "$update"
run_table versions "$versions"
check_setup_order

if [ "$failures" -gt 0 ]; then
  echo "$failures case(s) failed; each case's files are under $out"
  exit 1
fi
