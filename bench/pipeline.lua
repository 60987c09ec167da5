-- wrk script: every write carries DEPTH GET /hello requests back to back
-- (16 unless PIPELINE_DEPTH says otherwise); wrk counts each reply.
local depth = tonumber(os.getenv("PIPELINE_DEPTH") or "16")

init = function(args)
  local r = {}
  for i = 1, depth do
    r[i] = wrk.format("GET", "/hello")
  end
  req = table.concat(r)
end

request = function()
  return req
end
