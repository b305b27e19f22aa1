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
local SPEAKER_RANGE = CONFIG.calls.speakerRange -- a phone on speaker carries this far
local ACROSS_INTERIORS = 6.0          -- metres: a voice from another interior is heard muffled this close

local everyone = {}      -- server ID -> the server's record (server.lua, `public`)
local whisperTo = {}     -- the voice IDs that hear us when we whisper to chosen players
local reported = nil     -- the voice ID we told the server
local radioVolume = CONFIG.radio.volume -- per cent
local pushed = false     -- the push-to-talk key is held
local wasDown = false    -- our ped was dead or dying at the last tick
local talking = {}       -- server ID -> true while the page hears them talk (or us)
local markerUntil = 0    -- the range circle is drawn until then (game timer)
local recordsChanged = true -- a server record changed since the tick last looked (see `tick`)
local resync = true      -- the page holds nothing yet: the next tick sends everything

local function notice(text)
    TriggerEvent('chat:addMessage', { args = { 'voice', text } })
end

-- A command or key the settings turn off (false) is not registered: then
-- only the exports drive it (the server refuses its events too).
local function command(name, fn)
    if name then RegisterCommand(name, fn, false) end
end
local function keyMapping(name, description, key)
    if name and key then RegisterKeyMapping(name, description, 'keyboard', key) end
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
-- The facial animations come from dictionaries the game streams in: each
-- is requested and waited for (a bounded while) before its first use.
local FACES = { talk = { 'mic_chatter', 'mp_facial' }, still = { 'mood_normal_1', 'facials@gen_male@variations@normal' } }
local dictionaries = {} -- name -> true once loaded

local function loaded(dict)
    if dictionaries[dict] then return true end
    RequestAnimDict(dict)
    for _ = 1, 50 do -- at most 50 frames
        if HasAnimDictLoaded(dict) then
            dictionaries[dict] = true
            return true
        end
        Wait(0)
    end
    return false
end

local faced = {} -- server ID -> the ped that last got the talking face

local function face(ped, on)
    local anim = on and FACES.talk or FACES.still
    if loaded(anim[2]) then PlayFacialAnim(ped, anim[1], anim[2]) end
end

local function lips(serverId, on)
    local player = serverId == myServerId() and PlayerId() or GetPlayerFromServerId(serverId)
    if player == -1 then
        faced[serverId] = nil
        return
    end
    local ped = GetPlayerPed(player)
    faced[serverId] = on and ped or nil
    local dict = (on and FACES.talk or FACES.still)[2]
    if dictionaries[dict] then face(ped, on) else CreateThread(function() face(ped, on) end) end
end

-- A talking player whose ped is new (respawned, or streamed in again) gets
-- the talking face again: checked each tick.
local function refaceTalkers()
    for serverId in pairs(talking) do
        local player = serverId == myServerId() and PlayerId() or GetPlayerFromServerId(serverId)
        local ped = player ~= -1 and GetPlayerPed(player) or 0
        if ped ~= 0 and faced[serverId] ~= ped then
            faced[serverId] = ped
            CreateThread(function() face(ped, true) end)
        end
    end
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
    recordsChanged = true
    everyone = {}
    for _, p in ipairs(list) do everyone[p.id] = p end
    sharePlayers()
end)

-- One player's record changed, or a player left.
RegisterNetEvent('qem-voice:player', function(p)
    local before = everyone[p.id]
    everyone[p.id] = p
    recordsChanged = true
    if not before or before.voice ~= p.voice or before.name ~= p.name then sharePlayers() end
end)

RegisterNetEvent('qem-voice:gone', function(id)
    if everyone[id] then
        recordsChanged = true
        everyone[id] = nil
        talking[id] = nil
        sharePlayers()
    end
end)

-- The page has (re)started and holds nothing: the next tick sends it
-- everything, and the roster goes again.
RegisterNUICallback('ready', function(_, cb)
    resync = true
    sharePlayers()
    cb('ok')
end)

RegisterNetEvent('qem-voice:notice', function(text) notice(text) end)

-- A sound the server asks for (busy, the other end hung up): the page plays it.
RegisterNetEvent('qem-voice:sound', function(name)
    if name == 'busy' or name == 'hangup' then SendNUIMessage({ type = 'qem:sound', sound = name }) end
end)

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

-- What the page holds, so that a tick sends it only what changed: the
-- nearby players by voice ID, and every other field as last sent. A page
-- that starts asks for everything (the `ready` callback).
local shown = {}     -- voice ID -> the nearby entry the page holds
local shownAt = {}   -- voice ID -> the tick that last found them near
local sent = {}      -- field -> the value the page holds
local ticks = 0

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

