-- QEM Voice example, server side: keeps who is who on the voice server and
-- shares it with every client.
--
-- Each player's UI page learns its own voice client ID from the plug-in and
-- the client script reports it here. The server script keeps, per player,
-- that ID and the voice modes other players need to know about (speaking
-- range, radio channel, phone call). A client that starts gets the whole
-- list; after that every client gets only what changed: one player's record
-- (`qem-voice:player`) or a player who left (`qem-voice:gone`).

-- What a server owner may change.
local CONFIG = {
    -- Radio channels 1 to `channels` may be joined; those listed in
    -- `restricted` only by players with the permission (an ace) named.
    channels = 1000,
    restricted = {
        [911] = 'qem-voice.radio.911', -- e.g. add_ace group.police qem-voice.radio.911 allow
    },
    -- Changes of mode, radio and calls a player may make: a burst of
    -- `burst`, then `perSecond` a second.
    burst = 4,
    perSecond = 2,
}

local RANGES = { whisper = true, normal = true, shout = true }

-- server ID -> { voice = ID or 0, mode = name, radio = channel, call = server ID or 0 (connected),
--   ringing = server ID or 0 (we call them), claim = a voice ID refused while another player holds it }
local players = {}

local function record(id)
    local p = players[id]
    if not p then
        p = { voice = 0, mode = 'normal', radio = 0, call = 0, ringing = 0, claim = 0, name = GetPlayerName(id),
            tokens = CONFIG.burst, refilled = GetGameTimer(), warned = false }
        players[id] = p
    end
    return p
end

-- A player's record as it goes to the clients: a plain table, so it
-- survives the trip over the network as it is.
local function public(id)
    local p = players[id]
    return { id = id, voice = p.voice, mode = p.mode, radio = p.radio, call = p.call, name = GetPlayerName(id) or p.name }
end

