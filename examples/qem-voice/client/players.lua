-- QEM Voice example, client side: every tick (100 ms) the local player's
-- position, the camera's facing and the players within reach go to the UI
-- page, which turns them into the plug-in's position updates; every other
-- player on the voice server is held at the lowest volume by the page. The
-- voice modes (speaking range, radio, phone, whispering to chosen players)
-- are chat commands and keys; config.json names them (the defaults here).
--
--   /voice whisper|normal|shout   how far our own voice carries (key F11 cycles)
--   /radio 3 [5 7]                listen to channels 3 (5, 7), talk on 3; /radio 0: off
--   /radiotalk 5                  talk on channel 5 of those we listen to
--   key CAPITAL (held)            transmit on the radio
--   /radiovolume 60               the radio at 60 % (1 to 100)
--   /call 12, /answer, /decline, /hangup, /speaker
--   /whisperto 12 14              only players 12 and 14 hear us (no IDs: everyone again)
--   key B (held)                  the megaphone
--
-- This file keeps the server's records of every player and the roster the
-- page holds; the other client files build on it through the table Qem.

-- A bad setting has stopped shared/config.lua with a message naming it: nothing runs.
if not QEM_CONFIG then return end
local CONFIG = QEM_CONFIG
local EVENTS = QEM_EVENTS

Qem = {
    everyone = {},      -- server ID -> the server's record (server/records.lua, `public`)
    talking = {},       -- server ID -> true while the page hears them talk (or us)
    reported = nil,     -- the voice ID we told the server
    recordsChanged = true, -- a server record changed since the tick last looked (client/tick.lua)
    resync = true,      -- the page holds nothing yet: the next tick sends everything
    RANGES = CONFIG.ranges, -- metres: whisper, normal, shout, megaphone
    LISTEN_RANGE = CONFIG.ranges.normal, -- the listener's range; speakers are scaled against it
}

---A line in the player's chat.
---@param text string
function Qem.notice(text)
    TriggerEvent('chat:addMessage', { args = { 'voice', text } })
end

---A chat command; one the settings turn off (false) is not registered:
---then only the exports drive it (the server refuses its events too).
---@param name string|false|nil
---@param fn function
function Qem.command(name, fn)
    if name then RegisterCommand(name, fn, false) end
end

---A key for a command, when both are on in the settings.
---@param name string|false|nil
---@param description string
---@param key string|false|nil
function Qem.keyMapping(name, description, key)
    if name and key then RegisterKeyMapping(name, description, 'keyboard', key) end
end

---@return integer our server ID
function Qem.myServerId() return GetPlayerServerId(PlayerId()) end

---Our own record (an empty table before the server sent it).
---@return table
function Qem.mine() return Qem.everyone[Qem.myServerId()] or {} end

---The server ID of the player with a voice ID, or nil.
---@param voice integer
---@return integer|nil
function Qem.serverIdOf(voice)
    for id, p in pairs(Qem.everyone) do
        if p.voice == voice and voice ~= 0 then return id end
    end
    return nil
end

---The voice ID of a player, or nil when they have none.
---@param serverId integer
---@return integer|nil
function Qem.voiceOf(serverId)
    local p = Qem.everyone[serverId]
    return p and p.voice ~= 0 and p.voice or nil
end

---Nobody hears a player muted by an admin, or one who is dead or unconscious.
---@param p table a record
---@return boolean
function Qem.silenced(p) return p.muted == true or p.down == true end

---Whether a list (nil: none) holds a value.
---@param list table|nil
---@param v any
---@return boolean
function Qem.contains(list, v)
    for _, x in ipairs(list or {}) do if x == v then return true end end
    return false
end

---How far a player's voice carries, in metres.
---@param p table a record
---@return number
function Qem.rangeOf(p)
    if p.megaphone then return Qem.RANGES.megaphone end
    return Qem.RANGES[p.mode] or Qem.LISTEN_RANGE
end

-- The page learned our voice client ID (0 while there is no voice session).
RegisterNUICallback(EVENTS.voiceIdCallback, function(data, cb)
    local id = tonumber(data and data.clientId) or 0
    if id ~= Qem.reported then
        Qem.reported = id
        TriggerServerEvent(EVENTS.voiceId, id)
    end
    cb('ok')
end)

-- Who is who, for the page: the roster of voice IDs (everyone the page
-- holds at the lowest volume while out of reach) and the names for the
-- speaking indicator.
local function sharePlayers()
    local names = {}
    for _, p in pairs(Qem.everyone) do
        if p.voice ~= 0 then names[#names + 1] = { voiceId = p.voice, serverId = p.id, name = p.name } end
    end
    table.sort(names, function(a, b) return a.serverId < b.serverId end)
    SendNUIMessage({ type = EVENTS.rosterMessage, players = names })
end

RegisterNetEvent(EVENTS.players, function(list)
    Qem.recordsChanged = true
    Qem.everyone = {}
    for _, p in ipairs(list) do Qem.everyone[p.id] = p end
    sharePlayers()
end)

-- One player's record changed, or a player left.
RegisterNetEvent(EVENTS.player, function(p)
    local before = Qem.everyone[p.id]
    Qem.everyone[p.id] = p
    Qem.recordsChanged = true
    if not before or before.voice ~= p.voice or before.name ~= p.name then sharePlayers() end
end)

RegisterNetEvent(EVENTS.gone, function(id)
    if Qem.everyone[id] then
        Qem.recordsChanged = true
        Qem.everyone[id] = nil
        Qem.talking[id] = nil
        sharePlayers()
    end
end)

-- The page has (re)started and holds nothing: the next tick sends it
-- everything, and the roster goes again.
RegisterNUICallback(EVENTS.readyCallback, function(_, cb)
    Qem.resync = true
    sharePlayers()
    cb('ok')
end)

RegisterNetEvent(EVENTS.notice, function(text) Qem.notice(text) end)
