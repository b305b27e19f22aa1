-- QEM Voice example, server side: who is who on the voice server, and what
-- each client is sent of it.
--
-- Each player's UI page learns its own voice client ID from the plug-in and
-- the client script reports it here. The server keeps, per player, that ID
-- and the voice modes other players need to know about (speaking range,
-- radio channels and transmissions, phone calls, mutes). Each client is sent
-- only what it needs to hear: another player's radio channels and
-- transmissions only on the channels it listens to itself, a call only to
-- the two in it (and, while it is on speaker, to everyone, whose players
-- near the phone hear it). A client that starts gets the whole list as it
-- may see it; after that only what changed in its view: one player's record
-- (`player`) or a player who left (`gone`). The other server files build on
-- this one through the table Qem; the settings are in config.json
-- (shared/config.lua).

-- A bad setting has stopped shared/config.lua with a message naming it: nothing runs.
if not QEM_CONFIG then return end
local CONFIG = QEM_CONFIG
local EVENTS = QEM_EVENTS

Qem = {}

-- The highest server ID taken from a command, an event or an export.
Qem.MAX_SERVER_ID = 1 << 30

Qem.MODES = { whisper = true, normal = true, shout = true }

-- server ID -> { voice = ID or 0, mode = name, channels = {channel, ...} (listening), radio = the
--   channel we talk on (0: none), tx = the channel we transmit on now (0: none), call = server ID or 0
--   (connected), ringing = server ID or 0 (we call them), speaker = the call on speaker,
--   megaphone = held, muted = by an admin, down = dead or unconscious, bucket = routing bucket,
--   job = set by another resource, claim = a voice ID refused while another player holds it }
local players = {}
Qem.players = players

