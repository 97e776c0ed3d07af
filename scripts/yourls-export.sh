#!/usr/bin/env bash
# Writes the links and click logs of a YOURLS database (MySQL or MariaDB) as the JSON export
# that `manager -import-yourls` reads. See usage below, or run it with --help.
set -euo pipefail

prog=yourls-export

usage() {
  cat <<'EOF'
Usage: scripts/yourls-export.sh [options] [DATABASE] [-- client options...] > export.json
       scripts/yourls-export.sh [options] -o export.json [DATABASE]

Reads the YOURLS tables PREFIXurl, PREFIXlog and (when present) PREFIXoptions of DATABASE
through the MariaDB/MySQL command-line client (mariadb, else mysql) and writes the export:
{"site", "exported_at", "links": [{"keyword", "url", "title", "created", "clicks",
"log": [{"time", "referrer", "user_agent", "ip", "country"}]}]}. It streams: memory stays
small whatever the tables hold. The whole export is read in one transaction, so a site that
keeps running gives a consistent export (with InnoDB tables).

Connection (as the client takes it; its option files and MYSQL_HOST, MYSQL_TCP_PORT,
MYSQL_UNIX_PORT and MYSQL_PWD apply too):
  -h, --host HOST         the database server's host
  -P, --port PORT         its TCP port
  -S, --socket PATH       its Unix socket
  -u, --user USER         the user to sign in as
  --password-file FILE    the password: the first line of FILE (else MYSQL_PWD, or none)
  -D, --database NAME     the YOURLS database (also the first argument)
  --defaults-file FILE, --defaults-extra-file FILE
                          option files for the client
  -- ARGS...              further options for the client, as they are (e.g. --ssl-ca=FILE)

Export:
  --prefix PREFIX         the tables' prefix (default yourls_): letters, digits, _ and $
  --tz ZONE               the time zone in which YOURLS wrote its times: an IANA name
                          (Europe/Stockholm), UTC, or an offset (+02:00). Default: the
                          database's zone when it names one; when it is the server's system
                          zone, this machine's zone (TZ, else /etc/localtime) if it is the
                          same zone, else the export stops and asks for --tz. With
                          YOURLS_HOURS_OFFSET set on a server in UTC, give that offset
                          (--tz +02:00 for 2).
  -o, --output FILE       write to FILE: it appears, complete, only when the export succeeds
  --help                  this text

Each time is written with its offset (2024-03-31T03:00:00+02:00), so the import files each
click on the right UTC day across daylight-saving changes. A time in the hour that a change
back repeats is taken as the first of the two; a time that the change forward skipped takes
the offset before the change; a zero or invalid date is written as null (no time).

Errors print one line on standard error and exit 1 (2 for a usage error). The database and
its tables are checked before anything is written. With -o nothing is left behind; with
standard output redirected to a file, the file is cut back to what it held before; into a
pipe, what was written is an incomplete JSON value, which the import refuses whole.
EOF
}

die() {
  printf '%s: %s\n' "$prog" "$*" >&2
  exit 1
}

usage_error() {
  printf '%s: %s (--help shows the usage)\n' "$prog" "$*" >&2
  exit 2
}

host='' port='' socket='' user='' password_file='' database='' prefix=yourls_ tz='' output=''
defaults=()
extra=()
while [ $# -gt 0 ]; do
  arg=$1
  case $arg in
    --) shift; extra=("$@"); break ;;
    --help) usage; exit 0 ;;
    --*=*) name=${arg%%=*}; set -- "$name" "${arg#*=}" "${@:2}"; continue ;;
  esac
  case $arg in
    -h | --host | -P | --port | -S | --socket | -u | --user | --password-file | -D | --database | \
      --prefix | --tz | -o | --output | --defaults-file | --defaults-extra-file)
      [ $# -ge 2 ] || usage_error "$arg needs a value"
      value=$2
      shift 2 ;;
    -*) usage_error "unknown option $arg" ;;
    *)
      [ -z "$database" ] || usage_error "one database only (got $database and $arg)"
      database=$arg
      shift
      continue ;;
  esac
  case $arg in
    -h | --host) host=$value ;;
    -P | --port) port=$value ;;
    -S | --socket) socket=$value ;;
    -u | --user) user=$value ;;
    --password-file) password_file=$value ;;
    -D | --database) database=$value ;;
    --prefix) prefix=$value ;;
    --tz) tz=$value ;;
    -o | --output) output=$value ;;
    --defaults-file | --defaults-extra-file) defaults+=("$arg=$value") ;;
  esac
