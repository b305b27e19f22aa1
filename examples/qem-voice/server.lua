-- QEM Voice example, server side: keeps who is who on the voice server and
-- shares it with every client.
--
-- Each player's UI page learns its own voice client ID from the plug-in and
-- the client script reports it here. The server script keeps, per player,
-- that ID and the voice modes other players need to know about (speaking
-- range, radio channel, phone call), and sends the whole list to everyone
-- whenever it changes.

local RANGES = { whisper = true, normal = true, shout = true }

local players = {} -- server ID -> { voice = ID or 0, mode = name, radio = channel, call = server ID or 0 }

local function record(id)
    local p = players[id]
    if not p then
        p = { voice = 0, mode = 'normal', radio = 0, call = 0 }
        players[id] = p
    end
    return p
end

-- The list as it goes to the clients: an array of plain records, so it
-- survives the trip over the network as it is.
local function snapshot()
    local list = {}
    for id, p in pairs(players) do
        list[#list + 1] = { id = id, voice = p.voice, mode = p.mode, radio = p.radio, call = p.call,
            name = GetPlayerName(id) }
    end
    table.sort(list, function(a, b) return a.id < b.id end)
    return list
end

local function share(target)
    TriggerClientEvent('qem-voice:players', target or -1, snapshot())
end

-- A whole number from low to high (also one sent as a string), else nil.
local function wholeNumber(v, low, high)
    v = math.tointeger(tonumber(v))
    if v and v >= low and v <= high then return v end
    return nil
end

-- A player's client script has started: tell it who is who.
RegisterNetEvent('qem-voice:join', function()
    record(source)
    share(source)
end)

-- The player's own voice client ID (0: no voice session).
RegisterNetEvent('qem-voice:voiceId', function(voiceId)
    local id = wholeNumber(voiceId, 0, 65535)
    if id == nil then return end
    local p = record(source)
    if p.voice == id then return end
    -- One voice ID belongs to one player: a reconnected voice client may get
    -- the ID another player had before.
    if id ~= 0 then
        for other, q in pairs(players) do
            if other ~= source and q.voice == id then q.voice = 0 end
        end
    end
    p.voice = id
    share()
end)

RegisterNetEvent('qem-voice:mode', function(mode)
    if not RANGES[mode] then return end
    local p = record(source)
    if p.mode == mode then return end
    p.mode = mode
    share()
end)

RegisterNetEvent('qem-voice:radio', function(channel)
    local c = wholeNumber(channel, 0, 1000)
    if c == nil then return end
    record(source).radio = c
    share()
end)

-- A phone call between two players; 0 hangs up.
local function hangUp(id)
    local p = players[id]
    if p and p.call ~= 0 then
        local other = players[p.call]
        if other and other.call == id then other.call = 0 end
        p.call = 0
    end
end

RegisterNetEvent('qem-voice:call', function(target)
    local id = source
    local to = wholeNumber(target, 0, 1 << 30)
    if to == nil or to == id then return end
    hangUp(id)
    if to ~= 0 and players[to] then
        hangUp(to)
        record(id).call = to
        players[to].call = id
    end
    share()
end)

AddEventHandler('playerDropped', function()
    hangUp(source)
    players[source] = nil
    share()
end)
