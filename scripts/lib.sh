# Shared by scripts/test and scripts/run: package installation, the build, and throwaway
# servers. Sourced, never run.

ZV_APT_PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git ca-certificates
  libpq-dev libboost1.81-dev libboost-context1.81-dev libboost-json1.81-dev libboost-url1.81-dev libyaml-cpp-dev libyaml-dev
  libargon2-dev libssl-dev openssl libldap-dev libcurl4-openssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang clang-tidy clang-format python3
  postgresql postgresql-15 pgbouncer slapd ldap-utils mariadb-server mariadb-client tzdata
  chromium
)

zv_install_deps() {
  if [ "$(id -u)" != 0 ] || [ "${ZV_SKIP_INSTALL:-}" = 1 ]; then
    return 0
  fi
  export DEBIAN_FRONTEND=noninteractive
  local missing=()
  local p
  for p in "${ZV_APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${ZV_APT_PACKAGES[@]}"
  fi
  # The console's build needs node and npm: the machine's own when it has them (Debian's
  # npm would replace a newer node that brings its own npm), else Debian's.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    apt-get update -q
    apt-get install -y -q --no-install-recommends nodejs npm
  fi
}

# zv_needs_configure DIR: true when DIR has no build files yet or its cache no longer fits
# this checkout (made for another source folder, or its CMake, compiler or ninja has gone).
# Ninja re-runs CMake by itself when a CMakeLists.txt changes.
zv_needs_configure() {
  local dir=$1 cache=$1/CMakeCache.txt key tool
  [ -f "$cache" ] && [ -f "$dir/build.ninja" ] || return 0
  [ "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")" = "$root" ] || return 0
  for key in CMAKE_COMMAND CMAKE_CXX_COMPILER CMAKE_MAKE_PROGRAM; do
    tool=$(sed -n "s/^$key:[A-Z]*=//p" "$cache")
    [ -n "$tool" ] && [ -x "$tool" ] || return 0
  done
  return 1
}

# zv_configure DIR [cmake args...]
zv_configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@"
}

