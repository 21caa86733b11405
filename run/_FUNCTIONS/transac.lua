-- Transaction script of the quelvanix server: serves the transaction port
-- (TCP_PORT_TRANSAC) and the "transac;" sections of SQL files. The server calls
-- fn_init() once when it loads this file and fn_parse(text) for every request,
-- the request's final ';' removed. fn_parse answers a number and a text: 0 sends
-- the text as it is; a negative number makes the server answer "error 900".
--
-- This script keeps a small key/value store:
--     put <key> <value>   stores the value (the rest of the request), answers "ok"
--     get <key>           answers the value
--     del <key>           removes the key, answers "ok"
--     count               answers the number of keys
-- Keys hold no blank. Every change is appended to the journal
-- TRANSAC_FILES_DIR/transac.journal and flushed before the answer; fn_init
-- replays the journal, so the store survives a restart. Texts holding a tab or
-- a line end are refused: the journal keeps one change per line.
-- Every reply ends with the byte 0x01.

local open, find, tostring = io.open, string.find, tostring

local END = "\1"
local store, count = {}, 0
local journal

local function set(key, value)
  if store[key] == nil and value ~= nil then count = count + 1 end
  if store[key] ~= nil and value == nil then count = count - 1 end
  store[key] = value
end

local function replay(path)
  local f = open(path, "r")
  if not f then return end
  for line in f:lines() do
    local op, key, value = line:match("^(%a)\t([^\t]*)\t?(.*)$")
    if op == "P" then set(key, value) elseif op == "D" then set(key, nil) end
  end
  f:close()
end

function fn_init()
  local path = TRANSAC_FILES_DIR .. "/transac.journal"
  replay(path)
  journal = assert(open(path, "a"))
end

local function record(line)
  assert(journal:write(line, "\n"))
  assert(journal:flush())
end

local function refuse(reason)
  return -1, reason
end

local function ok(text)
  return 0, text .. END
end

function fn_parse(text)
  if find(text, "[\t\r\n]") then return refuse("tab or line end in request") end
  local word, rest = text:match("^(%S+)%s*(.*)$")
  if word == "count" and rest == "" then return ok(tostring(count)) end
  local key, value = rest:match("^(%S+) (.*)$")
  if word == "put" and key then
    record("P\t" .. key .. "\t" .. value)
    set(key, value)
    return ok("ok")
  end
  key = rest:match("^(%S+)$")
  if word == "get" and key then
    if store[key] == nil then return refuse("unknown key " .. key) end
    return ok(store[key])
  end
  if word == "del" and key then
    if store[key] == nil then return refuse("unknown key " .. key) end
    record("D\t" .. key)
    set(key, nil)
    return ok("ok")
  end
  return refuse("unknown request")
end