done

# The prefix goes into table names of the statements: only the characters YOURLS allows.
[[ $prefix =~ ^[A-Za-z0-9_$]*$ ]] || usage_error "the prefix may hold only letters, digits, _ and \$"
[ -z "$port" ] || [[ $port =~ ^[0-9]+$ ]] || usage_error "the port must be a number"

client=$(command -v mariadb || command -v mysql || true)
[ -n "$client" ] || die "neither mariadb nor mysql (the MariaDB/MySQL client) is installed"
command -v python3 >/dev/null || die "python3 is needed (apt-get install python3)"

if [ -n "$password_file" ]; then
  [ -r "$password_file" ] || die "cannot read the password file $password_file"
  # The password reaches the client through its environment, never its command line.
  MYSQL_PWD=''
  IFS= read -r MYSQL_PWD <"$password_file" || true  # a last line without a line feed too
  MYSQL_PWD=${MYSQL_PWD%$'\r'}
  export MYSQL_PWD
fi

# Defaults files come first on the client's command line, as it requires.
args=("${defaults[@]}" --batch --skip-column-names --quick --default-character-set=utf8mb4 --connect-timeout=30)
[ -z "$host" ] || args+=("--host=$host")
[ -z "$port" ] || args+=("--port=$port")
[ -z "$socket" ] || args+=("--socket=$socket")
[ -z "$user" ] || args+=("--user=$user")
[ -z "$database" ] || args+=("--database=$database")
args+=("${extra[@]}")

work=$(mktemp -d "${TMPDIR:-/tmp}/yourls-export.XXXXXX")
tmp_out=''
out_size=''
finished=0
cleanup() {
  if [ "$finished" != 1 ]; then
    [ -z "$tmp_out" ] || rm -f "$tmp_out"
    # Standard output redirected to a file: what this run wrote there is taken back, and the
    # file's position (shared with the shell that opened it) goes back with it.
    if [ -n "$out_size" ]; then
      python3 -c 'import os, sys; n = int(sys.argv[1]); os.ftruncate(1, n); os.lseek(1, n, os.SEEK_SET)' \
        "$out_size" 2>/dev/null || true
    fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The client's error line, without its "ERROR 1045 (28000) at line 1: " head (the client
# may frame it with lines of dashes).
client_error() {
  local line
  line=$(grep -m1 '^ERROR' "$1" || grep -m1 -v -E '^[[:space:]-]*$' "$1" || true)
  line=$(sed -E 's/^ERROR [0-9]+ \([0-9A-Z]+\)( at line [0-9]+)?: //' <<<"$line")
  printf '%s' "${line:-the client failed without saying why}"
}

url_table=${prefix}url
log_table=${prefix}log
options_table=${prefix}options

# What the export needs, checked before anything is written: the connection, the database,
# the tables and their columns, the database's time zone.
check_sql="SELECT 'D', IFNULL(DATABASE(), ''), HEX(IFNULL(DATABASE(), '')), @@session.time_zone, @@system_time_zone;
SELECT 'C', table_name, column_name, IFNULL(character_set_name, ''), IFNULL(collation_name, '')
  FROM information_schema.columns
  WHERE table_schema = DATABASE() AND table_name IN ('$url_table', '$log_table', '$options_table');"
if ! "$client" "${args[@]}" -e "$check_sql" >"$work/check" 2>"$work/check.err"; then
  die "cannot read the database: $(client_error "$work/check.err")"
fi

db='' db_hex='' db_zone='' db_system_zone=''
declare -A columns=()
declare -A tables=()
log_charset='' log_collation=''
# Tabs become a separator that is no white space, so that empty fields keep their place.
while IFS=$'\037' read -r kind a b c d; do
  case $kind in
    D) db=$a db_hex=$b db_zone=$c db_system_zone=$d ;;
    C)
      tables[$a]=1
      columns[$a.$b]=1
      if [ "$a" = "$log_table" ] && [ "$b" = shorturl ]; then
        log_charset=$c log_collation=$d
      fi ;;
  esac
