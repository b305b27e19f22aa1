-- QEM Voice example, client side: the tick. Every tick the page gets what
-- changed since the last one: our position and facing, the nearby players
-- that moved, came or went, and every other field when its value changed.
-- A page that starts asks for everything (the `ready` callback).

if not QEM_CONFIG then return end
local CONFIG = QEM_CONFIG
local EVENTS = QEM_EVENTS
local REACH = CONFIG.reach           -- players farther away are held at the lowest volume
local LOS_FLAGS = 17                  -- line of sight through map geometry and objects
local SPEAKER_RANGE = CONFIG.calls.speakerRange -- a phone on speaker carries this far
local ACROSS_INTERIORS = 6.0          -- metres: a voice from another interior is heard muffled this close

-- What the page holds: the nearby players by voice ID, and every other
-- field as last sent.
local shown = {}     -- voice ID -> the nearby entry the page holds
local shownAt = {}   -- voice ID -> the tick that last found them near
local shownCount = 0 -- entries in `shown`
local sent = {}      -- field -> the value the page holds
local ticks = 0
local wasDown = false    -- our ped was dead or dying at the last tick
local camera = { pitch = nil, heading = nil, direction = nil } -- the facing last worked out

-- The functions the tick calls for every player, looked up once.
local GetActivePlayers, GetPlayerServerId, GetPlayerPed = GetActivePlayers, GetPlayerServerId, GetPlayerPed
local GetEntityCoords, GetInteriorFromEntity = GetEntityCoords, GetInteriorFromEntity
local IsPedInAnyVehicle, HasEntityClearLosToEntity = IsPedInAnyVehicle, HasEntityClearLosToEntity
local sqrt = math.sqrt

-- Equal values, tables compared field by field.
local function same(a, b)
    if a == b then return true end
    if type(a) ~= 'table' or type(b) ~= 'table' then return false end
    for k, v in pairs(a) do if not same(v, b[k]) then return false end end
    for k in pairs(b) do if a[k] == nil then return false end end
    return true
end

-- A field of the tick message, when the page does not hold that value yet.
local function put(m, field, value)
    if Qem.resync or not same(sent[field], value) then
        sent[field] = value
        m[field] = value
    end
end

local function byServerId(a, b) return a.serverId < b.serverId end

-- Our ped dead or dying, or alive again: the server is told.
local function reportDown(me)
    local down = IsPedDeadOrDying(me, true) == true
    if down ~= wasDown then
        wasDown = down
        TriggerServerEvent(EVENTS.down, down)
    end
end

-- The page's entry for a nearby voice, made or brought up to date; returns
-- it when the page must be told.
local function placed(voice, serverId, x, y, z, distance, inVehicle, behindWall, range)
    local e = shown[voice]
    if not e then
        e = { voiceId = voice, serverId = serverId, x = x, y = y, z = z, distance = distance,
            inVehicle = inVehicle, behindWall = behindWall, range = range }
        shown[voice] = e
        shownCount = shownCount + 1
        return e
    end
    if e.x ~= x or e.y ~= y or e.z ~= z or e.distance ~= distance or e.inVehicle ~= inVehicle
        or e.behindWall ~= behindWall or e.range ~= range or e.serverId ~= serverId then
        e.serverId, e.x, e.y, e.z, e.distance = serverId, x, y, z, distance
        e.inVehicle, e.behindWall, e.range = inVehicle, behindWall, range
        return e
    end
    return nil
end

