-- Reply script of the quelvanix server: turns the lines the server hands over
-- into the text sent to the client. A reply reads as a small table: a header line
-- of column names, one line per result line, columns separated by a tab, null
-- values shown as NULL, and the byte 0x01 at the very end.
--
-- Globals set by the server: column_name and column_type (by column position;
-- "y" text, "n" number), result_line (the current line), float_precision_string,
-- background_mode (false in foreground runs), no_log, driver_version, and for
-- exports export_to_file, header and file_separator.
-- In foreground runs (background_mode false) each reply is also printed on the
-- standard output, unless the statement runs without echo (no_log).

local format, floor, concat, tostring, type, ipairs = string.format, math.floor, table.concat, tostring, type, ipairs
local write = io.write

local NULL_FROM_SERVER = "#"
local NULL_SHOWN = "NULL"
local END_BYTE = "\1"
local TEXTS_KEPT = 10000
local SMALL_NUMBER = 1e5

-- lines put so far; a callback may reorder or filter this list before the reply is built
result_lines = {}
-- results kept by build_with, by WITH step name
with_results = {}

local function column_count()
  return type(column_name) == "table" and #column_name or 0
end

-- the text of one value: nil, NaN and the server's null text are the null
-- shown, whole numbers are printed without decimals
local function shown(v, null_shown, number_format)
  local t = type(v)
  if t == "number" then
    if v ~= v then return null_shown end
    if v % 1 == 0 and v > -1e15 and v < 1e15 then return format("%d", v) end
    return format(number_format, v)
  end
  if t == "string" then
    if v == NULL_FROM_SERVER and null_shown == NULL_SHOWN then return null_shown end
    return v
  end
  if v == nil then return null_shown end
  return tostring(v)
end

-- the header and every line put so far, each followed by a line feed, then
-- tail; the lines are consumed
local function render(is_export, tail)
  local sep = is_export and (file_separator or ",") or "\t"
  local null_shown = is_export and "" or NULL_SHOWN
  local number_format = float_precision_string or "%.3f"
  local n = column_count()
  local out, count = {}, 0
  if not is_export or header then
    local names = {}
    for i = 1, n do names[i] = tostring(column_name[i]) end
    count = count + 1
    out[count] = concat(names, sep)
  end
  -- the text of a value met before is the one it gave then: the values of a
  -- reply repeat (the same names, years, codes), and a lookup is cheaper than
  -- the type test and the format. Only texts and small numbers are
  -- remembered, at most TEXTS_KEPT of them: sums and counts seldom repeat, and
  -- each would cost an insert into a growing table
  local cells, texts, kept = {}, {}, 0
  -- up to the first missing line, as ipairs would, without its call per line
  local lines = result_lines
  for k = 1, #lines do
    local line = lines[k]
    if line == nil then break end
    for i = 1, n do
      local v = line[i]
      local s = texts[v]
      if s == nil then
        -- shown() inlined for the plain numbers and texts that make most cells
        local t = type(v)
        if t == "number" and v == v then
          if v % 1 == 0 and v > -1e15 and v < 1e15 then s = format("%d", v)
          else s = format(number_format, v) end
        elseif t == "string" and v ~= NULL_FROM_SERVER then
          s = v
        else
          s = shown(v, null_shown, number_format)
        end
        if kept < TEXTS_KEPT and (t == "string" or (t == "number" and v > -SMALL_NUMBER and v < SMALL_NUMBER)) then
          texts[v] = s
          kept = kept + 1
        end
      end
      cells[i] = s
    end
    count = count + 1
    out[count] = concat(cells, sep, 1, n)
  end
  result_lines = {}
  if count == 0 then return tail end
  out[count + 1] = tail
  return concat(out, "\n")
end

-- the server hands over a new result_line table for every line
function put_line()
  result_lines[#result_lines + 1] = result_line
end

function build_response_string()
  if export_to_file == true then return render(true, "") end
  local text = render(false, END_BYTE)
  if background_mode == false and no_log ~= true then write(text:sub(1, -2)) end
  return text
end

function init_cb_buffer()
  result_lines = {}
end

function close_cb_buffer()
end

function build_with(name)
  local lines = {}
  for i, line in ipairs(result_lines) do lines[i] = line end
  with_results[name] = { column_name = column_name, lines = lines }
  return render(false, END_BYTE)
end

local FUNCTIONS = { "put_line", "build_response_string", "init_cb_buffer", "close_cb_buffer",
                    "build_with", "show_functions", "fn_compute_exec" }

function show_functions()
  column_name = { "function_name" }
  column_type = { "y" }
  for _, name in ipairs(FUNCTIONS) do
    result_line = { name }
    put_line()
  end
end

-- dynamic-SQL rewrite: this script expands nothing and hands the text back as it came
function fn_compute_exec(text, marker)
  return text
end