done < <(tr '\t' '\037' <"$work/check")

[ -n "$db" ] || die "no database given (-D NAME, or the first argument)"
if [ -z "${tables[$url_table]:-}" ] && [ -z "${tables[$log_table]:-}" ]; then
  die "database $db has no table $url_table or $log_table: is the prefix $prefix right? (--prefix sets it)"
fi
for t in "$url_table" "$log_table"; do
  [ -n "${tables[$t]:-}" ] || die "database $db has no table $t"
done
need() {
  local t=$1 c
  shift
  for c in "$@"; do
    [ -n "${columns[$t.$c]:-}" ] || die "table $t of database $db has no column $c"
  done
}
need "$url_table" keyword url title timestamp clicks
need "$log_table" click_time shorturl referrer user_agent ip_address country_code
has_options=0
if [ -n "${tables[$options_table]:-}" ]; then
  need "$options_table" option_name option_value
  has_options=1
fi
# Names from the server's own catalogue, but they go into a statement: checked all the same.
if ! [[ $log_charset =~ ^[A-Za-z0-9_]+$ && $log_collation =~ ^[A-Za-z0-9_]+$ ]]; then
  die "column shorturl of table $log_table is not a text column"
fi

q() { printf '%s%s%s' '`' "$1" '`'; }
text() { printf 'HEX(CONVERT(%s USING utf8mb4))' "$1"; }

# One transaction, so that the links, their logs and the site agree. The log is read through
# the links in their order (each link's rows by the index on shorturl), so that the two lists
# come in one order and merge without sorting or holding either. A log row belongs to the
# link whose keyword it names byte for byte; the collation's match only finds it fast.
keyword_in_log="CONVERT(u.keyword USING $log_charset)"
main_sql="SET SESSION net_write_timeout = 86400;
SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ;
START TRANSACTION WITH CONSISTENT SNAPSHOT;"
if [ "$has_options" = 1 ]; then
  main_sql+="
