-- wrk request: as bench/key-op.lua (the JSON-RPC call in $BENCH_BODY, the
-- bearer token in $BENCH_TOKEN), and counts the calls sent. wrk counts only
-- the answers; a call still unanswered when the run ends shows nowhere else.
-- done() prints "bench-sent <calls>".
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init()
  sent = 0
  call = wrk.format("POST", nil, {
    ["Content-Type"] = "application/json",
    ["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN"),
  }, os.getenv("BENCH_BODY"))
end

function request()
  sent = sent + 1
  return call
end

function done()
  local total = 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("sent")
  end
  -- wrk calls request() once more, before the run, to check the request it
  -- returns; that call sends nothing.
  io.write(string.format("bench-sent %d\n", total - 1))
end
