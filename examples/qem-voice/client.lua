-- QEM Voice example, client side: every 100 ms the local player's position,
-- the camera's facing and the players within reach go to the UI page, which
-- turns them into the plug-in's position updates; every other player on the
-- voice server is held at the lowest volume by the page. The voice modes
-- (speaking range, radio, phone, whispering to chosen players) are chat
-- commands.
--
--   /voice whisper|normal|shout   how far our own voice carries
--   /radio 3                      join radio channel 3 (0 leaves it)
--   /call 12                      call player 12: it rings until they /answer or /decline
--   /hangup                       end the call (or stop calling)
--   /whisperto 12 14              only players 12 and 14 hear us (no IDs: everyone again)

local TICK_MS = 100
local RANGES = { whisper = 3.0, normal = 15.0, shout = 30.0 } -- metres
local LISTEN_RANGE = RANGES.normal   -- the listener's range; speakers are scaled against it
local REACH = RANGES.shout           -- the farthest any voice carries
local LOS_FLAGS = 17                  -- line of sight through map geometry and objects

local everyone = {}      -- server ID -> the server's record { id, voice, mode, radio, call, name }
local whisperTo = {}     -- the voice IDs that hear us when we whisper to chosen players
local reported = nil     -- the voice ID we told the server

local function notice(text)
    TriggerEvent('chat:addMessage', { args = { 'voice', text } })
end

-- The page learned our voice client ID (0 while there is no voice session).
RegisterNUICallback('voiceId', function(data, cb)
    local id = tonumber(data and data.clientId) or 0
    if id ~= reported then
        reported = id
        TriggerServerEvent('qem-voice:voiceId', id)
    end
    cb('ok')
end)

-- Who is who, for the page: the roster of voice IDs (everyone the page
-- holds at the lowest volume while out of reach) and the names for the
-- speaking indicator.
local function sharePlayers()
    local names = {}
    for _, p in pairs(everyone) do
        if p.voice ~= 0 then names[#names + 1] = { voiceId = p.voice, serverId = p.id, name = p.name } end
    end
    table.sort(names, function(a, b) return a.serverId < b.serverId end)
    SendNUIMessage({ type = 'qem:players', players = names })
end

RegisterNetEvent('qem-voice:players', function(list)
    everyone = {}
    for _, p in ipairs(list) do everyone[p.id] = p end
    sharePlayers()
end)

-- One player's record changed, or a player left.
RegisterNetEvent('qem-voice:player', function(p)
    local before = everyone[p.id]
    everyone[p.id] = p
    if not before or before.voice ~= p.voice or before.name ~= p.name then sharePlayers() end
end)

RegisterNetEvent('qem-voice:gone', function(id)
    if everyone[id] then
        everyone[id] = nil
        sharePlayers()
    end
end)

RegisterNetEvent('qem-voice:notice', function(text) notice(text) end)

-- The camera's facing as a unit vector in game axes (z up) from its
-- rotation in degrees: x pitch, z heading.
local function facing()
    local rot = GetGameplayCamRot(2)
    local pitch, heading = math.rad(rot.x), math.rad(rot.z)
    return { x = -math.sin(heading) * math.cos(pitch), y = math.cos(heading) * math.cos(pitch), z = math.sin(pitch) }
end

local function voiceOf(serverId)
    local p = everyone[serverId]
    return p and p.voice ~= 0 and p.voice or nil
end

local function tick()
    local me = PlayerPedId()
    local here = GetEntityCoords(me)
    local myId = GetPlayerServerId(PlayerId())
    local mine = everyone[myId] or {}

    local nearby = {}
    for _, player in ipairs(GetActivePlayers()) do
        if player ~= PlayerId() then
            local serverId = GetPlayerServerId(player)
            local voice = voiceOf(serverId)
            local ped = GetPlayerPed(player)
            local there = GetEntityCoords(ped)
            local distance = #(there - here)
            if voice and distance <= REACH then
                local theirs = everyone[serverId]
                nearby[#nearby + 1] = {
                    voiceId = voice, serverId = serverId,
                    x = there.x, y = there.y, z = there.z, distance = distance,
                    inVehicle = IsPedInAnyVehicle(ped, false),
                    behindWall = not HasEntityClearLosToEntity(me, ped, LOS_FLAGS),
                    range = RANGES[theirs.mode] or LISTEN_RANGE,
                }
            end
        end
    end

    -- Partners are heard wherever they are: everyone on our radio channel,
    -- and the other end of our call.
    local radio, phone = {}, {}
    for serverId, p in pairs(everyone) do
        if serverId ~= myId and p.voice ~= 0 then
            if (mine.radio or 0) ~= 0 and p.radio == mine.radio then radio[#radio + 1] = p.voice end
            if (mine.call or 0) == serverId and p.call == myId then phone[#phone + 1] = p.voice end
        end
    end
    table.sort(radio)
    table.sort(phone)

    SendNUIMessage({
        type = 'qem:tick',
        position = { x = here.x, y = here.y, z = here.z },
        direction = facing(),
        inVehicle = IsPedInAnyVehicle(me, false),
        voiceRange = LISTEN_RANGE,
        players = nearby,
        radio = radio,
        phone = phone,
        whisper = whisperTo,
    })
end

RegisterCommand('voice', function(_, args)
    local mode = args[1]
    if RANGES[mode] then TriggerServerEvent('qem-voice:mode', mode)
    else notice('/voice whisper, /voice normal or /voice shout') end
end, false)

RegisterCommand('radio', function(_, args)
    TriggerServerEvent('qem-voice:radio', tonumber(args[1]) or 0)
end, false)

RegisterCommand('call', function(_, args)
    local target = tonumber(args[1])
    if target then TriggerServerEvent('qem-voice:call', target) else notice('/call and a player\'s server ID') end
end, false)

RegisterCommand('answer', function() TriggerServerEvent('qem-voice:answer', true) end, false)
RegisterCommand('decline', function() TriggerServerEvent('qem-voice:answer', false) end, false)

RegisterCommand('hangup', function()
    TriggerServerEvent('qem-voice:call', 0)
end, false)

-- Whispering goes to voice IDs: every player named needs one, else the
-- whisper list stays as it was (an empty list would mean everyone hears us).
-- The list keeps those IDs, so a player who later loses their voice ID
-- still does not open the whisper to everyone.
RegisterCommand('whisperto', function(_, args)
    local ids, missing = {}, {}
    for _, a in ipairs(args) do
        local serverId = tonumber(a)
        local voice = serverId and voiceOf(serverId)
        if voice then ids[#ids + 1] = voice else missing[#missing + 1] = a end
    end
    if #missing > 0 then
        notice(('No voice ID for %s: whisper list not changed.'):format(table.concat(missing, ', ')))
        return
    end
    table.sort(ids)
    whisperTo = ids
    notice(#ids > 0 and ('Whispering to %s.'):format(table.concat(args, ', ')) or 'Talking to everyone around.')
end, false)

-- The game's own voice chat would play every voice a second time: off while
-- this resource runs.
NetworkSetVoiceActive(false)
AddEventHandler('onResourceStop', function(name)
    if name == GetCurrentResourceName() then NetworkSetVoiceActive(true) end
end)

CreateThread(function()
    TriggerServerEvent('qem-voice:join')
    while true do
        tick()
        Wait(TICK_MS)
    end
end)
