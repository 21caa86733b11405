#!/usr/bin/env python3
"""Star-schema benchmark: this server against DuckDB in the same run.

  ssb_bench.py load   --sf 1            generate the tables, load them into a
                                        fresh server through its CSV insert,
                                        and time DuckDB's read_csv of the same
                                        files
  ssb_bench.py load --batch-reader      the same through the batch CSV reader
  ssb_bench.py select --sf 1            the same load, then the 13 queries on
                                        both: median of 5 warm runs each, the
                                        ratio, and the answers compared
  ssb_bench.py select --star --compress the same with bit-packed images
                                        (MAX_PERF_USE_COMPRESSION:y, which the
                                        server applies to the images of a view
                                        over a big table and merge tables)

With --star the dimensions are merge tables (rows keyed by their first
column) and lineorder a big table, so that the view gets its where indexes
(dimension value -> fact lines); the server then reads a selective query's
lines through the index when they are fewer than the view's lines divided by
--index-limit (USE_INDEX_LIMIT, default 10 here: about a tenth of the
view). Without --star every query scans the view.

Why 10: a slice of an index read holds at least 65,536 positions, so that an
index of a few hundred thousand lines already runs on several threads, and its
lines are read in ascending order. At scale factor 2, in runs of each query
that took the limits 99 and 10 by turns on the same server, the index reads of
Q1.2, Q1.3 (1.3 and 2 % of the view), Q2.1, Q3.2 and Q4.3 (4 %) took half to
three quarters of the scan's time and a sixth to two thirds of its processor
time (all 13 queries: 90 against 106 ms, 345 against 449 ms of processor
time). A bigger index saves nothing on the whole: with the limit at 4, which
reads those of a seventh (Q1.1) and a fifth of the view (Q3.1, Q4.x), Q1.1 and
Q3.1 took more time and processor time than their scans and Q4.1 and Q4.2
less, the four together the same. (The limit was 99 while a slice of an index
read held at least a million positions, which left the Q1 index reads on one
to three threads.)

Everything happens under a scratch directory (--work, default /tmp/qv_ssb):
the generated CSV files, a copy of run/ for the server, and the npm package
@duckdb/node-api, installed there by this script (never a build or test
dependency of the server). The server binary and the generator come from the
release build directory (--build, default build-rel).
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
TABLES = ["dates", "customer", "supplier", "part", "lineorder"]  # dimensions first: join keys exist
LOGIN = "exec security_login('sample_rw','sample_rw_pw');"
NOT_AVAILABLE = 123
NO_CACHE = "--#QV no_cache\n"

DDL = [
    "create col_type datekey as text",
    "create col_type custkey as text",
    "create col_type suppkey as text",
    "create col_type partkey as text",
    "create table dates (d_datekey datekey, d_date text, d_dayofweek text, d_month text, d_year number, "
    "d_yearmonthnum number, d_yearmonth text, d_daynuminweek number, d_daynuminmonth number, "
    "d_daynuminyear number, d_monthnuminyear number, d_weeknuminyear number, d_sellingseason text, "
    "d_lastdayinweekfl number, d_lastdayinmonthfl number, d_holidayfl number, d_weekdayfl number)",
    "create table customer (c_custkey custkey, c_name text, c_address text, c_city text, c_nation text, "
    "c_region text, c_phone text, c_mktsegment text)",
    "create table supplier (s_suppkey suppkey, s_name text, s_address text, s_city text, s_nation text, "
    "s_region text, s_phone text)",
    "create table part (p_partkey partkey, p_name text, p_mfgr text, p_category text, p_brand1 text, "
    "p_color text, p_type text, p_size number, p_container text)",
    "create table lineorder (lo_orderkey text, lo_linenumber number, lo_custkey custkey, lo_partkey partkey, "
    "lo_suppkey suppkey, lo_orderdate datekey, lo_orderpriority text, lo_shippriority text, "
    "lo_quantity number, lo_extendedprice number, lo_ordtotalprice number, lo_discount number, "
    "lo_revenue number, lo_supplycost number, lo_tax number, lo_commitdate datekey, lo_shipmode text, "
    "lo_extdisc number, lo_profit number)",
    "create view v_ssb as select * from lineorder, dates, customer, supplier, part "
    "where lineorder.lo_orderdate = dates.d_datekey and lineorder.lo_custkey = customer.c_custkey "
    "and lineorder.lo_suppkey = supplier.s_suppkey and lineorder.lo_partkey = part.p_partkey",
]


def rng(col, lo, hi):
    """a range as two formula conditions (the dialect has no comparison operator)"""
    return f"tonumber ( {col} ) >= {lo} and tonumber ( {col} ) <= {hi}"


def brands(first, last):
    return ", ".join(f"'MFGR#{b}'" for b in range(first, last + 1))


# (name, this server's select, DuckDB's select); group columns first in both
QUERIES = [
    ("Q1.1",
     f"select sum(lo_extdisc) from v_ssb where d_year = '1993' and {rng('lo_discount', 1, 3)} "
     "and tonumber ( lo_quantity ) < 25",
     "select sum(lo_extendedprice * lo_discount) from lineorder, dates where lo_orderdate = d_datekey "
     "and d_year = 1993 and lo_discount between 1 and 3 and lo_quantity < 25"),
    ("Q1.2",
     f"select sum(lo_extdisc) from v_ssb where d_yearmonthnum = '199401' and {rng('lo_discount', 4, 6)} "
     f"and {rng('lo_quantity', 26, 35)}",
     "select sum(lo_extendedprice * lo_discount) from lineorder, dates where lo_orderdate = d_datekey "
     "and d_yearmonthnum = 199401 and lo_discount between 4 and 6 and lo_quantity between 26 and 35"),
    ("Q1.3",
     f"select sum(lo_extdisc) from v_ssb where d_weeknuminyear = '6' and d_year = '1994' "
     f"and {rng('lo_discount', 5, 7)} and {rng('lo_quantity', 26, 35)}",
     "select sum(lo_extendedprice * lo_discount) from lineorder, dates where lo_orderdate = d_datekey "
     "and d_weeknuminyear = 6 and d_year = 1994 and lo_discount between 5 and 7 "
     "and lo_quantity between 26 and 35"),
    ("Q2.1",
     "select d_year, p_brand1, sum(lo_revenue) from v_ssb where p_category = 'MFGR#12' "
     "and s_region = 'AMERICA' group by d_year, p_brand1",
     "select d_year, p_brand1, sum(lo_revenue) from lineorder, dates, part, supplier "
     "where lo_orderdate = d_datekey and lo_partkey = p_partkey and lo_suppkey = s_suppkey "
     "and p_category = 'MFGR#12' and s_region = 'AMERICA' group by d_year, p_brand1"),
    ("Q2.2",
     f"select d_year, p_brand1, sum(lo_revenue) from v_ssb where p_brand1 in ({brands(2221, 2228)}) "
     "and s_region = 'ASIA' group by d_year, p_brand1",
     "select d_year, p_brand1, sum(lo_revenue) from lineorder, dates, part, supplier "
     "where lo_orderdate = d_datekey and lo_partkey = p_partkey and lo_suppkey = s_suppkey "
     "and p_brand1 between 'MFGR#2221' and 'MFGR#2228' and s_region = 'ASIA' group by d_year, p_brand1"),
    ("Q2.3",
     "select d_year, p_brand1, sum(lo_revenue) from v_ssb where p_brand1 = 'MFGR#2239' "
     "and s_region = 'EUROPE' group by d_year, p_brand1",
     "select d_year, p_brand1, sum(lo_revenue) from lineorder, dates, part, supplier "
     "where lo_orderdate = d_datekey and lo_partkey = p_partkey and lo_suppkey = s_suppkey "
     "and p_brand1 = 'MFGR#2239' and s_region = 'EUROPE' group by d_year, p_brand1"),
    ("Q3.1",
     "select c_nation, s_nation, d_year, sum(lo_revenue) from v_ssb where c_region = 'ASIA' "
     f"and s_region = 'ASIA' and {rng('d_year', 1992, 1997)} group by c_nation, s_nation, d_year",
     "select c_nation, s_nation, d_year, sum(lo_revenue) from customer, lineorder, supplier, dates "
     "where lo_custkey = c_custkey and lo_suppkey = s_suppkey and lo_orderdate = d_datekey "
     "and c_region = 'ASIA' and s_region = 'ASIA' and d_year >= 1992 and d_year <= 1997 "
     "group by c_nation, s_nation, d_year"),
    ("Q3.2",
     "select c_city, s_city, d_year, sum(lo_revenue) from v_ssb where c_nation = 'UNITED STATES' "
     f"and s_nation = 'UNITED STATES' and {rng('d_year', 1992, 1997)} group by c_city, s_city, d_year",
     "select c_city, s_city, d_year, sum(lo_revenue) from customer, lineorder, supplier, dates "
     "where lo_custkey = c_custkey and lo_suppkey = s_suppkey and lo_orderdate = d_datekey "
     "and c_nation = 'UNITED STATES' and s_nation = 'UNITED STATES' and d_year >= 1992 "
     "and d_year <= 1997 group by c_city, s_city, d_year"),
    ("Q3.3",
     "select c_city, s_city, d_year, sum(lo_revenue) from v_ssb where c_city in ('UNITED KI1', 'UNITED KI5') "
     f"and s_city in ('UNITED KI1', 'UNITED KI5') and {rng('d_year', 1992, 1997)} "
     "group by c_city, s_city, d_year",
     "select c_city, s_city, d_year, sum(lo_revenue) from customer, lineorder, supplier, dates "
     "where lo_custkey = c_custkey and lo_suppkey = s_suppkey and lo_orderdate = d_datekey "
     "and (c_city = 'UNITED KI1' or c_city = 'UNITED KI5') and (s_city = 'UNITED KI1' or s_city = 'UNITED KI5') "
     "and d_year >= 1992 and d_year <= 1997 group by c_city, s_city, d_year"),
    ("Q3.4",
     "select c_city, s_city, d_year, sum(lo_revenue) from v_ssb where c_city in ('UNITED KI1', 'UNITED KI5') "
     "and s_city in ('UNITED KI1', 'UNITED KI5') and d_yearmonth = 'Dec1997' group by c_city, s_city, d_year",
     "select c_city, s_city, d_year, sum(lo_revenue) from customer, lineorder, supplier, dates "
     "where lo_custkey = c_custkey and lo_suppkey = s_suppkey and lo_orderdate = d_datekey "
     "and (c_city = 'UNITED KI1' or c_city = 'UNITED KI5') and (s_city = 'UNITED KI1' or s_city = 'UNITED KI5') "
     "and d_yearmonth = 'Dec1997' group by c_city, s_city, d_year"),
    ("Q4.1",
     "select d_year, c_nation, sum(lo_profit) from v_ssb where c_region = 'AMERICA' and s_region = 'AMERICA' "
     "and p_mfgr in ('MFGR#1', 'MFGR#2') group by d_year, c_nation",
     "select d_year, c_nation, sum(lo_revenue - lo_supplycost) from dates, customer, supplier, part, lineorder "
     "where lo_custkey = c_custkey and lo_suppkey = s_suppkey and lo_partkey = p_partkey "
     "and lo_orderdate = d_datekey and c_region = 'AMERICA' and s_region = 'AMERICA' "
     "and (p_mfgr = 'MFGR#1' or p_mfgr = 'MFGR#2') group by d_year, c_nation"),
    ("Q4.2",
     "select d_year, s_nation, p_category, sum(lo_profit) from v_ssb where c_region = 'AMERICA' "
     "and s_region = 'AMERICA' and d_year in ('1997', '1998') and p_mfgr in ('MFGR#1', 'MFGR#2') "
     "group by d_year, s_nation, p_category",
     "select d_year, s_nation, p_category, sum(lo_revenue - lo_supplycost) "
     "from dates, customer, supplier, part, lineorder where lo_custkey = c_custkey and lo_suppkey = s_suppkey "
     "and lo_partkey = p_partkey and lo_orderdate = d_datekey and c_region = 'AMERICA' "
     "and s_region = 'AMERICA' and (d_year = 1997 or d_year = 1998) and (p_mfgr = 'MFGR#1' or p_mfgr = 'MFGR#2') "
     "group by d_year, s_nation, p_category"),
    ("Q4.3",
     "select d_year, s_city, p_brand1, sum(lo_profit) from v_ssb where s_nation = 'UNITED STATES' "
     "and d_year in ('1997', '1998') and p_category = 'MFGR#14' and c_region = 'AMERICA' "
     "group by d_year, s_city, p_brand1",
     "select d_year, s_city, p_brand1, sum(lo_revenue - lo_supplycost) "
     "from dates, customer, supplier, part, lineorder where lo_custkey = c_custkey and lo_suppkey = s_suppkey "
     "and lo_partkey = p_partkey and lo_orderdate = d_datekey and s_nation = 'UNITED STATES' "
     "and (d_year = 1997 or d_year = 1998) and p_category = 'MFGR#14' and c_region = 'AMERICA' "
     "group by d_year, s_city, p_brand1"),
]

DUCK_SCRIPT = r"""
// reads JSON requests on standard input, one per line, answers one JSON line each
const { DuckDBInstance } = require('@duckdb/node-api');
const readline = require('readline');
function usage() {
  const u = process.cpuUsage();
  return { cpu: (u.user + u.system) / 1e6, peak_kb: process.resourceUsage().maxRSS };
}
(async () => {
  const db = await DuckDBInstance.create(':memory:');
  const con = await db.connect();
  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    const req = JSON.parse(line);
    const before = usage();
    const t0 = process.hrtime.bigint();
    let rows = null, error = null;
    try {
      const reader = await con.runAndReadAll(req.sql);
      rows = reader.getRows().map(r => r.map(v => (typeof v === 'bigint' ? Number(v) : v)));
    } catch (e) { error = String(e); }
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    const after = usage();
    process.stdout.write(JSON.stringify({ seconds, cpu: after.cpu - before.cpu, peak_kb: after.peak_kb,
                                          rows: req.rows ? rows : null, error }) + '\n');
  }
})();
"""


# ---------------------------------------------------------------- the server

class Server:
    def __init__(self, build, work, cpus, csv_dir, extra_conf=""):
        self.dir = os.path.join(work, "server")
        shutil.rmtree(self.dir, ignore_errors=True)
        self.run_dir = os.path.join(self.dir, "run")
        shutil.copytree(os.path.join(ROOT, "run"), self.run_dir)
        os.makedirs(os.path.join(self.dir, "STORAGE", "INT"), exist_ok=True)
        os.makedirs(os.path.join(self.dir, "STORAGE", "TMP"), exist_ok=True)
        with open(os.path.join(self.run_dir, "quelvanix.conf"), "a") as conf:
            conf.write(f"\nTCP_PORT:0\nCPU_COUNT:{cpus}\nCSV_FILES_DIR:{csv_dir}\nSLEEP_AFTER_SQL:n\n{extra_conf}")
        self.proc = subprocess.Popen([os.path.join(build, "quelvanix")], cwd=self.run_dir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        marker = os.path.join(self.run_dir, "qv_start.ok")
        for _ in range(3000):
            if os.path.exists(marker) or self.proc.poll() is not None:
                break
            time.sleep(0.02)
        text = open(marker).read() if os.path.exists(marker) else ""
        if not text.startswith("listening on port "):
            sys.exit("the server did not start; see " + self.run_dir)
        self.port = int(text.split()[3])
        self.sock = socket.create_connection(("127.0.0.1", self.port))
        if "RW" not in self.ask(LOGIN):
            sys.exit("login refused")

    def phases(self, sql):
        """the time line the server logs for one verbose run of sql"""
        log = os.path.join(self.run_dir, "quelvanix.log")
        start = os.path.getsize(log)
        self.ask("--#QV no_cache verbose\n" + sql)
        with open(log, errors="replace") as f:
            f.seek(start)
            lines = [l for l in f if "time (ms):" in l]
        return lines[-1].split("time (ms):")[1].strip() if lines else ""

    def ask(self, sql):
        self.sock.sendall((sql if sql.endswith(";") else sql + ";").encode())
        data = b""
        while not data.endswith(b"\x01"):
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                sys.exit("the server closed the connection")
            data += chunk
        return data[:-1].decode(errors="replace")

    def cpu_seconds(self):
        f = open(f"/proc/{self.proc.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")

    def status_kb(self, field):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1])
        return 0

    def peak_kb(self):
        return self.status_kb("VmHWM")

    def resident_kb(self):
        return self.status_kb("VmRSS")

    def stop(self):
        try:
            self.ask("shutdown")
        except SystemExit:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def error_code(reply):
    return int(reply.split()[1]) if reply.startswith("error ") else 0


# ---------------------------------------------------------------- DuckDB

class Duck:
    def __init__(self, work):
        pkg = os.path.join(work, "duckdb")
        if not os.path.isdir(os.path.join(pkg, "node_modules", "@duckdb", "node-api")):
            os.makedirs(pkg, exist_ok=True)
            subprocess.run(["npm", "install", "--silent", "--prefix", pkg, "@duckdb/node-api"], check=True)
        script = os.path.join(pkg, "duck_runner.js")
        open(script, "w").write(DUCK_SCRIPT)
        self.proc = subprocess.Popen(["node", script], cwd=pkg, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=dict(os.environ, NODE_PATH=os.path.join(pkg, "node_modules")))

    def run(self, sql, rows=False):
        self.proc.stdin.write(json.dumps({"sql": sql, "rows": rows}) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if answer["error"]:
            sys.exit("DuckDB: " + answer["error"] + "\n" + sql)
        return answer

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait()


# ---------------------------------------------------------------- modes

def generate(args, csv_dir):
    stamp = os.path.join(csv_dir, f".sf{args.sf}")
    if os.path.exists(stamp):
        return
    shutil.rmtree(csv_dir, ignore_errors=True)
    t0 = time.time()
    subprocess.run([os.path.join(args.build, "bench", "ssb_gen"), str(args.sf), csv_dir], check=True)
    open(stamp, "w").close()
    print(f"generated scale factor {args.sf} in {time.time() - t0:.1f} s")


def line_count(path):
    with open(path, "rb") as f:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 24), b"")) - 1


def star_ddl(sql):
    """merge dimensions and a big fact table: the view gets its where indexes"""
    for table in TABLES:
        kind = "big" if table == "lineorder" else "merge"
        sql = sql.replace(f"create table {table} (", f"create {kind} table {table} (")
    return sql


def duck_load(duck, csv_dir):
    """per table DuckDB's read_csv: its run record"""
    return {t: duck.run(f"create table {t} as select * from read_csv('{os.path.join(csv_dir, t, t + '.csv')}', "
                        "header = true)") for t in TABLES}


