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

-- A bad setting has stopped config.lua with a message naming it: nothing runs.
if not QEM_CONFIG then return end
local CONFIG = QEM_CONFIG
local COMMANDS, KEYS = CONFIG.commands, CONFIG.keys
local TICK_MS = CONFIG.tickMs
local RANGES = CONFIG.ranges         -- metres: whisper, normal, shout, megaphone
local CYCLE = { 'whisper', 'normal', 'shout' }
local LISTEN_RANGE = RANGES.normal   -- the listener's range; speakers are scaled against it
local REACH = CONFIG.reach           -- players farther away are held at the lowest volume
local LOS_FLAGS = 17                  -- line of sight through map geometry and objects

local everyone = {}      -- server ID -> the server's record (server.lua, `public`)
local whisperTo = {}     -- the voice IDs that hear us when we whisper to chosen players
local reported = nil     -- the voice ID we told the server
local radioVolume = CONFIG.radio.volume -- per cent
local pushed = false     -- the push-to-talk key is held
local wasDown = false    -- our ped was dead or dying at the last tick
local talking = {}       -- server ID -> true while the page hears them talk (or us)
local markerUntil = 0    -- the range circle is drawn until then (game timer)

local function notice(text)
    TriggerEvent('chat:addMessage', { args = { 'voice', text } })
end

local function myServerId() return GetPlayerServerId(PlayerId()) end

-- The page learned our voice client ID (0 while there is no voice session).
RegisterNUICallback('voiceId', function(data, cb)
    local id = tonumber(data and data.clientId) or 0
    if id ~= reported then
        reported = id
        TriggerServerEvent('qem-voice:voiceId', id)
    end
    cb('ok')
end)

local function serverIdOf(voice)
    for id, p in pairs(everyone) do
        if p.voice == voice and voice ~= 0 then return id end
    end
    return nil
end

-- Lip sync: the page tells who starts and stops talking (our own voice as
-- well); their ped moves its lips, and other resources get the event
-- qem-voice:talking (server ID, talking).
local function lips(serverId, on)
    local player = serverId == myServerId() and PlayerId() or GetPlayerFromServerId(serverId)
    if player == -1 then return end
    local ped = GetPlayerPed(player)
    if on then PlayFacialAnim(ped, 'mic_chatter', 'mp_facial')
    else PlayFacialAnim(ped, 'mood_normal_1', 'facials@gen_male@variations@normal') end
end

RegisterNUICallback('talking', function(data, cb)
    local voice = math.tointeger(tonumber(data and data.clientId))
    local serverId = voice and (voice == reported and myServerId() or serverIdOf(voice))
    if serverId then
        local on = data.talking == true
        if (talking[serverId] == true) ~= on then
            talking[serverId] = on or nil
            lips(serverId, on)
            TriggerEvent('qem-voice:talking', serverId, on)
        end
    end
    cb('ok')
end)

-- A sound the page played (radio clicks, ringing, busy): for other
-- resources, as the event qem-voice:played (name).
RegisterNUICallback('sound', function(data, cb)
    if type(data) == 'table' and type(data.name) == 'string' then TriggerEvent('qem-voice:played', data.name) end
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
        talking[id] = nil
        sharePlayers()
    end
end)

RegisterNetEvent('qem-voice:notice', function(text) notice(text) end)

-- A sound the server asks for (busy, the other end hung up): the page plays it.
RegisterNetEvent('qem-voice:sound', function(name)
    if name == 'busy' or name == 'hangup' then SendNUIMessage({ type = 'qem:sound', sound = name }) end
end)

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

-- Nobody hears a player muted by an admin, or one who is dead or unconscious.
local function silenced(p) return p.muted == true or p.down == true end

local function contains(list, v)
    for _, x in ipairs(list or {}) do if x == v then return true end end
    return false
end

local function rangeOf(p)
    if p.megaphone then return RANGES.megaphone end
    return RANGES[p.mode] or LISTEN_RANGE
end

-- Per cent to dB, as an amplitude: 100 % is 0 dB, 50 % about -6 dB.
local function volumeDb(percent)
    return math.max(-40.0, 20 * math.log(percent / 100, 10))
end

