-- Data-model script of the quelvanix server. For each exec statement that is not
-- a login the server loads this script into a fresh state, feeds it the catalog
-- (data_model_add, and with sample values value_samples_add and irel_samples_add),
-- runs the client's code, and replies with build_response_string().
--
-- The client's code chooses what the reply shows:
--     exec show();                          every entry of the data model
--     exec show('all_tables', 'orders');    the entries under that path
--     exec values();                        sample values of the first lines
-- A reply is a header line, one line per entry (columns separated by a tab) and
-- the byte 0x01.

local type, tostring, ipairs, pairs, select = type, tostring, ipairs, pairs, select
local concat, sort, format = table.concat, table.sort, string.format
local write = io.write

-- the catalog as the server describes it: data_model.all_views[view].line_count ...
data_model = {}
-- { value, ival, table, line, column } per fed value
value_samples = {}
-- { view, irel, table_pos, line } per fed relation line
irel_samples = {}

local request = { kind = "show", path = {} }

function data_model_add(value, ...)
  local node = data_model
  local n = select("#", ...)
  local parts = {}
  for i = 1, n do
    local part = select(i, ...)
    if part == nil then break end
    parts[#parts + 1] = tostring(part)
  end
  for i = 1, #parts - 1 do
    local child = node[parts[i]]
    if type(child) ~= "table" then
      child = {}
      node[parts[i]] = child
    end
    node = child
  end
  if #parts > 0 then node[parts[#parts]] = value end
end

function value_samples_add(value, ival, table_name, line, column)
  value_samples[#value_samples + 1] = { value, ival, table_name, line, column }
end

function irel_samples_add(view, irel, table_pos, line)
  irel_samples[#irel_samples + 1] = { view, irel, table_pos, line }
end

function show(...)
  local path = {}
  for i = 1, select("#", ...) do path[i] = tostring((select(i, ...))) end
  request = { kind = "show", path = path }
end

function values()
  request = { kind = "values" }
end

local function sorted_keys(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  return keys
end

local function flatten(node, prefix, out)
  if type(node) ~= "table" then
    out[#out + 1] = prefix .. "\t" .. tostring(node)
    return
  end
  for _, k in ipairs(sorted_keys(node)) do
    flatten(node[k], prefix == "" and tostring(k) or (prefix .. "/" .. tostring(k)), out)
  end
end

local function show_lines()
  local node, prefix = data_model, ""
  for _, part in ipairs(request.path) do
    if type(node) ~= "table" then node = nil break end
    node = node[part]
    prefix = prefix == "" and part or (prefix .. "/" .. part)
  end
  local out = { "path\tvalue" }
  if node ~= nil then flatten(node, prefix, out) end
  return out
end

local function value_lines()
  local out = { "table\tline\tcolumn\tival\tvalue" }
  for _, s in ipairs(value_samples) do
    out[#out + 1] = format("%s\t%s\t%s\t%s\t%s", tostring(s[3]), tostring(s[4]), tostring(s[5]),
                           tostring(s[2]), tostring(s[1]))
  end
  return out
end

function build_response_string()
  local out = request.kind == "values" and value_lines() or show_lines()
  local text = concat(out, "\n") .. "\n"
  if background_mode == false then write(text) end
  return text .. "\1"
end