def qv_load(server, csv_dir, batch_reader):
    """per table the server's insert: seconds, cores used, peak and resident kB after it"""
    out = {}
    for table in TABLES:
        sql = f"insert into {table} select * from file('{table}.csv')"
        if batch_reader:  # a row bound above the line count: the batch reader serves the file
            sql += f" where rownum < {line_count(os.path.join(csv_dir, table, table + '.csv')) + 2}"
        cpu0, t0 = server.cpu_seconds(), time.time()
        reply = server.ask(sql)
        seconds = time.time() - t0
        if error_code(reply):
            sys.exit(f"insert into {table}: {reply}")
        out[table] = (seconds, (server.cpu_seconds() - cpu0) / seconds, server.peak_kb(), server.resident_kb())
    return out


def qv_refresh(server):
    """the refresh that builds the images: seconds, its answer, peak and resident kB after it"""
    t0 = time.time()
    reply = server.ask("refresh dirty views")
    return (time.time() - t0, reply.strip().splitlines()[-1] if reply else "", server.peak_kb(),
            server.resident_kb())


def print_load(csv_dir, qv, duck):
    print(f"{'table':<10} {'lines':>10} | {'qv s':>7} {'qv lines/s':>11} {'cores':>5} {'qv peak MB':>10} "
          f"{'qv rss MB':>9} | {'duck s':>7} {'duck lines/s':>12} {'cores':>5} {'duck peak MB':>12} | {'qv/duck':>7}")
    for table in TABLES:
        lines = line_count(os.path.join(csv_dir, table, table + ".csv"))
        qv_s, qv_cores, peak, rss = qv[table]
        d = duck[table]
        print(f"{table:<10} {lines:>10} | {qv_s:>7.2f} {lines / qv_s:>11,.0f} {qv_cores:>5.1f} "
              f"{peak / 1024:>10,.0f} {rss / 1024:>9,.0f} | {d['seconds']:>7.2f} {lines / d['seconds']:>12,.0f} "
              f"{d['cpu'] / d['seconds']:>5.1f} {d['peak_kb'] / 1024:>12,.0f} | {qv_s / d['seconds']:>7.2f}x")
    # the load's peak against what the loaded data keeps resident
    _, _, peak, rss = qv[TABLES[-1]]
    print(f"server peak / resident after the load: {peak / max(rss, 1):.2f}")
    if "refresh" in qv:
        seconds, answer, peak, rss = qv["refresh"]
        print(f"refresh dirty views: {seconds:.1f} s ({answer}); server peak {peak / 1024:,.0f} MB, "
              f"resident {rss / 1024:,.0f} MB")