local function snapshot()
    local list = {}
    for id in pairs(players) do list[#list + 1] = public(id) end
    table.sort(list, function(a, b) return a.id < b.id end)
    return list
end

-- One player's record changed: every client gets that record alone.
local function changed(id)
    if players[id] then TriggerClientEvent('qem-voice:player', -1, public(id)) end
end

-- A line in the player's chat.
local function tell(id, text)
    TriggerClientEvent('qem-voice:notice', id, text)
end

local function nameOf(id)
    return GetPlayerName(id) or (players[id] and players[id].name) or ('player ' .. tostring(id))
end

-- A whole number from low to high (also one sent as a string), else nil.
local function wholeNumber(v, low, high)
    v = math.tointeger(tonumber(v))
    if v and v >= low and v <= high then return v end
    return nil
end

-- Whether the player may make one more change now; a player over the limit
-- is told once and the change is dropped.
local function allowed(id)
    local p = record(id)
    local now = GetGameTimer()
    p.tokens = math.min(CONFIG.burst, p.tokens + (now - p.refilled) * CONFIG.perSecond / 1000)
    p.refilled = now
    if p.tokens < 1 then
        if not p.warned then tell(id, 'Too many voice changes at once: wait a moment.') end
        p.warned = true
        return false
    end
    p.tokens = p.tokens - 1
    p.warned = false
    return true
end

-- A player's client script has started: tell it who is who.
RegisterNetEvent('qem-voice:join', function()
    local id = source
    local fresh = players[id] == nil
    record(id)
    TriggerClientEvent('qem-voice:players', id, snapshot())
    if fresh then changed(id) end
end)

-- The voice ID `voice` is free again: a player who claimed it while it was
-- held gets it now.
local function released(voice)
    if voice == 0 then return end
    for other, q in pairs(players) do
        if q.claim == voice then
            q.claim = 0
            q.voice = voice
            changed(other)
            return
        end
    end
end

-- The player's own voice client ID (0: no voice session). One voice ID
-- belongs to one player: a claim of an ID another player holds is refused,
-- both are told and the server logs it; the claim is granted once the
-- holder gives the ID up.
RegisterNetEvent('qem-voice:voiceId', function(voiceId)
    local id = source
    local v = wholeNumber(voiceId, 0, 65535)
    if v == nil then return end
    local p = record(id)
    if p.voice == v then
        p.claim = 0
        return
    end
    if v ~= 0 then
        for other, q in pairs(players) do
            if other ~= id and q.voice == v then
                p.claim = v
                print(('qem-voice: %s (%d) claims voice ID %d, which %s (%d) holds: refused')
                    :format(nameOf(id), id, v, nameOf(other), other))
                tell(id, ('Your voice ID %d is held by %s: you are not heard until it is free. '
                    .. 'Is your voice client on the right server?'):format(v, nameOf(other)))
                tell(other, ('%s claims your voice ID %d.'):format(nameOf(id), v))
                return
            end
        end
    end
    local before = p.voice
    p.voice = v
    p.claim = 0
    changed(id)
    released(before)
end)

RegisterNetEvent('qem-voice:mode', function(mode)
    local id = source
    if not RANGES[mode] then return end
    local p = record(id)
    if p.mode == mode or not allowed(id) then return end
    p.mode = mode
    changed(id)
end)

RegisterNetEvent('qem-voice:radio', function(channel)
    local id = source
    local c = wholeNumber(channel, 0, CONFIG.channels)
    if c == nil then return end
    local p = record(id)
    if p.radio == c then return end
    local permission = CONFIG.restricted[c]
    if permission and not IsPlayerAceAllowed(id, permission) then
        tell(id, ('Radio channel %d is not open to you.'):format(c))
        return
    end
    if not allowed(id) then return end
    p.radio = c
    changed(id)
end)

-- Phone calls: a call rings until the called player answers or declines;
-- nobody's call is ended without telling them.
local function endCall(id, why)
    local p = players[id]
    if not p then return end
    if p.call ~= 0 then
        local other = p.call
        p.call = 0
        local q = players[other]
        if q and q.call == id then
            q.call = 0
            tell(other, ('%s %s.'):format(nameOf(id), why))
            changed(other)
        end
        changed(id)
    end
    if p.ringing ~= 0 then
        local other = p.ringing
        p.ringing = 0
        if players[other] then tell(other, ('%s stopped calling.'):format(nameOf(id))) end
    end
end

local function ringingFor(id)
    for other, q in pairs(players) do
        if q.ringing == id then return other end
    end
    return nil
end

RegisterNetEvent('qem-voice:call', function(target)
    local id = source
    local to = wholeNumber(target, 0, 1 << 30)
    if to == nil or to == id then return end
    local p = record(id)
    if to == 0 then
        if p.call ~= 0 or p.ringing ~= 0 then endCall(id, 'hung up') end
        return
    end
    if not allowed(id) then return end
    local q = players[to]
    if not q then
        tell(id, ('There is no player %d.'):format(to))
        return
    end
    if p.call ~= 0 or p.ringing ~= 0 then
        tell(id, 'Hang up first (/hangup).')
        return
    end
    if q.call ~= 0 or q.ringing ~= 0 or ringingFor(to) then
        tell(id, ('%s is busy.'):format(nameOf(to)))
        tell(to, ('%s tried to call you.'):format(nameOf(id)))
        return
    end
    p.ringing = to
    tell(id, ('Calling %s...'):format(nameOf(to)))
    tell(to, ('%s calls you: /answer or /decline.'):format(nameOf(id)))
end)

-- The called player answers (true) or declines (false).
RegisterNetEvent('qem-voice:answer', function(accept)
    local id = source
    local caller = ringingFor(id)
    if not caller then
        tell(id, 'Nobody is calling you.')
        return
    end
    local c = players[caller]
    c.ringing = 0
    if accept ~= true then
        tell(caller, ('%s declined.'):format(nameOf(id)))
        return
    end
    local p = record(id)
    c.call, p.call = id, caller
    tell(caller, ('%s answered.'):format(nameOf(id)))
    changed(caller)
    changed(id)
end)

AddEventHandler('playerDropped', function()
    local id = source
    if not players[id] then return end
    endCall(id, 'left the game')
    local caller = ringingFor(id)
    if caller then
        players[caller].ringing = 0
        tell(caller, ('%s left the game.'):format(nameOf(id)))
    end
    local voice = players[id].voice
    players[id] = nil
    TriggerClientEvent('qem-voice:gone', -1, id)
    released(voice)
end)