-- What follows from the server's records alone, worked out again only when
-- a record changed (`recordsChanged`): who we hear on the radio and the
-- phone, the members of our talk channel, our call, the calls on speaker.
local heard = { radio = {}, phone = {}, me = {}, onSpeaker = {}, speakerCalls = {}, audible = {} }
local shownCount = 0 -- entries in `shown`
local camera = { pitch = nil, heading = nil, direction = nil } -- the facing last worked out

-- Equal values, tables compared field by field.
local function same(a, b)
    if a == b then return true end
    if type(a) ~= 'table' or type(b) ~= 'table' then return false end
    for k, v in pairs(a) do if not same(v, b[k]) then return false end end
    for k in pairs(b) do if a[k] == nil then return false end end
    return true
end

local function workOutPartners(myId, mine)
    -- Who may be heard nearby, and how far they carry: everyone with a
    -- voice ID who is not silenced.
    local audible = {}
    for serverId, p in pairs(everyone) do
        if serverId ~= myId and p.voice ~= 0 and not silenced(p) then
            audible[serverId] = { voice = p.voice, range = rangeOf(p), bucket = p.bucket or 0 }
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
    -- the other end from their phone (where they are, below).
    local onSpeaker, speakerCalls = {}, {}
    for serverId, p in pairs(everyone) do
        local other = everyone[p.call or 0]
        if p.speaker and other and other.call == serverId and other.id ~= myId and serverId ~= myId
            and other.voice ~= 0 and not silenced(other) and not contains(phone, other.voice)
            and not contains(radio, other.voice) then
            onSpeaker[serverId] = true
            speakerCalls[#speakerCalls + 1] = { holder = serverId, voice = other.voice }
        end
    end
    table.sort(speakerCalls, function(a, b) return a.holder < b.holder end)

    -- Calls: ringing for us, our own call ringing, in a call.
    local call = { state = 'none' }
    if (mine.call or 0) ~= 0 then call = { state = 'connected', with = mine.call, speaker = mine.speaker == true }
    elseif (mine.ringing or 0) ~= 0 then call = { state = 'calling', with = mine.ringing }
    else
        for serverId, p in pairs(everyone) do
            if p.ringing == myId then call = { state = 'ringing', with = serverId } end
        end
    end
    local me = {
        range = mine.megaphone and 'megaphone' or (mine.mode or 'normal'), metres = rangeOf(mine),
        muted = mine.muted == true, down = mine.down == true,
        transmitting = (mine.tx or 0) ~= 0,
        channels = mine.channels or {}, talkChannel = mine.radio or 0, members = members,
        call = call, clicks = CONFIG.radio.clicks,
    }
    heard = { radio = radio, phone = phone, me = me, onSpeaker = onSpeaker, speakerCalls = speakerCalls,
        audible = audible }
end

-- A field of the tick message, when the page does not hold that value yet.
local function put(m, field, value)
    if resync or not same(sent[field], value) then
        sent[field] = value
        m[field] = value
    end
end

local function byServerId(a, b) return a.serverId < b.serverId end

-- The functions the tick calls for every player, looked up once.
local GetActivePlayers, GetPlayerServerId, GetPlayerPed = GetActivePlayers, GetPlayerServerId, GetPlayerPed
local GetEntityCoords, GetInteriorFromEntity = GetEntityCoords, GetInteriorFromEntity
local IsPedInAnyVehicle, HasEntityClearLosToEntity = IsPedInAnyVehicle, HasEntityClearLosToEntity
local sqrt = math.sqrt

local function tick()
    ticks = ticks + 1
    local me = PlayerPedId()
    local here = GetEntityCoords(me)
    local hx, hy, hz = here.x, here.y, here.z
    local myId = myServerId()
    local mine = everyone[myId] or {}

    refaceTalkers()
    local down = IsPedDeadOrDying(me, true) == true
    if down ~= wasDown then
        wasDown = down
        TriggerServerEvent('qem-voice:down', down)
    end
    if recordsChanged then
        recordsChanged = false
        workOutPartners(myId, mine)
    end

    -- Another dimension: not heard (radio and phone still are). Another
    -- interior, or outside while we are inside: heard muffled within
    -- ACROSS_INTERIORS (through a shop's door), not at all farther away.
    local myInterior = GetInteriorFromEntity(me)
    local myBucket = mine.bucket or 0
    local myPlayer = PlayerId()
    local onSpeaker, audible = heard.onSpeaker, heard.audible
    local phones = nil -- server ID -> where the phone on speaker is
    local changed, n, seen = {}, 0, 0
    for _, player in ipairs(GetActivePlayers()) do
        if player ~= myPlayer then
            local serverId = GetPlayerServerId(player)
            local a = audible[serverId]
            local speaker = onSpeaker[serverId]
            if (a and a.bucket == myBucket) or speaker then
                local ped = GetPlayerPed(player)
                local there = GetEntityCoords(ped)
                local x, y, z = there.x, there.y, there.z
                local dx, dy, dz = x - hx, y - hy, z - hz
                local distance = sqrt(dx * dx + dy * dy + dz * dz)
                if speaker then
                    phones = phones or {}
                    phones[serverId] = { x = x, y = y, z = z, distance = distance, ped = ped }
                end
                if a and a.bucket == myBucket and distance <= REACH then
                    local inside = GetInteriorFromEntity(ped) == myInterior
                    if inside or distance <= ACROSS_INTERIORS then
                        local inVehicle = IsPedInAnyVehicle(ped, false)
                        local behindWall = not inside or not HasEntityClearLosToEntity(me, ped, LOS_FLAGS)
                        local voice, range = a.voice, a.range
                        local e = shown[voice]
                        if not e then
                            e = { voiceId = voice, serverId = serverId, x = x, y = y, z = z, distance = distance,
                                inVehicle = inVehicle, behindWall = behindWall, range = range }
                            shown[voice] = e
                            shownCount = shownCount + 1
                            n = n + 1
                            changed[n] = e
                        elseif e.x ~= x or e.y ~= y or e.z ~= z or e.distance ~= distance or e.inVehicle ~= inVehicle
                            or e.behindWall ~= behindWall or e.range ~= range or e.serverId ~= serverId then
                            e.serverId, e.x, e.y, e.z, e.distance = serverId, x, y, z, distance
                            e.inVehicle, e.behindWall, e.range = inVehicle, behindWall, range
                            n = n + 1
                            changed[n] = e
                        end
                        if shownAt[voice] ~= ticks then
                            shownAt[voice] = ticks
                            seen = seen + 1
                        end
                    end
                end
            end
        end
    end
    -- Those no longer near: looked for only when fewer were seen than the page holds.
    local gone = nil
    if seen < shownCount then
        for voice in pairs(shown) do
            if shownAt[voice] ~= ticks then
                shown[voice], shownAt[voice] = nil, nil
                shownCount = shownCount - 1
                gone = gone or {}
                gone[#gone + 1] = voice
            end
        end
    end

    -- The other end of a call on speaker near us, from that phone, by the
    -- rules of nearby voices: the same dimension, muffled through a wall
    -- or from another interior close by.
    local speakers = {}
    for _, s in ipairs(heard.speakerCalls) do
        local w = phones and phones[s.holder]
        local holder = everyone[s.holder]
        if w and w.distance <= SPEAKER_RANGE and (holder.bucket or 0) == myBucket then
            local inside = GetInteriorFromEntity(w.ped) == myInterior
            if inside or w.distance <= ACROSS_INTERIORS then
                speakers[#speakers + 1] = { voiceId = s.voice, x = w.x, y = w.y, z = w.z, distance = w.distance,
                    range = SPEAKER_RANGE,
                    behindWall = not inside or not HasEntityClearLosToEntity(me, w.ped, LOS_FLAGS) }
            end
        end
    end

    local m = { type = 'qem:tick' }
    local at = sent.position
    if resync or not at or at.x ~= hx or at.y ~= hy or at.z ~= hz then
        at = { x = hx, y = hy, z = hz }
        sent.position = at
        m.position = at
    end
    -- The camera's facing as a unit vector in game axes (z up) from its
    -- rotation in degrees: x pitch, z heading.
    local rot = GetGameplayCamRot(2)
    if resync or camera.pitch ~= rot.x or camera.heading ~= rot.z then
        camera.pitch, camera.heading = rot.x, rot.z
        local pitch, heading = math.rad(rot.x), math.rad(rot.z)
        camera.direction = { x = -math.sin(heading) * math.cos(pitch), y = math.cos(heading) * math.cos(pitch),
            z = math.sin(pitch) }
    end
    put(m, 'direction', camera.direction)
    put(m, 'inVehicle', IsPedInAnyVehicle(me, false))
    put(m, 'voiceRange', LISTEN_RANGE)
    if resync then
        local all = {}
        for _, e in pairs(shown) do all[#all + 1] = e end
        table.sort(all, byServerId)
        m.players = all
    else
        if n > 0 then m.playersChanged = changed end
        if gone then
            table.sort(gone)
            m.playersGone = gone
        end
    end
    put(m, 'radio', heard.radio)
    put(m, 'radioVolume', volumeDb(radioVolume))
    put(m, 'phone', heard.phone)
    put(m, 'speakers', speakers)
    put(m, 'whisper', whisperTo)
    put(m, 'letThrough', letThrough())
    put(m, 'me', heard.me)
    put(m, 'hud', CONFIG.indicator)
    resync = false
    SendNUIMessage(m)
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

command(COMMANDS.voice, function(_, args)
    if not setRange(args[1]) then notice(('/%s whisper, normal or shout'):format(COMMANDS.voice)) end
end)

-- The range key: whisper, normal, shout, whisper, ...
command(COMMANDS.range, function()
    local mode = (everyone[myServerId()] or {}).mode or 'normal'
    local i = 1
    for k, m in ipairs(CYCLE) do if m == mode then i = k end end
    setRange(CYCLE[i % #CYCLE + 1])
end)
keyMapping(COMMANDS.range, 'Voice: whisper, normal, shout', KEYS.range)

command(COMMANDS.radio, function(_, args)
    local channels = {}
    for _, a in ipairs(args) do channels[#channels + 1] = tonumber(a) or -1 end
    if #channels == 0 then channels = { 0 } end
    TriggerServerEvent('qem-voice:radio', channels)
end)

command(COMMANDS.radioTalk, function(_, args)
    TriggerServerEvent('qem-voice:radioTalk', tonumber(args[1]) or -1)
end)

-- Push to talk on the radio: heard on the channel only while the key is held.
local pushToTalk = COMMANDS.radioTalk and KEYS.radioTalk and COMMANDS.radioTalk
command(pushToTalk and '+' .. pushToTalk, function()
    if pushed then return end
    pushed = true
    TriggerServerEvent('qem-voice:transmit', true)
end)
command(pushToTalk and '-' .. pushToTalk, function()
    if not pushed then return end
    pushed = false
    TriggerServerEvent('qem-voice:transmit', false)
end)
keyMapping(pushToTalk and '+' .. pushToTalk, 'Radio: push to talk', KEYS.radioTalk)

-- The radio's volume, kept by the server for the player's next visit.
local function setRadioVolume(v)
    radioVolume = v
    TriggerServerEvent('qem-voice:radioVolume', v)
end
RegisterNetEvent('qem-voice:radioVolume', function(v)
    v = tonumber(v)
    if v and v >= 1 and v <= 100 then radioVolume = v end
end)

command(COMMANDS.radioVolume, function(_, args)
    local v = tonumber(args[1])
    if not v or v < 1 or v > 100 then
        notice(('/%s and 1 to 100 (per cent)'):format(COMMANDS.radioVolume))
        return
    end
    setRadioVolume(v)
end)

-- The megaphone (or a vehicle's loudspeaker) while the key is held.
local megaphone = COMMANDS.megaphone and KEYS.megaphone and COMMANDS.megaphone
command(megaphone and '+' .. megaphone, function()
    TriggerServerEvent('qem-voice:megaphone', true)
    showRange()
end)
command(megaphone and '-' .. megaphone, function() TriggerServerEvent('qem-voice:megaphone', false) end)
keyMapping(megaphone and '+' .. megaphone, 'Voice: megaphone', KEYS.megaphone)

command(COMMANDS.call, function(_, args)
    local target = tonumber(args[1])
    if target then TriggerServerEvent('qem-voice:call', target)
    else notice(('/%s and a player\'s server ID'):format(COMMANDS.call)) end
end)

command(COMMANDS.answer, function() TriggerServerEvent('qem-voice:answer', true) end)
command(COMMANDS.decline, function() TriggerServerEvent('qem-voice:answer', false) end)
command(COMMANDS.hangup, function() TriggerServerEvent('qem-voice:call', 0) end)
command(COMMANDS.speaker, function()
    local mine = everyone[myServerId()] or {}
    TriggerServerEvent('qem-voice:speaker', not mine.speaker)
end)

-- Whispering goes to voice IDs: every player named needs one, else the
-- whisper list stays as it was (an empty list would mean everyone hears us).
-- The list keeps those IDs, so a player who later loses their voice ID
-- still does not open the whisper to everyone.
command(COMMANDS.whisperTo, function(_, args)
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
end)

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
    setRadioVolume(v)
    return true
end)
exports('isMuted', function() return (everyone[myServerId()] or {}).muted == true end)

-- The platform's own voice chat would play every voice a second time: off
-- while this resource runs (its Mumble client; the server's side of it is in
-- examples/README).
MumbleSetActive(false)
AddEventHandler('onResourceStop', function(name)
    if name == GetCurrentResourceName() then MumbleSetActive(true) end
end)

-- The settings this client read, for the server's check (settings.lua): a
-- convar set with set instead of setr is seen by the server alone.
local function settingsRead()
    local out = {}
    for _, path in ipairs(QEM_CLIENT_READ) do
        local t = CONFIG
        for part in path:gmatch('[^.]+') do t = type(t) == 'table' and t[part] or nil end
        out[path] = t
    end
    return out
end

CreateThread(function()
    TriggerServerEvent('qem-voice:settings', settingsRead())
    TriggerServerEvent('qem-voice:join')
    while true do
        tick()
        Wait(TICK_MS)
    end
end)