def qv_rows(reply):
    """the lines of a reply as lists of fields (the first line names the columns)"""
    lines = [l for l in reply.strip().splitlines() if l]
    return [l.replace(";", "\t").split("\t") for l in lines[1:]]


def same_answers(qv, duck):
    def norm(rows):
        out = []
        for r in rows:
            out.append(tuple(str(v).strip() for v in r))
        return sorted(out)
    a, b = norm(qv), norm(duck)
    if len(a) != len(b):
        return False
    for ra, rb in zip(a, b):
        if len(ra) != len(rb):
            return False
        for x, y in zip(ra, rb):
            try:
                fx, fy = float(x), float(y)
                if abs(fx - fy) > 1e-4 * max(1.0, abs(fy)):
                    return False
            except ValueError:
                if x != y:
                    return False
    return True


def duck_queries(duck):
    """per query DuckDB's answer and the median of 5 warm runs (ms)"""
    out = {}
    for name, _, duck_sql in QUERIES:
        rows = duck.run(duck_sql, rows=True)["rows"]
        out[name] = (rows, statistics.median(duck.run(duck_sql)["seconds"] * 1000 for _ in range(5)))
    return out


def qv_queries(server):
    """per query the server's first reply, its error code, the median of 5 runs (ms) and its phases"""
    out = {}
    for name, qv_sql, _ in QUERIES:
        first = server.ask(qv_sql)
        code = error_code(first)
        if code:
            out[name] = (first, code, 0.0, "")
            continue
        times = []
        for _ in range(5):
            t0 = time.time()
            server.ask(NO_CACHE + qv_sql)  # timed without the reply cache, like DuckDB
            times.append((time.time() - t0) * 1000)
        out[name] = (first, 0, statistics.median(times), server.phases(qv_sql))
    return out


