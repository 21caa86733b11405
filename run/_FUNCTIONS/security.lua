-- Login check of the quelvanix server. A client logs in with
--     exec security_login('user', 'password');
-- or, to tell the server its driver version,
--     exec security_login('user', 'password', 2);
-- The users live outside this script, in USERS_FILE, one per line:
--     user:rights:salt:hash
-- rights is "rw" (read and write) or "r" (read only); hash is the hexadecimal
-- SHA-256 of salt followed by the password, for instance made with
--     printf '%s' "$salt$password" | sha256sum
-- Lines beginning with '#' are comments. The file is read at every login, so
-- users can be added or removed without a restart.
-- The reply carries the verdict the server reads: "RW", "R" or "KO", each
-- followed by the byte 0x01. An accepted login also leaves its user name in the
-- global login_user, which the server keeps as the session's identity: the row
-- permissions of an end user of that name apply to every select of the session.

local USERS_FILE = "./_FUNCTIONS/users.txt"

-- library functions are kept here at load so that nothing a client runs later
-- can change what this script calls
local open, type, tostring, tonumber = io.open, type, tostring, tonumber
local find, sub, byte, char, format, rep, lower = string.find, string.sub, string.byte, string.char, string.format, string.rep, string.lower
local floor, concat = math.floor, table.concat
local write = io.write

-- 32-bit bit operations over nibble tables (Lua 5.1 has no bit operators)
local XOR4, AND4 = {}, {}
for a = 0, 15 do
  for b = 0, 15 do
    local x, y, rx, ra, bit = a, b, 0, 0, 1
    for _ = 1, 4 do
      local xa, yb = x % 2, y % 2
      if xa ~= yb then rx = rx + bit end
      if xa == 1 and yb == 1 then ra = ra + bit end
      x, y, bit = floor(x / 2), floor(y / 2), bit * 2
    end
    XOR4[a * 16 + b], AND4[a * 16 + b] = rx, ra
  end
end

local function bitop(t, a, b)
  local r, m = 0, 1
  for _ = 1, 8 do
    local na, nb = a % 16, b % 16
    r = r + t[na * 16 + nb] * m
    a, b, m = (a - na) / 16, (b - nb) / 16, m * 16
  end
  return r
end
local function bxor(a, b) return bitop(XOR4, a, b) end
local function band(a, b) return bitop(AND4, a, b) end
local function bnot(a) return 4294967295 - a end
local function rrot(x, n)
  local p = 2 ^ n
  local lo = x % p
  return (x - lo) / p + lo * 2 ^ (32 - n)
end
local function rshift(x, n) return floor(x / 2 ^ n) end

local K = {
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
}

local function sha256_hex(msg)
  local len = #msg
  local bits = len * 8
  local tail = {}
  for i = 7, 0, -1 do tail[#tail + 1] = char(floor(bits / 2 ^ (8 * i)) % 256) end
  msg = msg .. "\128" .. rep("\0", (55 - len) % 64) .. concat(tail)
  local H = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 }
  local W = {}
  for chunk = 1, #msg, 64 do
    for i = 0, 15 do
      local b1, b2, b3, b4 = byte(msg, chunk + 4 * i, chunk + 4 * i + 3)
      W[i] = ((b1 * 256 + b2) * 256 + b3) * 256 + b4
    end
    for i = 16, 63 do
      local w15, w2 = W[i - 15], W[i - 2]
      local s0 = bxor(bxor(rrot(w15, 7), rrot(w15, 18)), rshift(w15, 3))
      local s1 = bxor(bxor(rrot(w2, 17), rrot(w2, 19)), rshift(w2, 10))
      W[i] = (W[i - 16] + s0 + W[i - 7] + s1) % 4294967296
    end
    local a, b, c, d, e, f, g, h = H[1], H[2], H[3], H[4], H[5], H[6], H[7], H[8]
    for i = 0, 63 do
      local S1 = bxor(bxor(rrot(e, 6), rrot(e, 11)), rrot(e, 25))
      local ch = bxor(band(e, f), band(bnot(e), g))
      local t1 = (h + S1 + ch + K[i + 1] + W[i]) % 4294967296
      local S0 = bxor(bxor(rrot(a, 2), rrot(a, 13)), rrot(a, 22))
      local maj = bxor(bxor(band(a, b), band(a, c)), band(b, c))
      local t2 = (S0 + maj) % 4294967296
      h, g, f, e, d, c, b, a = g, f, e, (d + t1) % 4294967296, c, b, a, (t1 + t2) % 4294967296
    end
    H[1], H[2], H[3], H[4] = (H[1] + a) % 4294967296, (H[2] + b) % 4294967296, (H[3] + c) % 4294967296, (H[4] + d) % 4294967296
    H[5], H[6], H[7], H[8] = (H[5] + e) % 4294967296, (H[6] + f) % 4294967296, (H[7] + g) % 4294967296, (H[8] + h) % 4294967296
  end
  local out = {}
  for i = 1, 8 do out[i] = format("%08x", H[i]) end
  return concat(out)
end

-- splits "user:rights:salt:hash"; nil for comments and malformed lines
local function parse_user_line(line)
  if sub(line, 1, 1) == "#" then return nil end
  local fields, start = {}, 1
  while true do
    local colon = find(line, ":", start, true)
    if not colon then
      fields[#fields + 1] = sub(line, start)
      break
    end
    fields[#fields + 1] = sub(line, start, colon - 1)
    start = colon + 1
  end
  if #fields ~= 4 then return nil end
  local hash = lower((find(fields[4], "%s") and sub(fields[4], 1, find(fields[4], "%s") - 1)) or fields[4])
  return fields[1], fields[2], fields[3], hash
end

local function find_user(user)
  local f = open(USERS_FILE, "r")
  if not f then return nil end
  for line in f:lines() do
    local name, rights, salt, hash = parse_user_line(line)
    if name == user then
      f:close()
      return rights, salt, hash
    end
  end
  f:close()
  return nil
end

-- compares every byte, so the time taken does not tell where two hashes differ
local function same_text(a, b)
  if #a ~= #b then return false end
  local diff = 0
  for i = 1, #a do
    if byte(a, i) ~= byte(b, i) then diff = diff + 1 end
  end
  return diff == 0
end

local verdict = "KO"

function security_login(user, password, version)
  verdict = "KO"
  login_user = nil
  if type(user) ~= "string" or type(password) ~= "string" then return end
  local rights, salt, hash = find_user(user)
  -- an unknown user costs the same hash as a known one
  local computed = sha256_hex((salt or "") .. password)
  if not rights or not same_text(computed, hash) then return end
  if rights == "rw" then
    verdict = "RW"
  elseif rights == "r" then
    verdict = "R"
  end
  if verdict ~= "KO" then login_user = user end
  if version ~= nil then driver_version = tonumber(version) or 0 end
end

function build_response_string()
  local v = verdict
  verdict = "KO"
  local text
  if v == "RW" then
    text = "login\nlogged in, read and write\n"
  elseif v == "R" then
    text = "login\nlogged in, read only\n"
  else
    text = "login\nlogin failed\n"
  end
  if background_mode == false then write(text) end
  return text .. v .. "\1"
end