# zv_build DIR [targets...]: all of DIR, or only the targets given and what they need.
zv_build() {
  local dir=$1
  shift
  if [ $# -gt 0 ]; then
    set -- --target "$@"
  fi
  cmake --build "$dir" -j "$jobs" "$@"
}

# zv_format_check: every tracked C++ file must be laid out as .clang-format says; the ones
# that are not are named with their first differences, and the run fails.
zv_format_check() {
  local files=()
  mapfile -t files < <(git -C "$root" ls-files -- '*.cc' '*.h')
  [ ${#files[@]} -eq 0 ] && return 0
  if ! (cd "$root" && clang-format --dry-run -Werror "${files[@]}" 2>&1 | head -n 60; exit "${PIPESTATUS[0]}"); then
    echo "clang-format: the files above differ from .clang-format (clang-format -i fixes them)" >&2
    return 1
  fi
}

# zv_tidy BUILD BASE: the checks of .clang-tidy over the C++ sources changed since the commit
# BASE (the whole tree when BASE is not a commit). The diagnostics of the configured checks
# fail the run, and so does a source that clang-tidy's compiler cannot parse (its checks
# would not have seen it); clang's warnings, and its refusal of g++'s own warning options,
# do not.
zv_tidy() {
  local build=$1 base=$2 files=() out db
  db=$(python3 "$root/scripts/source_db.py" "$build")
  if git -C "$root" rev-parse -q --verify "$base^{commit}" >/dev/null; then
    mapfile -t files < <(git -C "$root" diff --name-only --diff-filter=d "$base" -- \
      'cmd/*.cc' 'internal/*.cc' 'store/*.cc' 'web/*.cc' 'bench/*.cc')
    if [ ${#files[@]} -eq 0 ]; then
      return 0
    fi
    files=("${files[@]/#/^$root/}")
    files=("${files[@]/%/\$}")
  else
    files=("^$root/(cmd|internal|store|web|bench)/")
  fi
  out=$(run-clang-tidy -p "$db" -j "$jobs" -quiet -header-filter="^$root/(cmd|internal|store|web)/" \
    "${files[@]}" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' || true)
  if grep -E '(warning|error): .*\[[a-z]+-[a-z0-9.-]+(,-warnings-as-errors)?\]$' <<<"$out" |
    grep -v '\[clang-diagnostic-'; then
    echo "clang-tidy found the problems above" >&2
    return 1
  fi
  if grep -E 'error: .*\[clang-diagnostic-error\]$' <<<"$out"; then
    echo "clang-tidy could not parse the sources above, so its checks did not see them" >&2
    return 1
  fi
}

# zv_web_lint BUILD: ESLint and Prettier over the console's sources (`npm run lint` in web/),
# on the packages that BUILD's npm ci installed; skipped when BUILD has no console.
zv_web_lint() {
  local build=$1
  if [ ! -f "$build/web/dist.stamp" ]; then
    echo "web lint: skipped, $build is built without the console"
    return 0
  fi
  (cd "$root/web" && npm run --silent lint)
}

# zv_layer_check: every quoted include of ours is of a library that the DEPS of its file's CMake
# target reach (scripts/check_layers.py).
zv_layer_check() {
  python3 "$root/scripts/check_layers.py" "$root"
}

# zv_thread_safety BUILD: Clang's thread-safety analysis (-Wthread-safety -Werror, parse only)
# over every source of ours in BUILD's compile database, a batch's sources in one parse
# (scripts/thread_safety.py); a lock misuse fails the run.
zv_thread_safety() {
  python3 "$root/scripts/thread_safety.py" "$1" "$root" "$jobs"
}

zv_pg_bin() {
  local v
  for v in 15 16 17; do
    if [ -x "/usr/lib/postgresql/$v/bin/initdb" ]; then
      echo "/usr/lib/postgresql/$v/bin"
      return 0
    fi
  done
  echo "PostgreSQL server binaries not found" >&2
  return 1
}

# zv_as USER COMMAND...: runs the command as USER when we are root (the database servers
# refuse root), else as ourselves.
zv_as() {
  local user=$1
  shift
  if [ "$(id -u)" = 0 ]; then
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}

zv_as_pg() { zv_as postgres "$@"; }

# zv_free_port: a loopback port nobody listens on, below the kernel's range of ephemeral ports
# (which outgoing connections take at any moment).
zv_free_port() {
  local port low=32768
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  if ! [ "$low" -gt 21000 ] 2>/dev/null; then
    low=50000
  fi
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % (low - 20000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port" >&2
  return 1
}

# zv_start_postgres WORKDIR: a cluster in WORKDIR/pg on a private socket directory and port;
# sets ZV_TEST_DATABASE_URL. ZV_PG_OPTIONS adds server options (for a benchmark, e.g.
# "-c shared_buffers=4GB").
zv_start_postgres() {
  local work=$1 bin port
  bin=$(zv_pg_bin)
  port=$(zv_free_port)
  mkdir -p "$work/pg" "$work/pgsock"
  if [ "$(id -u)" = 0 ]; then
    chown postgres "$work" "$work/pg" "$work/pgsock"
  fi
  zv_as_pg "$bin/initdb" -D "$work/pg/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 \
    >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; return 1; }
  zv_as_pg "$bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w -t 60 \
    -o "-k $work/pgsock -p $port -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=500 ${ZV_PG_OPTIONS:-}" \
    start >/dev/null || { cat "$work/pg/server.log" >&2; return 1; }
  ZV_TEST_DATABASE_URL="postgresql://postgres@127.0.0.1:$port/postgres"
  echo "postgres: $ZV_TEST_DATABASE_URL"
}

# zv_start_pgbouncer WORKDIR: Debian's pgbouncer in WORKDIR/pgbouncer on a loopback port, in
# transaction mode in front of the server of zv_start_postgres (any database of it, a few server
# sessions each, so that its clients share them); sets ZV_TEST_PGBOUNCER_URL. The server sets
# the session settings that the clients would send as startup options (which pgbouncer
# refuses unless told to ignore them).
zv_start_pgbouncer() {
  local work=$1 dir pgport port bouncer i
  dir=$work/pgbouncer
  bouncer=$(command -v pgbouncer || echo /usr/sbin/pgbouncer)
  [ -x "$bouncer" ] || { echo "pgbouncer not found" >&2; return 1; }
  pgport=${ZV_TEST_DATABASE_URL##*:}
  pgport=${pgport%%/*}
  port=$(zv_free_port)
  mkdir -p "$dir"
  printf '"postgres" ""\n' >"$dir/users.txt"
  cat >"$dir/pgbouncer.ini" <<CONF
[databases]
* = host=127.0.0.1 port=$pgport

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = trust
auth_file = $dir/users.txt
pool_mode = transaction
default_pool_size = 4
max_client_conn = 2000
ignore_startup_parameters = options
server_reset_query =
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
CONF
  if [ "$(id -u)" = 0 ]; then
    chown -R postgres "$dir"
  fi
  zv_as_pg "$bouncer" -d "$dir/pgbouncer.ini" >"$dir/start.log" 2>&1 ||
    { cat "$dir/start.log" "$dir/pgbouncer.log" >&2; return 1; }
  for i in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      break
    fi
    [ "$i" = 100 ] && { echo "pgbouncer did not listen" >&2; cat "$dir/pgbouncer.log" >&2; return 1; }
    sleep 0.1
  done
  ZV_TEST_PGBOUNCER_URL="postgresql://postgres@127.0.0.1:$port/postgres"
  echo "pgbouncer: $ZV_TEST_PGBOUNCER_URL"
}

zv_stop_servers() {
  local work=$1 bin pid
  if [ -f "$work/pgbouncer/pgbouncer.pid" ]; then
    kill "$(cat "$work/pgbouncer/pgbouncer.pid")" 2>/dev/null || true
  fi
  if [ -d "$work/pg/data" ]; then
    bin=$(zv_pg_bin) && zv_as_pg "$bin/pg_ctl" -D "$work/pg/data" -m immediate stop >/dev/null 2>&1 || true
  fi
  if [ -f "$work/slapd.pid" ]; then
    kill "$(cat "$work/slapd.pid")" 2>/dev/null || true
  fi
  if [ -f "$work/mariadb/mariadbd.pid" ]; then
    pid=$(cat "$work/mariadb/mariadbd.pid")
    kill "$pid" 2>/dev/null || true
    # Its files go with the work folder: wait (boundedly) until it has let go of them.
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
}

# zv_start_mariadb WORKDIR: a throwaway MariaDB server in WORKDIR/mariadb on a private socket
# and a loopback port, with a user of its own that may do anything (its password made here).
# Its system time zone is Europe/Stockholm, a zone with daylight saving, as a YOURLS host's
# may be. Sets ZV_TEST_MARIADB_HOST, ZV_TEST_MARIADB_PORT, ZV_TEST_MARIADB_SOCKET,
# ZV_TEST_MARIADB_USER and ZV_TEST_MARIADB_PASSWORD. The pid goes to
# WORKDIR/mariadb/mariadbd.pid (zv_stop_servers stops it).
zv_start_mariadb() {
  local work=$1 dir port password mariadbd
  dir=$work/mariadb
  mariadbd=$(command -v mariadbd || echo /usr/sbin/mariadbd)
  [ -x "$mariadbd" ] || { echo "mariadbd not found" >&2; return 1; }
  mkdir -p "$dir/data" "$dir/run"
  if [ "$(id -u)" = 0 ]; then
    # The work folder belongs to postgres (mode 700 from mktemp): mysql must pass through it.
    chmod o+x "$work"
    chown mysql "$dir" "$dir/data" "$dir/run"
  fi
  zv_as mysql mariadb-install-db --no-defaults --datadir="$dir/data" --auth-root-authentication-method=normal \
    --skip-test-db --skip-name-resolve >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; return 1; }
  port=$(zv_free_port)
  TZ=Europe/Stockholm zv_as mysql "$mariadbd" --no-defaults --datadir="$dir/data" \
    --socket="$dir/run/mariadb.sock" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
    --pid-file="$dir/mariadbd.pid" --log-error="$dir/server.log" --innodb-buffer-pool-size=64M \
    --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_unicode_ci </dev/null >/dev/null 2>&1 &
  local i
  for i in $(seq 1 300); do
    if mariadb --no-defaults --protocol=socket --socket="$dir/run/mariadb.sock" -u root \
      -e 'SELECT 1' >/dev/null 2>&1; then
      break
    fi
    [ "$i" = 300 ] && { echo "mariadbd did not answer" >&2; cat "$dir/server.log" >&2; return 1; }
    sleep 0.1
  done
  password=$(openssl rand -hex 12)
  mariadb --no-defaults --protocol=socket --socket="$dir/run/mariadb.sock" -u root -e \
    "CREATE USER zv@'127.0.0.1' IDENTIFIED BY '$password'; CREATE USER zv@localhost IDENTIFIED BY '$password';
     GRANT ALL ON *.* TO zv@'127.0.0.1' WITH GRANT OPTION; GRANT ALL ON *.* TO zv@localhost WITH GRANT OPTION;" ||
    { cat "$dir/server.log" >&2; return 1; }
  ZV_TEST_MARIADB_HOST=127.0.0.1
  ZV_TEST_MARIADB_PORT=$port
  ZV_TEST_MARIADB_SOCKET=$dir/run/mariadb.sock
  ZV_TEST_MARIADB_USER=zv
  ZV_TEST_MARIADB_PASSWORD=$password
  echo "mariadb: 127.0.0.1:$port"
}

# zv_start_slapd WORKDIR: a throwaway OpenLDAP server in WORKDIR/slapd on loopback, with a
# plain and a TLS port, a CA and server certificate made here, and the memberOf overlay. The
# tree is empty but for its suffix entry; tests load their own entries. Sets ZV_TEST_LDAP_URL,
# ZV_TEST_LDAPS_URL, ZV_TEST_LDAP_CA, ZV_TEST_LDAP_BASE, ZV_TEST_LDAP_ADMIN_DN and
# ZV_TEST_LDAP_ADMIN_PASSWORD. The pid goes to WORKDIR/slapd.pid (zv_stop_servers stops it).
zv_start_slapd() {
  local work=$1 dir port tls_port slapd
  dir=$work/slapd
  slapd=$(command -v slapd || echo /usr/sbin/slapd)
  [ -x "$slapd" ] || { echo "slapd not found" >&2; return 1; }
  mkdir -p "$dir/data" "$dir/tls"
  port=$(zv_free_port)
  tls_port=$(zv_free_port)
  while [ "$tls_port" = "$port" ]; do tls_port=$(zv_free_port); done

  local t=$dir/tls
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=zelvani test CA" \
    -keyout "$t/ca.key" -out "$t/ca.pem" >"$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; return 1; }
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$t/server.key" -out "$t/server.csr" >>"$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; return 1; }
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$t/ext.cnf"
  openssl x509 -req -in "$t/server.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" -CAcreateserial \
    -days 2 -extfile "$t/ext.cnf" -out "$t/server.pem" >>"$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; return 1; }
  chmod 644 "$t/server.key"

  local base="dc=zelvani,dc=test" admin="cn=admin,dc=zelvani,dc=test" password
  password=$(openssl rand -hex 12)
  cat >"$dir/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
modulepath /usr/lib/ldap
moduleload back_mdb
moduleload memberof
pidfile $work/slapd.pid
argsfile $dir/slapd.args
TLSCACertificateFile $t/ca.pem
TLSCertificateFile $t/server.pem
TLSCertificateKeyFile $t/server.key
sizelimit unlimited
database mdb
maxsize 104857600
suffix "$base"
rootdn "$admin"
rootpw $password
directory $dir/data
overlay memberof
memberof-group-oc groupOfNames
memberof-member-ad member
memberof-memberof-ad memberOf
memberof-refint true
CONF
  "$slapd" -f "$dir/slapd.conf" -h "ldap://127.0.0.1:$port/ ldaps://127.0.0.1:$tls_port/" \
    >"$dir/slapd.log" 2>&1 || { cat "$dir/slapd.log" >&2; return 1; }
  local i
  for i in $(seq 1 100); do
    if ldapsearch -x -H "ldap://127.0.0.1:$port" -D "$admin" -w "$password" -b "" -s base \
      >/dev/null 2>&1; then
      break
    fi
    [ "$i" = 100 ] && { echo "slapd did not answer" >&2; cat "$dir/slapd.log" >&2; return 1; }
    sleep 0.1
  done
  printf 'dn: %s\nobjectClass: dcObject\nobjectClass: organization\ndc: zelvani\no: zelvani test\n' "$base" |
    ldapadd -x -H "ldap://127.0.0.1:$port" -D "$admin" -w "$password" >"$dir/ldapadd.log" 2>&1 ||
    { cat "$dir/ldapadd.log" >&2; return 1; }

  ZV_TEST_LDAP_URL="ldap://127.0.0.1:$port"
  ZV_TEST_LDAPS_URL="ldaps://127.0.0.1:$tls_port"
  ZV_TEST_LDAP_CA="$t/ca.pem"
  ZV_TEST_LDAP_BASE=$base
  ZV_TEST_LDAP_ADMIN_DN=$admin
  ZV_TEST_LDAP_ADMIN_PASSWORD=$password
  echo "slapd: $ZV_TEST_LDAP_URL $ZV_TEST_LDAPS_URL"
}