-- The players near us this tick. Another dimension: not heard (radio and
-- phone still are). Another interior, or outside while we are inside: heard
-- muffled within ACROSS_INTERIORS (through a shop's door), not at all
-- farther away. Returns the entries that changed (and their count), how
-- many were found near, and where the phones on speaker are.
local function nearby(me, hx, hy, hz, myBucket, myInterior)
    local myPlayer = PlayerId()
    local onSpeaker, audible = Qem.heard.onSpeaker, Qem.heard.audible
    local phones = nil -- server ID -> where the phone on speaker is
    local changed, n, seen = {}, 0, 0
    for _, player in ipairs(GetActivePlayers()) do
        if player ~= myPlayer then
            local serverId = GetPlayerServerId(player)
            local a = audible[serverId]
            local speaker = onSpeaker[serverId]
            local here = a and a.bucket == myBucket
            if here or speaker then
                local ped = GetPlayerPed(player)
                local there = GetEntityCoords(ped)
                local x, y, z = there.x, there.y, there.z
                local dx, dy, dz = x - hx, y - hy, z - hz
                local distance = sqrt(dx * dx + dy * dy + dz * dz)
                if speaker then
                    phones = phones or {}
                    phones[serverId] = { x = x, y = y, z = z, distance = distance, ped = ped }
                end
                if here and distance <= REACH then
                    local inside = GetInteriorFromEntity(ped) == myInterior
                    if inside or distance <= ACROSS_INTERIORS then
                        local inVehicle = IsPedInAnyVehicle(ped, false)
                        local behindWall = not inside or not HasEntityClearLosToEntity(me, ped, LOS_FLAGS)
                        local e = placed(a.voice, serverId, x, y, z, distance, inVehicle, behindWall, a.range)
                        if e then
                            n = n + 1
                            changed[n] = e
                        end
                        if shownAt[a.voice] ~= ticks then
                            shownAt[a.voice] = ticks
                            seen = seen + 1
                        end
                    end
                end
            end
        end
    end
    return changed, n, seen, phones
end

-- Those no longer near (nil: none): looked for only when fewer were seen
-- than the page holds.
local function leavers(seen)
    if seen >= shownCount then return nil end
    local gone = nil
    for voice in pairs(shown) do
        if shownAt[voice] ~= ticks then
            shown[voice], shownAt[voice] = nil, nil
            shownCount = shownCount - 1
            gone = gone or {}
            gone[#gone + 1] = voice
        end
    end
    if gone then table.sort(gone) end
    return gone
end

-- The other end of a call on speaker near us, from that phone, by the
-- rules of nearby voices: the same dimension, muffled through a wall or
-- from another interior close by.
local function speakerVoices(me, phones, myBucket, myInterior)
    local speakers = {}
    for _, s in ipairs(Qem.heard.speakerCalls) do
        local w = phones and phones[s.holder]
        local holder = Qem.everyone[s.holder]
        if w and w.distance <= SPEAKER_RANGE and (holder.bucket or 0) == myBucket then
            local inside = GetInteriorFromEntity(w.ped) == myInterior
            if inside or w.distance <= ACROSS_INTERIORS then
                speakers[#speakers + 1] = { voiceId = s.voice, x = w.x, y = w.y, z = w.z, distance = w.distance,
                    range = SPEAKER_RANGE,
                    behindWall = not inside or not HasEntityClearLosToEntity(me, w.ped, LOS_FLAGS) }
            end
        end
    end
    return speakers
end

-- Our position, when it moved.
local function putPosition(m, hx, hy, hz)
    local at = sent.position
    if Qem.resync or not at or at.x ~= hx or at.y ~= hy or at.z ~= hz then
        at = { x = hx, y = hy, z = hz }
        sent.position = at
        m.position = at
    end
end

-- The camera's facing as a unit vector in game axes (z up) from its
-- rotation in degrees: x pitch, z heading; worked out when it turned.
local function putDirection(m)
    local rot = GetGameplayCamRot(2)
    if Qem.resync or camera.pitch ~= rot.x or camera.heading ~= rot.z then
        camera.pitch, camera.heading = rot.x, rot.z
        local pitch, heading = math.rad(rot.x), math.rad(rot.z)
        camera.direction = { x = -math.sin(heading) * math.cos(pitch), y = math.cos(heading) * math.cos(pitch),
            z = math.sin(pitch) }
    end
    put(m, 'direction', camera.direction)
end

-- The nearby players: all of them on a resync, else those that changed and
-- those that went.
local function putPlayers(m, changed, n, gone)
    if Qem.resync then
        local all = {}
        for _, e in pairs(shown) do all[#all + 1] = e end
        table.sort(all, byServerId)
        m.players = all
        return
    end
    if n > 0 then m.playersChanged = changed end
    if gone then m.playersGone = gone end
end

-- The voice modes: partners, whispering, let through, what the page shows.
local function putModes(m, speakers)
    local heard = Qem.heard
    put(m, 'radio', heard.radio)
    put(m, 'radioVolume', Qem.volumeDb(Qem.radioVolume))
    put(m, 'phone', heard.phone)
    put(m, 'speakers', speakers)
    put(m, 'whisper', Qem.whisperTo)
    put(m, 'letThrough', Qem.letThrough())
    put(m, 'me', heard.me)
    put(m, 'hud', CONFIG.indicator)
end

---One tick: what changed goes to the page.
function Qem.tick()
    ticks = ticks + 1
    local me = PlayerPedId()
    local here = GetEntityCoords(me)
    local hx, hy, hz = here.x, here.y, here.z
    local myId = Qem.myServerId()
    local mine = Qem.everyone[myId] or {}
    local myBucket = mine.bucket or 0

    Qem.refaceTalkers()
    reportDown(me)
    if Qem.recordsChanged then
        Qem.recordsChanged = false
        Qem.workOutPartners(myId, mine)
    end
    local myInterior = GetInteriorFromEntity(me)
    local changed, n, seen, phones = nearby(me, hx, hy, hz, myBucket, myInterior)
    local gone = leavers(seen)
    local speakers = speakerVoices(me, phones, myBucket, myInterior)

    local m = { type = EVENTS.tickMessage }
    putPosition(m, hx, hy, hz)
    putDirection(m)
    put(m, 'inVehicle', IsPedInAnyVehicle(me, false))
    put(m, 'voiceRange', Qem.LISTEN_RANGE)
    putPlayers(m, changed, n, gone)
    putModes(m, speakers)
    Qem.resync = false
    SendNUIMessage(m)
end
