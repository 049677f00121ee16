-- wrk script: POSTs to the URL given on the command line and counts every
-- answer that is not a 200 with exactly the body in $EXPECT_BODY. Prints
-- "requests=N seconds=S bad=B" so that run.sh reads wrk like its own client.
wrk.method = "POST"
wrk.body = os.getenv("REQUEST_BODY") or ""
wrk.headers["Content-Type"] = "application/json"

local expected = os.getenv("EXPECT_BODY") or "OK"
local threads = {}

function setup(thread)
   table.insert(threads, thread)
end

function init(args)
   bad = 0
end

function response(status, headers, body)
   if status ~= 200 or body ~= expected then
      bad = bad + 1
      if bad == 1 then
         io.stderr:write(string.format("wrong answer %d: %s\n", status, string.sub(body or "", 1, 300)))
      end
   end
end

function done(summary, latency, requests)
   local bad = 0
   for _, thread in ipairs(threads) do
      bad = bad + thread:get("bad")
   end
   local e = summary.errors
   bad = bad + e.connect + e.read + e.write + e.status + e.timeout
   io.write(string.format("requests=%d seconds=%.6f bad=%d\n", summary.requests, summary.duration / 1e6, bad))
end
