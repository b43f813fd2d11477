// The registry's script: every change to the shared zones and locks is
// decided here, inside Redis, one at a time, so two servers that take
// conflicting posts at the same moment get the same single answer.
//
// Keys (KEYS[1..10]): zones, locks, zgone, lgone, rev, settings, the Pub/Sub
// channel of changes, meta, addrs and lockidx.
//   zones  hash  name -> rev \0 live \0 ip \0 port \0 qels \0 ver \0 password \0 desc
//   locks  hash  name -> rev \0 password
//   lockidx  hash  the locks by what a name must hold to match them:
//          "p" .. a lock's name but its last byte -> those last bytes,
//          "n" -> the lengths locks have and how many: LEN COUNT LEN COUNT ...
//          "#" -> how many locks it indexes (the locks hash's length)
//   zgone, lgone  hash  name -> rev \0 until   (a removal's marker; an
//                 expiry's adds \0 live, the expiry time of what it removed)
//   rev    the registry's change counter: every change takes the next number
//   meta   hash  epoch -> the history's name (a new one whenever the registry
//                 is rebuilt from the servers' tables); pruned -> the last
//                 prune's time; conn:ID -> SEQ \0 time, the connection of
//                 server ID that may change the registry (SEQ \0 time \0 x:
//                 none may, until that server's next sync)
//   addrs  hash  ip -> how many zones are listed under it (the cap's count)
// Nothing expires on a timer: the counter, the settings and the locks stay
// until a change removes them. No text of the tables holds a zero byte, so
// \0 separates fields.
//
// ARGV[1] is the operation, ARGV[2] the server's id and ARGV[3] its
// connection's number (SEQ): a command of any other connection than the
// one the server's latest sync named is answered {stale, rev} and changes
// nothing. Each answers {verdict, rev now, ...}:
//   post NAME PW REC IP EXEMPT PRIVATE CAP
//        -> {posted|updated|conflict|full|cap|denied|private, rev, REC or ""}
//   zdel NAME BASE WHATEVER     -> {deleted|newer|absent, rev, REC or ""}
//   lock NAME PW MAXLOCKS       -> {locked|full, rev, REC or ""}
//   ldel NAME                   -> {unlocked|absent, rev}
//   beat CHANNEL                -> {ok, rev, EPOCH}, and "." published on CHANNEL
//   many COUNT OP WORDS... COUNT OP WORDS...
//        -> {answer, answer, ...}: several post, zdel, lock and ldel at once,
//        COUNT the number of words after it (OP and its words). Each is
//        decided in turn as if sent alone and answered in its place; a
//        stale connection changes none of them ({stale, rev}); a malformed
//        batch changes nothing and is an error. The server sends the
//        changes of one loop turn so, one call and one feed message for all.
//   sync FLOOR EPOCH SETTINGS PRIVATE CAP MAXLOCKS NZ NL ND, then ND removals
//        (kind z|l, name, base, whatever), NL locks (name, base, unsent, pw)
//        and NZ zones (name, base, unsent, REC, exempt)
//        -> {ok, rev, {zones name, rec ...}, {locks name, rec ...},
//            {overruled kind, name, reason ...}, MODE, EPOCH} or {settings, THEIRS}
//        MODE: step (the server's numbers are this history's), rebuilt
//        (the registry was empty or had gone back below the server's
//        floor: it was emptied and filled from this server's tables) or
//        union (the registry was rebuilt since the server's last sync: what
//        it holds is added unless removed since)
// REC without its rev is: live \0 ip \0 port \0 qels \0 ver \0 password \0 desc.
// Published changes: z\0NAME\0REC-with-rev, d\0NAME\0REV (d\0NAME\0REV\0e: an expiry),
// l\0NAME\0REV\0PW, u\0NAME\0REV, r\0EPOCH\0REV\0ID (server ID's sync rebuilt the
// registry or added to a rebuilt one). A batch's changes go as one message,
// m\0ID (the server that sent the batch) then, for each change's message in
// order, \0 LEN \0 MESSAGE (LEN its length in bytes, in decimal); a batch
// that changed one thing publishes that change's message alone, and one
// that changed nothing publishes none.
#include "cluster/script.h"