-- What is kept for a player over reconnects and restarts of the resource
-- (the resource's key-value storage), by the player's identifier (license,
-- else the first the platform gives): an admin's mute ('mute:ID' = '1'), the
-- speaking range ('mode:ID') and the radio volume ('radioVolume:ID', per cent).
local function identifierOf(id)
    local license = GetPlayerIdentifierByType(id, 'license')
    if license and license ~= '' then return license end
    return (GetPlayerIdentifiers(id) or {})[1]
end

---Keeps (or, for nil, forgets) one value for a player's identifier.
---@param what string the kind: mute, mode or radioVolume
---@param identifier string|nil
---@param value any|nil
function Qem.keep(what, identifier, value)
    if not identifier then return end
    if value == nil then DeleteResourceKvp(what .. ':' .. identifier)
    else SetResourceKvp(what .. ':' .. identifier, tostring(value)) end
end

---The value kept for a player's identifier, or nil.
---@param what string
---@param identifier string|nil
---@return string|nil
function Qem.kept(what, identifier)
    if not identifier then return nil end
    local v = GetResourceKvpString(what .. ':' .. identifier)
    if v == '' then return nil end
    return v
end

---A player's record, made on first use from what is kept for them.
---@param id integer server ID
---@return table
function Qem.record(id)
    local p = players[id]
    if not p then
        local identifier = identifierOf(id)
        local mode = Qem.kept('mode', identifier)
        p = { voice = 0, mode = Qem.MODES[mode] and mode or 'normal', channels = {}, radio = 0, tx = 0, call = 0, ringing = 0, speaker = false,
            megaphone = false, muted = Qem.kept('mute', identifier) == '1', down = false, bucket = GetPlayerRoutingBucket(id) or 0, job = nil,
            claim = 0, name = GetPlayerName(id), tokens = CONFIG.limits.burst, refilled = GetGameTimer(), warned = false,
            identifier = identifier }
        players[id] = p
    end
    return p
end

---A player's record as it goes to the clients: a plain table, so it
---survives the trip over the network as it is.
---@param id integer
---@return table
function Qem.public(id)
    local p = players[id]
    return { id = id, voice = p.voice, mode = p.mode, channels = p.channels, radio = p.radio, tx = p.tx,
        call = p.call, ringing = p.ringing, speaker = p.speaker, megaphone = p.megaphone, muted = p.muted,
        down = p.down, bucket = p.bucket, name = GetPlayerName(id) or p.name }
end

---Whether a list holds a value.
---@param list table
---@param v any
---@return boolean
function Qem.contains(list, v)
    for _, x in ipairs(list) do if x == v then return true end end
    return false
end

---Whether two lists of channels are the same, in the same order.
---@param a integer[]
---@param b integer[]
---@return boolean
function Qem.sameChannels(a, b)
    if #a ~= #b then return false end
    for i, c in ipairs(a) do if b[i] ~= c then return false end end
    return true
end

-- The channels of `p` that `t` listens to as well.
local function sharedChannels(p, t)
    local shared = {}
    for _, c in ipairs(p.channels) do
        if Qem.contains(t.channels, c) then shared[#shared + 1] = c end
    end
    return shared
end

-- Whether `target` may know of player `id`'s call: one of the two in it, or
-- a bystander while either end has it on speaker.
local function seesCall(id, p, target)
    local other = players[p.call]
    return p.call == target or p.speaker or (other ~= nil and other.speaker and other.call == id)
end

---Player `id`'s record as client `target` may see it: the radio only on
---the channels `target` listens to, a call only to the two in it unless it
---is on speaker (then its bystanders need to know the other end).
---@param id integer
---@param target integer
---@return table
function Qem.view(id, target)
    local p, t = players[id], players[target]
    if id == target or not t then return Qem.public(id) end
    local v = Qem.public(id)
    local shared = sharedChannels(p, t)
    v.channels = shared
    if not Qem.contains(shared, p.radio) then v.radio = 0 end
    if not Qem.contains(shared, p.tx) then v.tx = 0 end
    if not seesCall(id, p, target) then v.call, v.speaker = 0, false end
    if p.ringing ~= target then v.ringing = 0 end
    return v
end

local function sameView(a, b)
    if not a or not b then return false end
    for k, x in pairs(a) do
        if k ~= 'channels' and b[k] ~= x then return false end
    end
    return Qem.sameChannels(a.channels, b.channels)
end

-- target -> { server ID -> the view last sent to that client }
local sent = {}
Qem.sent = sent

-- Sends client `target` player `id`'s record if its view of it changed.
local function share(id, target)
    local known = sent[target]
    if not known or not players[id] then return end
    local v = Qem.view(id, target)
    if sameView(known[id], v) then return end
    known[id] = v
    TriggerClientEvent(EVENTS.player, target, v)
end

---One player's record changed: each client that sees a change gets that
---record alone.
---@param id integer
function Qem.changed(id)
    if not players[id] then return end
    for target in pairs(sent) do share(id, target) end
end

---What player `id` may see changed (their own channels): their client gets
---every record that looks different to it now.
---@param id integer
function Qem.refreshFor(id)
    if not sent[id] then return end
    for other in pairs(players) do share(other, id) end
end

---Every record (as `target` may see them; nil: in full), by server ID.
---@param target integer|nil
---@return table[]
function Qem.snapshot(target)
    local list = {}
    for id in pairs(players) do list[#list + 1] = target and Qem.view(id, target) or Qem.public(id) end
    table.sort(list, function(a, b) return a.id < b.id end)
    return list
end

---Starts a client's view: every record as it may see them, sent at once.
---@param id integer
function Qem.sendAll(id)
    local list = Qem.snapshot(id)
    sent[id] = {}
    for _, v in ipairs(list) do sent[id][v.id] = v end
    TriggerClientEvent(EVENTS.players, id, list)
end

---Forgets a player who left, and tells every client.
---@param id integer
function Qem.forget(id)
    players[id] = nil
    sent[id] = nil
    for _, known in pairs(sent) do known[id] = nil end
    TriggerClientEvent(EVENTS.gone, -1, id)
end

---A line in the player's chat.
---@param id integer
---@param text string
function Qem.tell(id, text)
    TriggerClientEvent(EVENTS.notice, id, text)
end

---The player's name, also of one who just left.
---@param id integer|nil
---@return string
function Qem.nameOf(id)
    return GetPlayerName(id) or (players[id] and players[id].name) or ('player ' .. tostring(id))
end

---A whole number from low to high (also one sent as a string), else nil.
---@param v any
---@param low integer
---@param high integer
---@return integer|nil
function Qem.wholeNumber(v, low, high)
    v = math.tointeger(tonumber(v))
    if v and v >= low and v <= high then return v end
    return nil
end

---Whether the player may make one more change now; a player over the limit
---is told once and the change is dropped.
---@param id integer
---@return boolean
function Qem.allowed(id)
    local p = Qem.record(id)
    local now = GetGameTimer()
    p.tokens = math.min(CONFIG.limits.burst, p.tokens + (now - p.refilled) * CONFIG.limits.perSecond / 1000)
    p.refilled = now
    if p.tokens < 1 then
        if not p.warned then Qem.tell(id, 'Too many voice changes at once: wait a moment.') end
        p.warned = true
        return false
    end
    p.tokens = p.tokens - 1
    p.warned = false
    return true
end