SELECT 'S', $(text option_value) FROM $(q "$options_table") WHERE option_name = 'site' LIMIT 1;"
fi
main_sql+="
SELECT 'U', $(text keyword), $(text url), $(text title), \`timestamp\`, clicks
  FROM $(q "$url_table") ORDER BY keyword;
SELECT 'L', $(text u.keyword), l.click_time, $(text l.referrer), $(text l.user_agent),
    $(text l.ip_address), $(text l.country_code)
  FROM $(q "$url_table") u STRAIGHT_JOIN $(q "$log_table") l
    ON l.shorturl = $keyword_in_log COLLATE $log_collation
    AND CAST(l.shorturl AS BINARY) = CAST($keyword_in_log AS BINARY)
  ORDER BY u.keyword;
COMMIT;
SELECT 'E';"

# The encoder: reads the client's rows (texts in hexadecimal, so that any byte passes), keeps
# the links in a temporary file until their logs come, and writes the JSON one link and one
# click at a time. Invalid UTF-8 becomes U+FFFD. Its errors are one line on standard error
# and exit 1; a stream that ends early exits 3 (the client says why).
read -r -d '' encoder <<'PY' || true
import datetime, json.encoder, os, re, sys, tempfile, time, zoneinfo

prog, tz_spec, db_hex, db_zone, db_system_zone = sys.argv[1:6]
enc = json.encoder.encode_basestring


def fail(msg, code=1):
    sys.stderr.write("%s: %s\n" % (prog, msg))
    sys.exit(code)


OFFSET = re.compile(r"^([+-])(\d{2}):?(\d{2})$")


def named_zone(spec):
    """A zone from its spec (UTC, +02:00, an IANA name), or None when it names none."""
    if spec.upper() in ("UTC", "GMT", "Z", "ETC/UTC", "UCT"):
        return datetime.timezone.utc
    m = OFFSET.match(spec)
    if m:
        minutes = int(m.group(2)) * 60 + int(m.group(3))
        if minutes >= 24 * 60:
            return None
        sign = -1 if m.group(1) == "-" else 1
        return datetime.timezone(datetime.timedelta(minutes=sign * minutes))
    try:
        return zoneinfo.ZoneInfo(spec)
    except (ValueError, zoneinfo.ZoneInfoNotFoundError, OSError):
        return None


def local_zone():
    spec = os.environ.get("TZ")
    try:
        if spec is None:
            with open("/etc/localtime", "rb") as f:
                return zoneinfo.ZoneInfo.from_file(f)
        spec = spec.lstrip(":")
        if spec.startswith("/"):
            with open(spec, "rb") as f:
                return zoneinfo.ZoneInfo.from_file(f)
    except OSError:
        return None
    return named_zone(spec or "UTC")


def pick_zone():
    if tz_spec:
        z = named_zone(tz_spec)
        if z is None:
            fail("unknown time zone %s (--tz takes an IANA name such as Europe/Stockholm, UTC, or an offset such as +02:00)" % tz_spec, 2)
        return z
    if db_zone != "SYSTEM":
        z = named_zone(db_zone)
        if z is None:
            fail("the database's time zone %s is not one this machine knows: give --tz" % db_zone)
        return z
    if db_system_zone.upper() in ("UTC", "GMT", "Z", "UCT"):
        return datetime.timezone.utc
    z = local_zone()
    if z is not None and db_system_zone in time.tzname:
        return z
    fail("the database keeps its times in its server's system zone (%s), which is not this machine's: give --tz (for example --tz Europe/Stockholm)" % db_system_zone)


zone = pick_zone()
if len(sys.argv) > 6 and sys.argv[6] == "--zone-only":
    sys.exit(0)
inp = open(sys.stdin.fileno(), "r", encoding="latin-1", newline="\n", buffering=1 << 20)
out = open(sys.stdout.fileno(), "w", encoding="utf-8", newline="\n", buffering=1 << 20)


def text(h):
    if h == "NULL" or not h:
        return ""
    return bytes.fromhex(h).decode("utf-8", "replace")


TIME = re.compile(r"^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(\.\d+)?$")
offsets = {}  # "YYYY-MM-DD HH" -> its offset text, for hours in which the offset holds


def offset_text(dt):
    o = dt.replace(tzinfo=zone).utcoffset()
    minutes = int(o.total_seconds()) // 60
    sign = "-" if minutes < 0 else "+"
    minutes = abs(minutes)
    return "%s%02d:%02d" % (sign, minutes // 60, minutes % 60)


def when(t):
    """A DATETIME or TIMESTAMP text as RFC 3339 with the zone's offset, or null."""
    hour = t[:13]
    off = offsets.get(hour)
    if off is None:
        m = TIME.match(t)
        if not m:
            return "null"
        try:
            y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
            dt = datetime.datetime(y, mo, d, h, mi, s)
        except ValueError:  # a zero or invalid date
            return "null"
        off = offset_text(dt)
        start, end = dt.replace(minute=0, second=0), dt.replace(minute=59, second=59)
        if offset_text(start) == offset_text(end):
            offsets[hour] = off
    return '"%sT%s%s"' % (t[:10], t[11:], off)


def export():
    site = None
    links = tempfile.TemporaryFile("w+", encoding="utf-8", newline="\n")
    line = ""
    for line in inp:
        kind = line[0]
        if kind == "S":
            site = text(line.rstrip("\n").split("\t")[1])
        elif kind == "U":
            _, kw, url, title, created, clicks = line.rstrip("\n").split("\t")
            links.write('%s\t{"keyword":%s,"url":%s,"title":%s,"created":%s,"clicks":%s,"log":[\n' % (
                kw, enc(text(kw)), enc(text(url)), enc(text(title)),
                "null" if created == "NULL" else when(created), "0" if clicks == "NULL" else clicks))
        else:
            break
    else:
        line = ""
    links.seek(0)

    w = out.write
    w('{"site":%s,"exported_at":"%s","links":[' % (
        enc(text(db_hex) if site is None else site),
        datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")))
    state = {"sep": "\n", "open": None}

    def next_link():
        """Closes the open link and opens the next; False when none is left."""
        if state["open"] is not None:
            w("]}")
        head = links.readline()
        if not head:
            state["open"] = None
            return False
        kw, rest = head.rstrip("\n").split("\t", 1)
        w(state["sep"])
        w(rest)
        state["sep"] = ",\n"
        state["open"] = kw
        return True

    sep = "\n"
    while line:
        kind = line[0]
        if kind == "E":
            break
        if kind != "L":
            fail("unexpected row from the client: %r" % line[:40])
        _, kw, at, ref, ua, ip, country = line.rstrip("\n").split("\t")
        if kw != state["open"]:
            while kw != state["open"]:
                if not next_link():
                    fail("the log did not come in the order of the links")
            sep = "\n"
        w('%s{"time":%s,"referrer":%s,"user_agent":%s,"ip":%s,"country":%s}' % (
            sep, "null" if at == "NULL" else when(at),
            enc(text(ref)), enc(text(ua)), enc(text(ip)), enc(text(country))))
        sep = ",\n"
        line = inp.readline()
    else:
        sys.exit(3)  # the client's stream stopped short; its own error says why
    while next_link():
        pass
    w("\n]}\n")
    out.flush()


try:
    export()
except OSError as e:
    sys.stderr.write("%s: cannot write the export: %s\n" % (prog, e.strerror or e))
    os._exit(1)
except KeyboardInterrupt:
    os._exit(130)
PY

# The zone is settled before the export's statement is sent.
encode=(python3 -c "$encoder" "$prog" "$tz" "$db_hex" "$db_zone" "$db_system_zone")
"${encode[@]}" --zone-only || exit

if [ -n "$output" ]; then
  dir=$(dirname -- "$output")
  [ -d "$dir" ] || die "cannot write $output: no folder $dir"
  tmp_out=$(mktemp "$dir/.$(basename -- "$output").XXXXXX" 2>/dev/null) || die "cannot write in $dir"
  chmod "$(printf '%o' $((0666 & ~$(umask))))" "$tmp_out"
  exec 4>"$tmp_out"
else
  exec 4>&1
  if [ -f /dev/stdout ]; then
    out_size=$(stat -L -c %s - <&4)
  fi
fi

set +e
"$client" "${args[@]}" -e "$main_sql" 2>"$work/main.err" |
  "${encode[@]}" 2>"$work/encoder.err" >&4
status=("${PIPESTATUS[@]}")
set -e
exec 4>&-
if [ "${status[1]}" != 0 ] && [ "${status[1]}" != 3 ] && [ -s "$work/encoder.err" ]; then
  head -n 1 "$work/encoder.err" >&2
  exit "${status[1]}"
fi
if [ "${status[0]}" != 0 ]; then
  die "cannot read the database: $(client_error "$work/main.err")"
fi
if [ "${status[1]}" != 0 ]; then
  die "the export stopped early (encoder exit ${status[1]}): $(head -n 1 "$work/encoder.err")"
fi
if [ -n "$output" ]; then
  sync "$tmp_out" 2>/dev/null || true
  mv -f "$tmp_out" "$output" || die "cannot write $output"
fi
finished=1
