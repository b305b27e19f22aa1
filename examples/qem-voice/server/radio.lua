-- QEM Voice example, server side: radio channels, who may use them, and
-- push to talk.

if not QEM_CONFIG then return end
local CONFIG = QEM_CONFIG
local COMMANDS = CONFIG.commands
local EVENTS = QEM_EVENTS
local players = Qem.players
local contains, tell = Qem.contains, Qem.tell

---A channel number from 0 (the radio off) to the highest channel, also one
---sent as a string; else nil.
---@param v any
---@return integer|nil
function Qem.channelOf(v)
    return Qem.wholeNumber(v, 0, CONFIG.radio.channels)
end

-- Whether the player is named by a rule's list of players: by server ID or
-- by one of their identifiers.
local function namedIn(id, names)
    if names[tostring(id)] then return true end
    for _, identifier in ipairs(GetPlayerIdentifiers(id) or {}) do
        if names[identifier] then return true end
    end
    return false
end

---Whether the player may use the channel: open channels to everyone,
---restricted ones to players with one of its aces, jobs or identifiers.
---@param id integer
---@param channel integer
---@return boolean
function Qem.mayUse(id, channel)
    local rule = CONFIG.radio.restricted[channel]
    if not rule then return true end
    return Qem.byAceOrJob(id, rule) or namedIn(id, rule.players)
end

-- The channels asked for that the player may use (at most radio.listening),
-- the rest added to `refused`; the player is told why unless `quiet`.
local function takeChannels(id, channels, quiet, refused)
    local taken = {}
    for i, c in ipairs(channels) do
        if #taken >= CONFIG.radio.listening then
            if not quiet then tell(id, ('At most %d radio channels at once.'):format(CONFIG.radio.listening)) end
            for k = i, #channels do refused[#refused + 1] = channels[k] end
            break
        end
        if not Qem.mayUse(id, c) then
            if not quiet then tell(id, ('Radio channel %d is not open to you.'):format(c)) end
            refused[#refused + 1] = c
        elseif not contains(taken, c) then
            taken[#taken + 1] = c
        end
    end
    return taken
end

-- The channel talked on: the one asked for if it was taken, else the first taken (0: none).
local function talkChannel(talk, taken, refused)
    if talk ~= 0 and not contains(taken, talk) then
        if not contains(refused, talk) then refused[#refused + 1] = talk end
        talk = taken[1] or 0
    end
    if talk == 0 and #taken > 0 then talk = taken[1] end
    return talk
end

-- Whether the player listens to exactly these channels and talks on `talk`.
local function onChannels(p, channels, talk)
    return p.radio == talk and Qem.sameChannels(p.channels, channels)
end

---The channels a player listens to and the one they talk on (0: the
---radio is off). Channels the player may not use are refused with a
---message (none when `quiet`) and added to `refused`; the rest are taken.
---@param id integer
---@param channels integer[]
---@param talk integer
---@param quiet boolean|nil
---@param refused integer[]|nil
---@return boolean changed
function Qem.setChannels(id, channels, talk, quiet, refused)
    local p = Qem.record(id)
    refused = refused or {}
    local taken = takeChannels(id, channels, quiet, refused)
    talk = talkChannel(talk, taken, refused)
    if onChannels(p, taken, talk) then return false end
    p.channels, p.radio = taken, talk
    if p.tx ~= 0 and not contains(taken, p.tx) then p.tx = 0 end
    Qem.changed(id)
    Qem.refreshFor(id)
    TriggerEvent(EVENTS.radioChanged, id, taken, talk)
    return true
end

-- Permissions change while players are on channels: a job (setJob), a
-- channel's rule (setChannelRule) and an ace, which no event announces.
-- Membership is checked again on every job or rule change, and for aces
-- every Qem.RECHECK_MS; a channel a player may no longer use is left, and
-- the player is told.
Qem.RECHECK_MS = 5000

---@param id integer
function Qem.recheck(id)
    local p = players[id]
    if not p or #p.channels == 0 then return end
    local still, lost = {}, {}
    for _, c in ipairs(p.channels) do
        if Qem.mayUse(id, c) then still[#still + 1] = c else lost[#lost + 1] = c end
    end
    if #lost == 0 then return end
    for _, c in ipairs(lost) do tell(id, ('Radio channel %d is no longer open to you.'):format(c)) end
    Qem.setChannels(id, still, contains(still, p.radio) and p.radio or 0, true)
end

---Every player's channels checked again, by server ID.
function Qem.recheckAll()
    local ids = {}
    for id in pairs(players) do ids[#ids + 1] = id end
    table.sort(ids)
    for _, id in ipairs(ids) do Qem.recheck(id) end
end

-- /radio 3: talk and listen on channel 3 alone; /radio 3 5 7: listen to
-- all three, talk on the first; /radio 0: radio off.
RegisterNetEvent(EVENTS.radio, function(channels)
    local id = source
    if not COMMANDS.radio then return end
    if type(channels) ~= 'table' then channels = { channels } end
    local list = {}
    for i = 1, math.min(#channels, 16) do
        local c = Qem.channelOf(channels[i])
        if c == nil then return end
        if c ~= 0 then list[#list + 1] = c end
    end
    if onChannels(Qem.record(id), list, list[1] or 0) or not Qem.allowed(id) then return end
    Qem.setChannels(id, list, list[1] or 0)
end)

-- Talk on another of the channels we listen to.
RegisterNetEvent(EVENTS.radioTalk, function(channel)
    local id = source
    local c = Qem.channelOf(channel)
    local p = Qem.record(id)
    if not COMMANDS.radioTalk then return end
    if c == nil or c == p.radio or not contains(p.channels, c) or not Qem.allowed(id) then return end
    p.radio = c
    if p.tx ~= 0 then p.tx = c end
    Qem.changed(id)
end)

---Transmits on the player's talk channel (on) or stops (off). Returns false
---when a muted or downed player asks to transmit.
---@param id integer
---@param on boolean
---@return boolean
function Qem.setTransmitting(id, on)
    local p = players[id]
    local c = on and p.radio or 0
    if c ~= 0 and (p.muted or p.down) then return false end
    if p.tx ~= c then
        p.tx = c
        Qem.changed(id)
    end
    return true
end

-- The push-to-talk key: pressed (true) starts a transmission on the talk
-- channel, released (false) ends it. A release is always taken, so a
-- transmission never stays open.
RegisterNetEvent(EVENTS.transmit, function(on)
    local id = source
    local p = Qem.record(id)
    local c = on == true and p.radio or 0
    if p.muted or p.down or not (COMMANDS.radioTalk and CONFIG.keys.radioTalk) then c = 0 end
    if p.tx == c then return end
    if c ~= 0 and not Qem.allowed(id) then return end
    p.tx = c
    Qem.changed(id)
end)