-- Who whispers to us (the server tells each target alone) and the voices the
-- settings let through (the server's staff): the page lets them through
-- wherever they are, while everyone else it does not place in reach is silent.
local whisperedBy = {} -- server ID -> true
RegisterNetEvent('qem-voice:whisperedBy', function(serverId, on)
    whisperedBy[serverId] = on == true or nil
end)

local function letThrough()
    local ids, seen = {}, {}
    local function add(v)
        if v and v ~= 0 and not seen[v] then
            seen[v] = true
            ids[#ids + 1] = v
        end
    end
    for _, v in ipairs(CONFIG.letThrough) do add(v) end
    for serverId in pairs(whisperedBy) do
        local p = everyone[serverId]
        if p and not silenced(p) then add(p.voice) end
    end
    table.sort(ids)
    return ids
end

local function tick()
    local me = PlayerPedId()
    local here = GetEntityCoords(me)
    local myId = myServerId()
    local mine = everyone[myId] or {}

    local down = IsPedDeadOrDying(me, true) == true
    if down ~= wasDown then
        wasDown = down
        TriggerServerEvent('qem-voice:down', down)
    end

    local myInterior = GetInteriorFromEntity(me)
    local nearby, where = {}, {}
    for _, player in ipairs(GetActivePlayers()) do
        if player ~= PlayerId() then
            local serverId = GetPlayerServerId(player)
            local voice = voiceOf(serverId)
            local theirs = everyone[serverId]
            local ped = GetPlayerPed(player)
            local there = GetEntityCoords(ped)
            local distance = #(there - here)
            where[serverId] = { at = there, distance = distance }
            -- Another interior or another dimension: not heard (radio and phone still are).
            if voice and distance <= REACH and not silenced(theirs) and GetInteriorFromEntity(ped) == myInterior
                and (theirs.bucket or 0) == (mine.bucket or 0) then
                nearby[#nearby + 1] = {
                    voiceId = voice, serverId = serverId,
                    x = there.x, y = there.y, z = there.z, distance = distance,
                    inVehicle = IsPedInAnyVehicle(ped, false),
                    behindWall = not HasEntityClearLosToEntity(me, ped, LOS_FLAGS),
                    range = rangeOf(theirs),
                }
            end
        end
    end

    -- Partners are heard wherever they are: everyone who transmits on a
    -- channel we listen to, and the other end of our call.
    local radio, phone, members = {}, {}, {}
    for serverId, p in pairs(everyone) do
        if serverId ~= myId and p.voice ~= 0 and not silenced(p) then
            if (p.tx or 0) ~= 0 and contains(mine.channels, p.tx) then radio[#radio + 1] = p.voice end
            if (mine.call or 0) == serverId and p.call == myId then phone[#phone + 1] = p.voice end
        end
        if (mine.radio or 0) ~= 0 and contains(p.channels, mine.radio) then
            members[#members + 1] = { serverId = serverId, name = p.name, talking = (p.tx or 0) == mine.radio }
        end
    end
    table.sort(radio)
    table.sort(phone)
    table.sort(members, function(a, b) return a.serverId < b.serverId end)

    -- Speaker mode: a player near us whose call is on speaker lets us hear
    -- the other end from their phone, quieter and with the radio's sound.
    local speakers = {}
    for serverId, p in pairs(everyone) do
        local other = everyone[p.call or 0]
        local w = where[serverId]
        if p.speaker and other and other.call == serverId and other.id ~= myId and serverId ~= myId and w
            and w.distance <= CONFIG.calls.speakerRange and other.voice ~= 0 and not silenced(other)
            and not contains(phone, other.voice) and not contains(radio, other.voice) then
            speakers[#speakers + 1] = { voiceId = other.voice, x = w.at.x, y = w.at.y, z = w.at.z,
                distance = w.distance, range = CONFIG.calls.speakerRange }
        end
    end

    -- Calls: ringing for us, our own call ringing, in a call.
    local call = { state = 'none' }
    if (mine.call or 0) ~= 0 then call = { state = 'connected', with = mine.call, speaker = mine.speaker == true }
    elseif (mine.ringing or 0) ~= 0 then call = { state = 'calling', with = mine.ringing }
    else
        for serverId, p in pairs(everyone) do
            if p.ringing == myId then call = { state = 'ringing', with = serverId } end
        end
    end

    SendNUIMessage({
        type = 'qem:tick',
        position = { x = here.x, y = here.y, z = here.z },
        direction = facing(),
        inVehicle = IsPedInAnyVehicle(me, false),
        voiceRange = LISTEN_RANGE,
        players = nearby,
        radio = radio,
        radioVolume = volumeDb(radioVolume),
        phone = phone,
        speakers = speakers,
        whisper = whisperTo,
        letThrough = letThrough(),
        me = {
            range = mine.megaphone and 'megaphone' or (mine.mode or 'normal'), metres = rangeOf(mine),
            muted = mine.muted == true, down = mine.down == true,
            transmitting = (mine.tx or 0) ~= 0,
            channels = mine.channels or {}, talkChannel = mine.radio or 0, members = members,
            call = call, clicks = CONFIG.radio.clicks,
        },
        hud = CONFIG.indicator,
    })
end

-- The range circle on the ground, for a moment after the range changed.
local function showRange()
    local first = markerUntil <= GetGameTimer()
    markerUntil = GetGameTimer() + CONFIG.marker.seconds * 1000
    if not first then return end
    CreateThread(function()
        while GetGameTimer() < markerUntil do
            local at = GetEntityCoords(PlayerPedId())
            local mine = everyone[myServerId()] or {}
            local r = rangeOf(mine)
            DrawMarker(1, at.x, at.y, at.z - 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, r * 2, r * 2, 0.4,
                80, 200, 255, 60, false, false, 2, false, nil, nil, false)
            Wait(0)
        end
    end)
end

local function setRange(mode)
    if not CONFIG.ranges[mode] or mode == 'megaphone' then return false end
    -- The HUD and the circle follow the server's record (it may refuse a
    -- change made too often).
    TriggerServerEvent('qem-voice:mode', mode)
    showRange()
    return true
end

RegisterCommand(COMMANDS.voice, function(_, args)
    if not setRange(args[1]) then notice(('/%s whisper, normal or shout'):format(COMMANDS.voice)) end
end, false)

-- The range key: whisper, normal, shout, whisper, ...
RegisterCommand(COMMANDS.range, function()
    local mode = (everyone[myServerId()] or {}).mode or 'normal'
    local i = 1
    for k, m in ipairs(CYCLE) do if m == mode then i = k end end
    setRange(CYCLE[i % #CYCLE + 1])
end, false)
RegisterKeyMapping(COMMANDS.range, 'Voice: whisper, normal, shout', 'keyboard', KEYS.range)

RegisterCommand(COMMANDS.radio, function(_, args)
    local channels = {}
    for _, a in ipairs(args) do channels[#channels + 1] = tonumber(a) or -1 end
    if #channels == 0 then channels = { 0 } end
    TriggerServerEvent('qem-voice:radio', channels)
end, false)

RegisterCommand(COMMANDS.radioTalk, function(_, args)
    TriggerServerEvent('qem-voice:radioTalk', tonumber(args[1]) or -1)
end, false)

-- Push to talk on the radio: heard on the channel only while the key is held.
RegisterCommand('+' .. COMMANDS.radioTalk, function()
    if pushed then return end
    pushed = true
    TriggerServerEvent('qem-voice:transmit', true)
end, false)
RegisterCommand('-' .. COMMANDS.radioTalk, function()
    if not pushed then return end
    pushed = false
    TriggerServerEvent('qem-voice:transmit', false)
end, false)
RegisterKeyMapping('+' .. COMMANDS.radioTalk, 'Radio: push to talk', 'keyboard', KEYS.radioTalk)

RegisterCommand(COMMANDS.radioVolume, function(_, args)
    local v = tonumber(args[1])
    if not v or v < 1 or v > 100 then
        notice(('/%s and 1 to 100 (per cent)'):format(COMMANDS.radioVolume))
        return
    end
    radioVolume = v
end, false)

-- The megaphone (or a vehicle's loudspeaker) while the key is held.
RegisterCommand('+' .. COMMANDS.megaphone, function()
    TriggerServerEvent('qem-voice:megaphone', true)
    showRange()
end, false)
RegisterCommand('-' .. COMMANDS.megaphone, function() TriggerServerEvent('qem-voice:megaphone', false) end, false)
RegisterKeyMapping('+' .. COMMANDS.megaphone, 'Voice: megaphone', 'keyboard', KEYS.megaphone)

RegisterCommand(COMMANDS.call, function(_, args)
    local target = tonumber(args[1])
    if target then TriggerServerEvent('qem-voice:call', target)
    else notice(('/%s and a player\'s server ID'):format(COMMANDS.call)) end
end, false)

RegisterCommand(COMMANDS.answer, function() TriggerServerEvent('qem-voice:answer', true) end, false)
RegisterCommand(COMMANDS.decline, function() TriggerServerEvent('qem-voice:answer', false) end, false)
RegisterCommand(COMMANDS.hangup, function() TriggerServerEvent('qem-voice:call', 0) end, false)
RegisterCommand(COMMANDS.speaker, function()
    local mine = everyone[myServerId()] or {}
    TriggerServerEvent('qem-voice:speaker', not mine.speaker)
end, false)

-- Whispering goes to voice IDs: every player named needs one, else the
-- whisper list stays as it was (an empty list would mean everyone hears us).
-- The list keeps those IDs, so a player who later loses their voice ID
-- still does not open the whisper to everyone.
RegisterCommand(COMMANDS.whisperTo, function(_, args)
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
    TriggerServerEvent('qem-voice:whisperTo', args) -- so that those we whisper to let us through
    notice(#ids > 0 and ('Whispering to %s.'):format(table.concat(args, ', ')) or 'Talking to everyone around.')
end, false)

-- ---- for other client scripts: exports['qem-voice']:name(...) --------------

exports('isTalking', function(serverId) return talking[tonumber(serverId)] == true end)
exports('getTalking', function()
    local out = {}
    for id in pairs(talking) do out[#out + 1] = id end
    table.sort(out)
    return out
end)
exports('setRange', setRange)
exports('getRange', function() return (everyone[myServerId()] or {}).mode or 'normal' end)
exports('setRadioVolume', function(percent)
    local v = tonumber(percent)
    if not v or v < 1 or v > 100 then return false end
    radioVolume = v
    return true
end)
exports('isMuted', function() return (everyone[myServerId()] or {}).muted == true end)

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