def print_select(qv, duck):
    print(f"{'query':<6} {'qv ms':>9} {'duck ms':>9} {'qv/duck':>8}  answers  where the server's time goes (ms)")
    total_qv = total_duck = 0.0
    available = 0
    for name, _, _ in QUERIES:
        first, code, qv_ms, phases = qv[name]
        duck_rows, duck_ms = duck[name]
        total_duck += duck_ms
        if code == NOT_AVAILABLE:
            print(f"{name:<6} {'n/a':>9} {duck_ms:>9.1f} {'':>8}  not available in this build (error 123)")
            continue
        if code:
            print(f"{name:<6} {'error':>9} {duck_ms:>9.1f} {'':>8}  error {code}")
            continue
        total_qv += qv_ms
        available += 1
        same = same_answers(qv_rows(first), duck_rows)
        print(f"{name:<6} {qv_ms:>9.1f} {duck_ms:>9.1f} {qv_ms / duck_ms:>7.2f}x  {'same' if same else 'DIFFER':<6}  "
              f"{phases}")
    if available == 0:
        print("selects are not available in this build: only DuckDB's times are shown")
    else:
        print(f"total of medians: qv {total_qv:.1f} ms, DuckDB {total_duck:.1f} ms")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["load", "select"])
    ap.add_argument("--sf", type=float, default=1)
    ap.add_argument("--work", default="/tmp/qv_ssb")
    ap.add_argument("--build", default=os.path.join(ROOT, "build-rel"))
    ap.add_argument("--cpus", type=int, default=os.cpu_count())
    ap.add_argument("--star", action="store_true",
                    help="merge dimensions and a big fact table, read through where indexes")
    ap.add_argument("--index-limit", type=int, default=10,
                    help="with --star, the server's USE_INDEX_LIMIT (1 to 99): an index is read when its "
                         "lines are at most the view's divided by it")
    ap.add_argument("--batch-reader", action="store_true",
                    help="load through the batch CSV reader (a row bound) instead of the whole-file one")
    ap.add_argument("--compress", action="store_true",
                    help="bit-packed images (MAX_PERF_USE_COMPRESSION:y) instead of one value per word; "
                         "with --star, whose view is the one the server packs")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    csv_dir = os.path.join(args.work, f"csv_sf{args.sf:g}")
    generate(args, csv_dir)
    # one engine after the other, so that each has the machine's memory to itself
    duck = Duck(args.work)
    try:
        duck_loaded = duck_load(duck, csv_dir)
        duck_answers = duck_queries(duck) if args.mode == "select" else None
    finally:
        duck.stop()
    extra = (f"USE_INDEX_LIMIT:{args.index_limit}\n" if args.star else "") + ("MAX_PERF_USE_COMPRESSION:y\n" if args.compress else "")
    server = Server(args.build, args.work, args.cpus, csv_dir, extra)
    try:
        for sql in DDL:
            if args.star:
                sql = star_ddl(sql)
            reply = server.ask(sql)
            if error_code(reply):
                sys.exit(f"{sql}\n -> {reply}")
        qv_loaded = qv_load(server, csv_dir, args.batch_reader)
        qv_answers = None
        if args.mode == "select":  # the load mode builds no images
            qv_loaded["refresh"] = qv_refresh(server)
            qv_answers = qv_queries(server)
    finally:
        server.stop()
    print_load(csv_dir, qv_loaded, duck_loaded)
    if args.mode == "select":
        print_select(qv_answers, duck_answers)


if __name__ == "__main__":
    main()
