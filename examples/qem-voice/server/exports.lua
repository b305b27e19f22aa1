-- QEM Voice example, server side: for other resources,
-- exports['qem-voice']:name(...). Server IDs come as numbers or as strings ('5').

if not QEM_CONFIG then return end
local CONFIG = QEM_CONFIG
local players = Qem.players
local channelOf = Qem.channelOf

---A server ID of a player on voice, else nil.
---@param id any
---@return integer|nil
local function known(id)
    id = Qem.wholeNumber(id, 1, Qem.MAX_SERVER_ID)
    return id and players[id] ~= nil and id or nil
end

-- Options of a call export: { chat = false } for no chat lines,
-- { sounds = false } for no tones.
local function options(o) return type(o) == 'table' and o or nil end

local function invoker() return GetInvokingResource() or 'a resource' end

exports('startCall', function(caller, callee, ring, o)
    caller, callee = known(caller), known(callee)
    if not caller or not callee then return false, 'no such player' end
    return Qem.startCall(caller, callee, ring ~= false, options(o))
end)

exports('endCall', function(id, o)
    id = known(id)
    if not id then return false end
    Qem.endCall(id, 'hung up', options(o))
    return true
end)

-- Returns true when every channel and the talk channel were taken as asked;
-- else false and what happened: { channels = taken, talk = the channel talked
-- on, refused = the channels refused }.
exports('setRadioChannels', function(id, channels, talk)
    id = known(id)
    if not id or type(channels) ~= 'table' then return false end
    local list = {}
    for _, c in ipairs(channels) do
        c = channelOf(c)
        if not c then return false end
        if c ~= 0 then list[#list + 1] = c end
    end
    local refused = {}
    Qem.setChannels(id, list, channelOf(talk) or list[1] or 0, true, refused)
    local p = players[id]
    if #refused == 0 then return true end
    return false, { channels = p.channels, talk = p.radio, refused = refused }
end)

exports('setRadioChannel', function(id, channel)
    id = known(id)
    local c = channelOf(channel)
    if not id or not c then return false end
    local refused = {}
    Qem.setChannels(id, c ~= 0 and { c } or {}, c, true, refused)
    return #refused == 0
end)

exports('setRange', function(id, mode)
    id = known(id)
    if not id or not Qem.MODES[mode] then return false end
    return Qem.setMode(id, mode)
end)

-- The megaphone and the radio's push-to-talk, for a resource of items or
-- jobs (the built-in key may be turned off in the settings).
exports('setMegaphone', function(id, on)
    id = known(id)
    if not id then return false end
    players[id].byExport = on == true
    return Qem.setMegaphone(id, on == true)
end)

exports('setTransmitting', function(id, on)
    id = known(id)
    if not id then return false end
    return Qem.setTransmitting(id, on == true)
end)

exports('mute', function(id) id = known(id) return id ~= nil and Qem.setMuted(id, true, invoker()) end)
-- A server ID, or an identifier (license:...) of a player who is not here.
exports('unmute', function(id)
    local n = known(id)
    if n then return Qem.setMuted(n, false, invoker()) end
    return Qem.unmuteIdentifier(id, invoker())
end)
exports('isMuted', function(id)
    local n = known(id)
    if n then return players[n].muted end
    return type(id) == 'string' and Qem.kept('mute', id) == '1'
end)

exports('setIncapacitated', function(id, on)
    id = known(id)
    if not id then return false end
    Qem.setDown(id, on == true)
    return true
end)

-- The job a player has now, for channels restricted by job.
exports('setJob', function(id, job)
    id = known(id)
    if not id then return false end
    players[id].job = job and tostring(job) or nil
    Qem.recheck(id)
    return true
end)

-- A channel rule as config.json writes it, as the settings hold it; nil
-- when it is not one.
local function ruleOf(rule)
    local taken = { aces = {}, jobs = {}, players = {} }
    for _, list in ipairs({ 'aces', 'jobs', 'players' }) do
        local given = rule[list] or {}
        if type(given) ~= 'table' then return nil end
        for _, v in ipairs(given) do
            if type(v) ~= 'string' and type(v) ~= 'number' then return nil end
            taken[list][tostring(v)] = true
        end
    end
    return taken
end

-- Who may use a radio channel, changed while the server runs: `rule` as in
-- config.json ({ aces = {...}, jobs = {...}, players = {...} }), nil to open
-- the channel to everyone. Everyone on a channel is checked again at once.
exports('setChannelRule', function(channel, rule)
    local c = channelOf(channel)
    if not c or c == 0 or (rule ~= nil and type(rule) ~= 'table') then return false end
    local taken = nil
    if rule ~= nil then
        taken = ruleOf(rule)
        if not taken then return false end
    end
    CONFIG.radio.restricted[c] = taken
    Qem.recheckAll()
    return true
end)

exports('getPlayer', function(id)
    id = known(id)
    return id and Qem.public(id) or nil
end)

exports('getPlayers', function() return Qem.snapshot() end)

-- Who transmits on a radio channel now (server IDs); the channel as a
-- number or a string, none for every channel.
exports('getTransmitting', function(channel)
    local c = channel ~= nil and channelOf(channel) or nil
    local out = {}
    if channel ~= nil and not c then return out end
    for id, p in pairs(players) do if p.tx ~= 0 and (c == nil or p.tx == c) then out[#out + 1] = id end end
    table.sort(out)
    return out
end)
