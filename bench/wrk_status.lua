-- wrk script for daemon_vs_peers.py: counts the replies by status code and prints one
-- machine-readable line at the end of the run.
--
--   wrk -t2 -c64 -d10s -s bench/wrk_status.lua http://127.0.0.1:9669/metrics -- gzip count
--
-- Arguments after "--": "gzip" sends Accept-Encoding: gzip, as a Prometheus server does;
-- "count" counts every reply's status (wrk then hands each reply to this script, which
-- costs the client some CPU per request). Without "count" only wrk's own count of
-- statuses above 399 is reported (as "other").
--
-- Output, one line: "wrk-result requests=N duration_us=N bytes=N connect=N read=N write=N
-- timeout=N status_errors=N p50_us=N p90_us=N p99_us=N max_us=N mean_us=N statuses=200:N,503:N"

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

local function count(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end

-- Called by wrk for each thread before it builds the request from wrk.headers.
function init(args)
  statuses = {}
  local counting = false
  for _, a in ipairs(args) do
    if a == "gzip" then wrk.headers["Accept-Encoding"] = "gzip" end
    if a == "count" then counting = true end
  end
  response = counting and count or nil
end

function done(summary, latency, requests)
  local total = {}
  for _, thread in ipairs(threads) do
    local counted = thread:get("statuses") or {}
    for status, n in pairs(counted) do
      total[status] = (total[status] or 0) + n
    end
  end
  local parts = {}
  for status, n in pairs(total) do
    table.insert(parts, string.format("%d:%d", status, n))
  end
  table.sort(parts)
  local e = summary.errors
  io.write(string.format(
    "wrk-result requests=%d duration_us=%d bytes=%d connect=%d read=%d write=%d timeout=%d status_errors=%d " ..
    "p50_us=%d p90_us=%d p99_us=%d max_us=%d mean_us=%d statuses=%s\n",
    summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write, e.timeout, e.status,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max, latency.mean,
    table.concat(parts, ",")))
end
