-- QEM Voice example, client side: lip sync. The page tells who starts and
-- stops talking (our own voice as well); their ped moves its lips, and other
-- resources get the event qem-voice:talking (server ID, talking). The page's
-- sounds reach other resources as qem-voice:played (name).

if not QEM_CONFIG then return end
local EVENTS = QEM_EVENTS

-- The facial animations come from dictionaries the game streams in: each
-- is requested and waited for (a bounded while) before its first use.
local FACES = { talk = { 'mic_chatter', 'mp_facial' }, still = { 'mood_normal_1', 'facials@gen_male@variations@normal' } }
local DICTIONARY_FRAMES = 50 -- frames a dictionary is waited for at most
local dictionaries = {} -- name -> true once loaded
local faced = {} -- server ID -> the ped that last got the talking face

local function loaded(dict)
    if dictionaries[dict] then return true end
    RequestAnimDict(dict)
    for _ = 1, DICTIONARY_FRAMES do
        if HasAnimDictLoaded(dict) then
            dictionaries[dict] = true
            return true
        end
        Wait(0)
    end
    return false
end

local function face(ped, on)
    local anim = on and FACES.talk or FACES.still
    if loaded(anim[2]) then PlayFacialAnim(ped, anim[1], anim[2]) end
end

-- The game's player index of a server ID (-1: not streamed in).
local function playerOf(serverId)
    return serverId == Qem.myServerId() and PlayerId() or GetPlayerFromServerId(serverId)
end

local function lips(serverId, on)
    local player = playerOf(serverId)
    if player == -1 then
        faced[serverId] = nil
        return
    end
    local ped = GetPlayerPed(player)
    faced[serverId] = on and ped or nil
    local dict = (on and FACES.talk or FACES.still)[2]
    if dictionaries[dict] then face(ped, on) else CreateThread(function() face(ped, on) end) end
end

---A talking player whose ped is new (respawned, or streamed in again) gets
---the talking face again: checked each tick.
function Qem.refaceTalkers()
    for serverId in pairs(Qem.talking) do
        local player = playerOf(serverId)
        local ped = player ~= -1 and GetPlayerPed(player) or 0
        if ped ~= 0 and faced[serverId] ~= ped then
            faced[serverId] = ped
            CreateThread(function() face(ped, true) end)
        end
    end
end

RegisterNUICallback(EVENTS.talkingCallback, function(data, cb)
    local voice = math.tointeger(tonumber(data and data.clientId))
    local serverId = voice and (voice == Qem.reported and Qem.myServerId() or Qem.serverIdOf(voice))
    if serverId then
        local on = data.talking == true
        if (Qem.talking[serverId] == true) ~= on then
            Qem.talking[serverId] = on or nil
            lips(serverId, on)
            TriggerEvent(EVENTS.talking, serverId, on)
        end
    end
    cb('ok')
end)

-- A sound the page played (radio clicks, ringing, busy).
RegisterNUICallback(EVENTS.soundCallback, function(data, cb)
    if type(data) == 'table' and type(data.name) == 'string' then TriggerEvent(EVENTS.played, data.name) end
    cb('ok')
end)