const char reg_script[] = R"LUA(
local Z, L, ZG, LG, REV, SET, CH, META, ADDR = KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5], KEYS[6], KEYS[7], KEYS[8], KEYS[9]
local LI = KEYS[10]
local maxzones = 257
local marker_life = 600
local conn_life = 86400
local prune_every = 10

local function split(s)
  local t, i = {}, 1
  while true do
    local j = string.find(s, "\0", i, true)
    if not j then t[#t + 1] = string.sub(s, i); return t end
    t[#t + 1] = string.sub(s, i, j - 1)
    i = j + 1
  end
end

-- The n-th field of s (nil when it has fewer), without splitting the rest.
local function field(s, n)
  local i = 1
  for _ = 2, n do
    local j = string.find(s, "\0", i, true)
    if not j then return nil end
    i = j + 1
  end
  local j = string.find(s, "\0", i, true)
  return string.sub(s, i, j and j - 1 or -1)
end
local function rev_of(s) return tonumber(field(s, 1)) end
local function rest_of(s) return string.sub(s, string.find(s, "\0", 1, true) + 1) end

local function now()
  return tonumber(redis.call('TIME')[1])
end

-- The counter, read once a call and then kept here with every change.
local rev_now = nil
local function counter()
  if not rev_now then rev_now = tonumber(redis.call('GET', REV) or '0') end
  return rev_now
end
local function next_rev()
  rev_now = redis.call('INCR', REV)
  return rev_now
end

-- The count of zones under an address, kept with every put and removal.
local function count_addr(ip, by)
  if redis.call('HINCRBY', ADDR, ip, by) <= 0 then redis.call('HDEL', ADDR, ip) end
end

-- The feed: each change is published as it is made, but a batch's
-- changes wait in told and go together at its end (see many below).
local told = nil
local function publish(m)
  if told then told[#told + 1] = m else redis.call('PUBLISH', CH, m) end
end

-- old: the zone as the registry holds it (false: none), when the caller
-- has read it already.
local function put_zone(name, rec, old)
  if old == nil then old = redis.call('HGET', Z, name) end
  local ip, was = field(rec, 2), old and field(old, 3)
  if ip ~= was then
    if was then count_addr(was, -1) end
    count_addr(ip, 1)
  end
  local r = next_rev()
  local v = r .. "\0" .. rec
  redis.call('HSET', Z, name, v)
  publish("z\0" .. name .. "\0" .. v)
  return v
end

-- An expiry is told as such: each server's own sweep removes its copy
-- (and says so), the feed does not. Its marker keeps the expiry time of
-- what it removed: a post of the owner that reached a server out of step
-- lives longer, and so came later than the expiry.
local function del_zone(name, expired)
  local r = next_rev()
  local m = r .. "\0" .. (now() + marker_life)
  local cur = redis.call('HGET', Z, name)
  if expired and cur then m = m .. "\0" .. field(cur, 2) end
  if cur then count_addr(field(cur, 3), -1) end
  redis.call('HDEL', Z, name)
  redis.call('HSET', ZG, name, m)
  publish("d\0" .. name .. "\0" .. r .. (expired and "\0e" or ""))
end

-- The lock index. A lock l matches a name s that starts with l but its
-- last byte, or that holds l: the prefixes of s as long as locks are but
-- one find the first kind ("p" fields), the substrings of s as long as
-- locks are the second (looked up in the locks hash itself), so a name
-- costs the same whatever the number of locks. The index is kept with the
-- locks, and built again from them when its count differs from theirs
-- (lost, or a registry that had none).
local function hmget(key, fields)
  local out, n = {}, #fields
  for i = 1, n, 4000 do
    local part = redis.call('HMGET', key, unpack(fields, i, math.min(i + 3999, n)))
    for j = 1, #part do out[#out + 1] = part[j] end
  end
  return out
end

-- The "n" field: the lengths that locks have, "LEN COUNT LEN COUNT ...".
local function lengths(v)
  local t = {}
  for k, c in string.gmatch(v or '', '(%d+) (%d+)') do t[tonumber(k)] = tonumber(c) end
  return t
end

local function set_lengths(t)
  local k = {}
  for n in pairs(t) do k[#k + 1] = n end
  table.sort(k)
  for i = 1, #k do k[i] = k[i] .. ' ' .. t[k[i]] end
  if #k > 0 then redis.call('HSET', LI, 'n', table.concat(k, ' ')) else redis.call('HDEL', LI, 'n') end
end

local function index_ready()
  local n = redis.call('HLEN', L)
  if tonumber(redis.call('HGET', LI, '#') or '0') == n then return end
  redis.call('DEL', LI)
  if n == 0 then return end
  local t, lens = {['#'] = n}, {}
  local all = redis.call('HGETALL', L)
  for i = 1, #all, 2 do
    local l = all[i]
    if #l > 0 then
      local p = 'p' .. string.sub(l, 1, -2)
      t[p] = (t[p] or '') .. string.sub(l, -1)
      lens[#l] = (lens[#l] or 0) + 1
    end
  end
  local a = {}
  for f, v in pairs(t) do
    a[#a + 1] = f; a[#a + 1] = v
    if #a >= 2000 then redis.call('HSET', LI, unpack(a)); a = {} end
  end
  if #a > 0 then redis.call('HSET', LI, unpack(a)) end
  set_lengths(lens)
end

-- Lock l joins (d = 1) or leaves (d = -1) the index. An empty name matches
-- nothing: it is only counted.
local function index_lock(l, d)
  local v = redis.call('HMGET', LI, '#', 'n')
  local n = tonumber(v[1] or '0') + d
  if n > 0 then redis.call('HSET', LI, '#', n) else redis.call('HDEL', LI, '#') end
  if #l == 0 then return end
  local p, c = 'p' .. string.sub(l, 1, -2), string.sub(l, -1)
  local cur = redis.call('HGET', LI, p) or ''
  if d > 0 then
    cur = cur .. c
  else
    local i = string.find(cur, c, 1, true)
    if i then cur = string.sub(cur, 1, i - 1) .. string.sub(cur, i + 1) end
  end
  if cur ~= '' then redis.call('HSET', LI, p, cur) else redis.call('HDEL', LI, p) end
  local t = lengths(v[2])
  t[#l] = (t[#l] or 0) + d
  if t[#l] <= 0 then t[#l] = nil end
  set_lengths(t)
end

local function put_lock(name, pw)
  index_ready()
  local r = next_rev()
  local v = r .. "\0" .. pw
  if redis.call('HSET', L, name, v) == 1 then index_lock(name, 1) end
  publish("l\0" .. name .. "\0" .. v)
  return v
end

-- A removal of what the registry does not hold (it came back empty and
-- this server is the first to say so) still leaves its marker, so that
-- another server's older copy does not fill it in again.
local function mark_gone(g, name)
  local r = next_rev()
  redis.call('HSET', g, name, r .. "\0" .. (now() + marker_life))
end

local function del_lock(name)
  index_ready()
  local r = next_rev()
  if redis.call('HDEL', L, name) == 1 then index_lock(name, -1) end
  redis.call('HSET', LG, name, r .. "\0" .. (now() + marker_life))
  publish("u\0" .. name .. "\0" .. r)
end

-- Zones whose time passed a while ago (no server is left to sweep them)
-- and markers past their life go; at most once in prune_every seconds
-- unless forced, so a flood of posts to a full registry costs no walk each.
local function prune(force)
  local t = now()
  if not force and tonumber(redis.call('HGET', META, 'pruned') or '0') + prune_every > t then return end
  redis.call('HSET', META, 'pruned', t)
  local all = redis.call('HGETALL', Z)
  for i = 1, #all, 2 do
    if tonumber(field(all[i + 1], 2)) < t - 60 then del_zone(all[i]) end
  end
  for _, g in ipairs({ZG, LG}) do
    local m = redis.call('HGETALL', g)
    for i = 1, #m, 2 do
      if tonumber(field(m[i + 1], 2)) < t then redis.call('HDEL', g, m[i]) end
    end
  end
end

-- The lock test of a new name s with the post's password w: every lock
-- whose name matches (its first length-1 bytes as a prefix, or the whole
-- name inside s) needs its password inside w; in private mode at least one
-- lock must match. Only the locks that s can match are read: the lengths
-- that locks have, then s's prefixes of those lengths but one in the
-- index, then the candidates (those prefixes' locks and s's substrings of
-- those lengths) in the locks hash.
local function lock_test(s, w, private)
  local n = redis.call('HLEN', L)
  local allow = true
  if n > 0 then
    local v = redis.call('HMGET', LI, '#', 'n')
    if tonumber(v[1] or '0') ~= n then
      index_ready()
      v = redis.call('HMGET', LI, '#', 'n')
    end
    local names, seen, pre = {}, {}, {}
    local function candidate(l)
      if not seen[l] then seen[l] = true; names[#names + 1] = l end
    end
    for k in pairs(lengths(v[2])) do
      if k - 1 <= #s then pre[#pre + 1] = 'p' .. string.sub(s, 1, k - 1) end
      for i = 1, #s - k + 1 do candidate(string.sub(s, i, i + k - 1)) end
    end
    if #pre > 0 then
      local got = hmget(LI, pre)
      for j = 1, #pre do
        local last = got[j]
        if last then
          local p = string.sub(pre[j], 2)
          for i = 1, #last do candidate(p .. string.sub(last, i, i)) end
        end
      end
    end
    if #names > 0 then
      local got = hmget(L, names)
      for i = 1, #names do
        if got[i] then
          allow = false
          if not string.find(w, rest_of(got[i]), 1, true) then return 'denied' end
        end
      end
    end
  end
  if private == '1' and allow then return 'private' end
  return nil
end

-- Zones listed under address ip.
local function held_by(ip)
  return tonumber(redis.call('HGET', ADDR, ip) or '0')
end

-- A post's decision, as a single server takes it: a known name needs its
-- password (and the cap, when the zone moves); a new one needs room, the
-- cap and the lock test. The owner's refreshes reach the registry in the
-- order they were posted: a server's abandoned connection can change
-- nothing, so the last to arrive is the latest.
local function decide(name, pw, rec, ip, exempt, private, cap)
  local cur = redis.call('HGET', Z, name)
  local capped = cap > 0 and exempt ~= '1'
  if cur then
    if field(cur, 7) ~= pw then return 'conflict', cur end
    if capped and field(cur, 3) ~= ip and held_by(ip) >= cap then return 'cap', cur end
    return 'updated', put_zone(name, rec, cur)
  end
  if redis.call('HLEN', Z) >= maxzones then
    prune(false)
    if redis.call('HLEN', Z) >= maxzones then return 'full', false end
  end
  if capped and held_by(ip) >= cap then return 'cap', false end
  local locked = lock_test(name, pw, private)
  if locked then return locked, false end
  return 'posted', put_zone(name, rec, false)
end

local function zdel(name, base, whatever)
  local cur = redis.call('HGET', Z, name)
  if not cur then
    -- Another server's sweep came first: its marker, which knows what
    -- expired, stays.
    if whatever == '1' or not redis.call('HGET', ZG, name) then mark_gone(ZG, name) end
    return 'absent', false
  end
  if whatever ~= '1' and rev_of(cur) > base then return 'newer', cur end
  del_zone(name, whatever ~= '1')
  return 'deleted', false
end

local function lock(name, pw, maxlocks)
  local cur = redis.call('HGET', L, name)
  if not cur and redis.call('HLEN', L) >= maxlocks + 1 then return 'full', false end
  return 'locked', put_lock(name, pw)
end

local function ldel(name)
  if not redis.call('HGET', L, name) then
    mark_gone(LG, name)
    return 'absent'
  end
  del_lock(name)
  return 'unlocked'
end

local function removed_after(g, name, base)
  local m = redis.call('HGET', g, name)
  return m and rev_of(m) > base
end

-- Whether a zone's post (REC) came after the expiry that removed it.
local function outlived(name, rec)
  local e = field(redis.call('HGET', ZG, name), 3)
  return e ~= nil and tonumber(split(rec)[1]) > tonumber(e)
end

local function new_epoch()
  local t = redis.call('TIME')
  return t[1] .. '.' .. t[2]
end

-- Connections of servers not heard from for a day are forgotten.
local function forget_old_conns()
  local t = now()
  local m = redis.call('HGETALL', META)
  for i = 1, #m, 2 do
    if string.sub(m[i], 1, 5) == 'conn:' and tonumber(field(m[i + 1], 2) or '0') < t - conn_life then
      redis.call('HDEL', META, m[i])
    end
  end
end

-- A server comes (back) in step. Its connection becomes the only one that
-- may change the registry for it. Its floor (the highest number it has
-- seen) tells a registry that went back: restarted empty, flushed, or
-- failed over to a replica that lacks the last writes. Such a registry is
-- emptied and filled from the servers' tables, as they come, under a new
-- history; numbers of different histories are never compared. Its
-- settings must be the cluster's. Then what it holds is merged: what it
-- changed while away is decided as it would have been, what it merely kept
-- fills the registry again unless removed or changed since; then it gets
-- everything.
local function sync(id, seq)
  local floor, known = tonumber(ARGV[4]), ARGV[5]
  local mine = redis.call('HGET', META, 'conn:' .. id)
  if mine and tonumber(field(mine, 1)) >= seq then return {'stale', counter()} end
  local stored = redis.call('GET', SET)
  if stored and stored ~= ARGV[6] then return {'settings', stored} end
  local epoch = redis.call('HGET', META, 'epoch')
  local mode = 'step'
  if not epoch or (epoch == known and counter() < floor) then
    -- Every other server's connection is closed to changes: its next
    -- command is answered stale, and its sync adds what it holds. Its
    -- number stays, so a late sync of an older connection stays refused.
    redis.call('DEL', Z, L, ZG, LG, ADDR, LI)
    local m = redis.call('HGETALL', META)
    for i = 1, #m, 2 do
      if string.sub(m[i], 1, 5) == 'conn:' then
        redis.call('HSET', META, m[i], field(m[i + 1], 1) .. "\0" .. (field(m[i + 1], 2) or '0') .. "\0x")
      end
    end
    epoch = new_epoch()
    redis.call('HSET', META, 'epoch', epoch)
    mode = 'rebuilt'
  elseif known ~= '' and epoch ~= known then
    mode = 'union'
  end
  if not stored then redis.call('SET', SET, ARGV[6]) end
  if counter() < floor then
    redis.call('SET', REV, floor)
    rev_now = floor
  end
  redis.call('HSET', META, 'conn:' .. id, seq .. "\0" .. now())
  forget_old_conns()
  prune(true)
  local fill = mode ~= 'step'
  local private, cap, maxlocks = ARGV[7], tonumber(ARGV[8]), tonumber(ARGV[9])
  local nz, nl, nd = tonumber(ARGV[10]), tonumber(ARGV[11]), tonumber(ARGV[12])
  local over = {}
  local function overruled(kind, name, why)
    over[#over + 1] = kind; over[#over + 1] = name; over[#over + 1] = why
  end
  local at = 13
  for _ = 1, nd do
    local kind, name, base, whatever = ARGV[at], ARGV[at + 1], tonumber(ARGV[at + 2]), ARGV[at + 3]
    at = at + 4
    -- A number of another history tells nothing: an unlock is the
    -- server's latest word on the name. (An expiry compares as ever: a
    -- copy filled in again is newer, and each server's sweep removes it.)
    if fill and kind == 'l' then whatever = '1' end
    if kind == 'z' then
      zdel(name, base, whatever)
    else
      local cur = redis.call('HGET', L, name)
      if cur and (whatever == '1' or rev_of(cur) <= base) then
        del_lock(name)
      elseif cur then
        overruled('l', name, 'changed elsewhere')
      else
        mark_gone(LG, name)
      end
    end
  end
  for _ = 1, nl do
    local name, base, unsent, pw = ARGV[at], tonumber(ARGV[at + 1]), ARGV[at + 2], ARGV[at + 3]
    at = at + 4
    local cur = redis.call('HGET', L, name)
    if unsent == '1' then
      if not fill and cur and rev_of(cur) > base then
        if rest_of(cur) ~= pw then overruled('l', name, 'changed elsewhere') end
      elseif not fill and not cur and removed_after(LG, name, base) then
        overruled('l', name, 'removed elsewhere')
      elseif lock(name, pw, maxlocks) == 'full' then
        overruled('l', name, 'too many locks')
      end
    elseif cur then
      if not fill and rev_of(cur) < base then put_lock(name, pw) end
    elseif fill and not redis.call('HGET', LG, name) or not fill and base > 0 and not removed_after(LG, name, base) then
      if redis.call('HLEN', L) < maxlocks + 1 then put_lock(name, pw) end
    end
  end
  for _ = 1, nz do
    local name, base, unsent, rec, exempt = ARGV[at], tonumber(ARGV[at + 1]), ARGV[at + 2], ARGV[at + 3], ARGV[at + 4]
    at = at + 5
    local cur = redis.call('HGET', Z, name)
    local f = split(rec)
    if unsent == '1' then
      if not fill and cur and rev_of(cur) > base then
        -- Posted again with the same password (maybe ours, sent before
        -- the connection went): the zone stays listed, the later post of
        -- the two wins. Another password took the name.
        if field(cur, 7) ~= f[6] then
          overruled('z', name, 'changed elsewhere')
        elseif tonumber(f[1]) > tonumber(field(cur, 2)) then
          put_zone(name, rec)
        end
      elseif not fill and not cur and removed_after(ZG, name, base) and not outlived(name, rec) then
        overruled('z', name, 'removed elsewhere')
      else
        local v = decide(name, f[6], rec, f[2], exempt, private, cap)
        if v ~= 'posted' and v ~= 'updated' then overruled('z', name, v) end
      end
    elseif cur then
      if fill then
        -- Two servers' copies of one zone: the later post wins.
        if field(cur, 7) == f[6] and tonumber(f[1]) > tonumber(field(cur, 2)) then put_zone(name, rec) end
      elseif rev_of(cur) < base then
        put_zone(name, rec)
      end
    elseif fill and (not redis.call('HGET', ZG, name) or outlived(name, rec))
        or not fill and base > 0 and not removed_after(ZG, name, base) then
      if redis.call('HLEN', Z) < maxzones then put_zone(name, rec) end
    end
  end
  -- The mark on the feed after which its changes are of this history, as
  -- this server took it: what came before it is in the answer or older.
  if mode ~= 'step' then redis.call('PUBLISH', CH, "r\0" .. epoch .. "\0" .. counter() .. "\0" .. id) end
  return {'ok', counter(), redis.call('HGETALL', Z), redis.call('HGETALL', L), over, mode, epoch}
end

-- One change: op and its words w (ARGV's after the connection number).
local function change(op, w)
  if op == 'post' then
    local v, rec = decide(w[1], w[2], w[3], w[4], w[5], w[6], tonumber(w[7]))
    return {v, counter(), rec or ''}
  elseif op == 'zdel' then
    local v, rec = zdel(w[1], tonumber(w[2]), w[3])
    return {v, counter(), rec or ''}
  elseif op == 'lock' then
    local v, rec = lock(w[1], w[2], tonumber(w[3]))
    return {v, counter(), rec or ''}
  elseif op == 'ldel' then
    return {ldel(w[1]), counter()}
  end
end

local words = {post = 7, zdel = 3, lock = 3, ldel = 1}

-- A batch: COUNT OP WORD... for each change, COUNT the words after it. Each
-- is decided in turn as if alone; the answers come in their order, and the
-- feed gets one message for them all (a single change's goes as it is).
local function many()
  local at, n = 4, #ARGV
  while at <= n do
    local c = tonumber(ARGV[at])
    if not c or c < 1 or at + c > n or words[ARGV[at + 1]] ~= c - 1 then
      return redis.error_reply('bad batch')
    end
    at = at + 1 + c
  end
  told = {}
  local out = {}
  at = 4
  while at <= n do
    local c = tonumber(ARGV[at])
    out[#out + 1] = change(ARGV[at + 1], {unpack(ARGV, at + 2, at + c)})
    at = at + 1 + c
  end
  if #told == 1 then
    redis.call('PUBLISH', CH, told[1])
  elseif #told > 1 then
    local m = {"m", ARGV[2]}
    for i = 1, #told do m[#m + 1] = #told[i] .. "\0" .. told[i] end
    redis.call('PUBLISH', CH, table.concat(m, "\0"))
  end
  return out
end

local op, id, seq = ARGV[1], ARGV[2], tonumber(ARGV[3])
if op == 'sync' then return sync(id, seq) end
local mine = redis.call('HGET', META, 'conn:' .. id)
if not mine or tonumber(field(mine, 1)) ~= seq or field(mine, 3) then return {'stale', counter(), ''} end
if op == 'many' then return many() end
if op == 'beat' then
  redis.call('PUBLISH', ARGV[4], '.')
  return {'ok', counter(), redis.call('HGET', META, 'epoch') or ''}
end
if words[op] then return change(op, {unpack(ARGV, 4)}) end
return redis.error_reply('unknown operation')
)LUA";
