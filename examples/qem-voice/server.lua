-- QEM Voice example, server side: keeps who is who on the voice server and
-- shares it with every client.
--
-- Each player's UI page learns its own voice client ID from the plug-in and
-- the client script reports it here. The server script keeps, per player,
-- that ID and the voice modes other players need to know about (speaking
-- range, radio channels and transmissions, phone calls, mutes). Each client
-- is sent only what it needs to hear: another player's radio channels and
-- transmissions only on the channels it listens to itself, a call only to
-- the two in it (and, while it is on speaker, to everyone, whose players
-- near the phone hear it). A client that starts gets the whole list as it
-- may see it; after that only what changed in its view: one player's record
-- (`qem-voice:player`) or a player who left (`qem-voice:gone`). Other resources steer it through the exports at the
-- end of this file. The settings are in config.json (config.lua).

-- A bad setting has stopped config.lua with a message naming it: nothing runs.
if not QEM_CONFIG then return end
local CONFIG = QEM_CONFIG
local COMMANDS = CONFIG.commands

local MODES = { whisper = true, normal = true, shout = true }

-- server ID -> { voice = ID or 0, mode = name, channels = {channel, ...} (listening), radio = the
--   channel we talk on (0: none), tx = the channel we transmit on now (0: none), call = server ID or 0
--   (connected), ringing = server ID or 0 (we call them), speaker = the call on speaker,
--   megaphone = held, muted = by an admin, down = dead or unconscious, bucket = routing bucket,
--   job = set by another resource, claim = a voice ID refused while another player holds it }
local players = {}

-- What is kept for a player over reconnects and restarts of the resource
-- (the resource's key-value storage), by the player's identifier (license,
-- else the first the platform gives): an admin's mute ('mute:ID' = '1'), the
-- speaking range ('mode:ID') and the radio volume ('radioVolume:ID', per cent).
local function identifierOf(id)
    local license = GetPlayerIdentifierByType(id, 'license')
    if license and license ~= '' then return license end
    return (GetPlayerIdentifiers(id) or {})[1]
end

local function keep(what, identifier, value)
    if not identifier then return end
    if value == nil then DeleteResourceKvp(what .. ':' .. identifier)
    else SetResourceKvp(what .. ':' .. identifier, tostring(value)) end
end

local function kept(what, identifier)
    if not identifier then return nil end
    local v = GetResourceKvpString(what .. ':' .. identifier)
    if v == '' then return nil end
    return v
end

local function record(id)
    local p = players[id]
    if not p then
        local identifier = identifierOf(id)
        local mode = kept('mode', identifier)
        p = { voice = 0, mode = MODES[mode] and mode or 'normal', channels = {}, radio = 0, tx = 0, call = 0, ringing = 0, speaker = false,
            megaphone = false, muted = kept('mute', identifier) == '1', down = false, bucket = GetPlayerRoutingBucket(id) or 0, job = nil,
            claim = 0, name = GetPlayerName(id), tokens = CONFIG.limits.burst, refilled = GetGameTimer(), warned = false,
            identifier = identifier }
        players[id] = p
    end
    return p
end

-- A player's record as it goes to the clients: a plain table, so it
-- survives the trip over the network as it is.
local function public(id)
    local p = players[id]
    return { id = id, voice = p.voice, mode = p.mode, channels = p.channels, radio = p.radio, tx = p.tx,
        call = p.call, ringing = p.ringing, speaker = p.speaker, megaphone = p.megaphone, muted = p.muted,
        down = p.down, bucket = p.bucket, name = GetPlayerName(id) or p.name }
end

-- Player `id`'s record as client `target` may see it: the radio only on
-- the channels `target` listens to, a call only to the two in it unless it
-- is on speaker (then its bystanders need to know the other end).
local function view(id, target)
    local p, t = players[id], players[target]
    if id == target or not t then return public(id) end
    local v = public(id)
    local shared = {}
    for _, c in ipairs(p.channels) do
        for _, d in ipairs(t.channels) do if c == d then shared[#shared + 1] = c break end end
    end
    local function listens(c)
        for _, d in ipairs(shared) do if d == c then return true end end
        return false
    end
    v.channels = shared
    if not listens(p.radio) then v.radio = 0 end
    if not listens(p.tx) then v.tx = 0 end
    local other = players[p.call]
    if not (p.call == target or p.speaker or (other and other.speaker and other.call == id)) then
        v.call, v.speaker = 0, false
    end
    if p.ringing ~= target then v.ringing = 0 end
    return v
end

local function sameView(a, b)
    if not a or not b then return false end
    for k, x in pairs(a) do
        if k ~= 'channels' and b[k] ~= x then return false end
    end
    if #a.channels ~= #b.channels then return false end
    for i, c in ipairs(a.channels) do if b.channels[i] ~= c then return false end end
    return true
end

-- target -> { server ID -> the view last sent to that client }
local sent = {}

-- Sends client `target` player `id`'s record if its view of it changed.
local function share(id, target)
    local known = sent[target]
    if not known or not players[id] then return end
    local v = view(id, target)
    if sameView(known[id], v) then return end
    known[id] = v
    TriggerClientEvent('qem-voice:player', target, v)
end

-- One player's record changed: each client that sees a change gets that
-- record alone.
local function changed(id)
    if not players[id] then return end
    for target in pairs(sent) do share(id, target) end
end

-- What player `id` may see changed (their own channels): their client gets
-- every record that looks different to it now.
local function refreshFor(id)
    if not sent[id] then return end
    for other in pairs(players) do share(other, id) end
end

-- Every record (as `target` may see them; nil: in full).
local function snapshot(target)
    local list = {}
    for id in pairs(players) do list[#list + 1] = target and view(id, target) or public(id) end
    table.sort(list, function(a, b) return a.id < b.id end)
    return list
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
    p.tokens = math.min(CONFIG.limits.burst, p.tokens + (now - p.refilled) * CONFIG.limits.perSecond / 1000)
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
    local p = record(id)
    local volume = tonumber(kept('radioVolume', p.identifier))
    if volume then TriggerClientEvent('qem-voice:radioVolume', id, volume) end
    local list = snapshot(id)
    sent[id] = {}
    for _, v in ipairs(list) do sent[id][v.id] = v end
    TriggerClientEvent('qem-voice:players', id, list)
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

local function setMode(id, mode)
    local p = record(id)
    if p.mode == mode then return true end
    p.mode = mode
    keep('mode', p.identifier, mode ~= 'normal' and mode or nil)
    changed(id)
    TriggerEvent('qem-voice:rangeChanged', id, mode)
    return true
end

RegisterNetEvent('qem-voice:mode', function(mode)
    local id = source
    if not MODES[mode] or not (COMMANDS.voice or COMMANDS.range) then return end
    local p = record(id)
    if p.mode == mode or not allowed(id) then return end
    setMode(id, mode)
end)

-- The player's radio volume (per cent), kept for their next visit.
RegisterNetEvent('qem-voice:radioVolume', function(percent)
    local id = source
    local v = tonumber(percent)
    if not v or v ~= v or v < 1 or v > 100 or not allowed(id) then return end
    local p = record(id)
    keep('radioVolume', p.identifier, v ~= CONFIG.radio.volume and v or nil)
end)

-- Whether the player may use the megaphone: everyone when the settings
-- restrict it to nobody, else a player with one of its aces or jobs, or in
-- a vehicle of one of its models (asked of the server's own entities).
local function mayMegaphone(id)
    local rule = CONFIG.megaphone
    if rule.open then return true end
    for ace in pairs(rule.aces) do
        if IsPlayerAceAllowed(id, ace) then return true end
    end
    local p = players[id]
    if p and p.job and rule.jobs[p.job] then return true end
    if next(rule.vehicles) then
        local vehicle = GetVehiclePedIsIn(GetPlayerPed(id), false)
        if vehicle and vehicle ~= 0 then
            local model = GetEntityModel(vehicle)
            for name in pairs(rule.vehicles) do
                if GetHashKey(name) == model then return true end
            end
        end
    end
    return false
end

local function setMegaphone(id, on)
    local p = record(id)
    if p.megaphone == on then return true end
    p.megaphone = on
    changed(id)
    return true
end

-- The megaphone (or a vehicle's loudspeaker): a larger range while held.
-- Without its command or key in the settings only the export turns it on.
RegisterNetEvent('qem-voice:megaphone', function(on)
    local id = source
    local p = record(id)
    on = on == true
    if p.megaphone == on or (on and not allowed(id)) then return end
    if on and not (COMMANDS.megaphone and CONFIG.keys.megaphone and mayMegaphone(id)) then return end
    p.byExport = false
    setMegaphone(id, on)
end)

-- ---- radio ------------------------------------------------------------------

-- Whether the player may use the channel: open channels to everyone,
-- restricted ones to players with one of its aces, jobs or identifiers.
local function mayUse(id, channel)
    local rule = CONFIG.radio.restricted[channel]
    if not rule then return true end
    for ace in pairs(rule.aces) do
        if IsPlayerAceAllowed(id, ace) then return true end
    end
    local p = players[id]
    if p and p.job and rule.jobs[p.job] then return true end
    if rule.players[tostring(id)] then return true end
    for _, identifier in ipairs(GetPlayerIdentifiers(id) or {}) do
        if rule.players[identifier] then return true end
    end
    return false
end

local function contains(list, v)
    for _, x in ipairs(list) do if x == v then return true end end
    return false
end

-- The channels a player listens to and the one they talk on (0: the
-- radio is off). Channels the player may not use are refused with a
-- message; the rest are taken. Returns whether the record changed.
local function setChannels(id, channels, talk, quiet, refused)
    local p = record(id)
    local taken = {}
    refused = refused or {}
    for i, c in ipairs(channels) do
        if #taken >= CONFIG.radio.listening then
            if not quiet then tell(id, ('At most %d radio channels at once.'):format(CONFIG.radio.listening)) end
            for k = i, #channels do refused[#refused + 1] = channels[k] end
            break
        end
        if not mayUse(id, c) then
            if not quiet then tell(id, ('Radio channel %d is not open to you.'):format(c)) end
            refused[#refused + 1] = c
        elseif not contains(taken, c) then
            taken[#taken + 1] = c
        end
    end
    if talk ~= 0 and not contains(taken, talk) then
        if not contains(refused, talk) then refused[#refused + 1] = talk end
        talk = taken[1] or 0
    end
    if talk == 0 and #taken > 0 then talk = taken[1] end
    local same = p.radio == talk and #p.channels == #taken
    for i, c in ipairs(taken) do same = same and p.channels[i] == c end
    if same then return false end
    p.channels, p.radio = taken, talk
    if p.tx ~= 0 and not contains(taken, p.tx) then p.tx = 0 end
    changed(id)
    refreshFor(id)
    TriggerEvent('qem-voice:radioChanged', id, taken, talk)
    return true
end

-- Permissions change while players are on channels: a job (setJob), a
-- channel's rule (setChannelRule) and an ace, which no event announces.
-- Membership is checked again on every job or rule change, and for aces
-- every RECHECK_MS; a channel a player may no longer use is left, and the
-- player is told.
local RECHECK_MS = 5000

local function recheck(id)
    local p = players[id]
    if not p or #p.channels == 0 then return end
    local kept, lost = {}, {}
    for _, c in ipairs(p.channels) do
        if mayUse(id, c) then kept[#kept + 1] = c else lost[#lost + 1] = c end
    end
    if #lost == 0 then return end
    for _, c in ipairs(lost) do tell(id, ('Radio channel %d is no longer open to you.'):format(c)) end
    setChannels(id, kept, contains(kept, p.radio) and p.radio or 0, true)
end

local function recheckAll()
    local ids = {}
    for id in pairs(players) do ids[#ids + 1] = id end
    table.sort(ids)
    for _, id in ipairs(ids) do recheck(id) end
end

local function channelOf(v)
    return wholeNumber(v, 0, CONFIG.radio.channels)
end

-- /radio 3: talk and listen on channel 3 alone; /radio 3 5 7: listen to
-- all three, talk on the first; /radio 0: radio off.
RegisterNetEvent('qem-voice:radio', function(channels)
    local id = source
    if not COMMANDS.radio then return end
    if type(channels) ~= 'table' then channels = { channels } end
    local list = {}
    for i = 1, math.min(#channels, 16) do
        local c = channelOf(channels[i])
        if c == nil then return end
        if c ~= 0 then list[#list + 1] = c end
    end
    local p = record(id)
    local talk = list[1] or 0
    if p.radio == talk and #p.channels == #list then
        local same = true
        for i, c in ipairs(list) do same = same and p.channels[i] == c end
        if same then return end
    end
    if not allowed(id) then return end
    setChannels(id, list, talk)
end)

-- Talk on another of the channels we listen to.
RegisterNetEvent('qem-voice:radioTalk', function(channel)
    local id = source
    local c = channelOf(channel)
    local p = record(id)
    if not COMMANDS.radioTalk then return end
    if c == nil or c == p.radio or not contains(p.channels, c) or not allowed(id) then return end
    p.radio = c
    if p.tx ~= 0 then p.tx = c end
    changed(id)
end)

-- The push-to-talk key: pressed (true) starts a transmission on the talk
-- channel, released (false) ends it. A release is always taken, so a
-- transmission never stays open.
RegisterNetEvent('qem-voice:transmit', function(on)
    local id = source
    local p = record(id)
    local c = on == true and p.radio or 0
    if p.muted or p.down or not (COMMANDS.radioTalk and CONFIG.keys.radioTalk) then c = 0 end
    if p.tx == c then return end
    if c ~= 0 and not allowed(id) then return end
    p.tx = c
    changed(id)
end)

-- ---- calls ------------------------------------------------------------------

-- Phone calls: a call rings until the called player answers or declines;
-- nobody's call is ended without telling them.
local function endCall(id, why, quiet)
    local p = players[id]
    if not p then return end
    if p.call ~= 0 then
        local other = p.call
        p.call = 0
        p.speaker = false
        local q = players[other]
        if q and q.call == id then
            q.call = 0
            q.speaker = false
            if not (quiet and quiet.chat == false) then tell(other, ('%s %s.'):format(nameOf(id), why)) end
            if not (quiet and quiet.sounds == false) then TriggerClientEvent('qem-voice:sound', other, 'hangup') end
            changed(other)
        end
        changed(id)
        TriggerEvent('qem-voice:callEnded', id, other)
    end
    if p.ringing ~= 0 then
        local other = p.ringing
        p.ringing = 0
        changed(id)
        if players[other] and not (quiet and quiet.chat == false) then tell(other, ('%s stopped calling.'):format(nameOf(id))) end
    end
end

local function ringingFor(id)
    for other, q in pairs(players) do
        if q.ringing == id then return other end
    end
    return nil
end

local function connect(caller, callee)
    local c, p = record(caller), record(callee)
    c.ringing = 0
    c.call, p.call = callee, caller
    changed(caller)
    changed(callee)
    TriggerEvent('qem-voice:callStarted', caller, callee)
end

-- A call from `id` to `to`: rings (or, for `ring` false, connects at once).
-- Returns false, with the reason, when it cannot. `o.chat` false: no chat
-- lines, `o.sounds` false: no tones (a phone resource shows its own).
local function startCall(id, to, ring, o)
    o = o or {}
    local chat = o.chat ~= false
    local say = function(who, text) if chat then tell(who, text) end end
    local p, q = record(id), players[to]
    if not q or to == id then
        say(id, ('There is no player %s.'):format(tostring(to)))
        return false, 'no such player'
    end
    if p.call ~= 0 or p.ringing ~= 0 then
        say(id, COMMANDS.hangup and ('Hang up first (/%s).'):format(COMMANDS.hangup) or 'Hang up first.')
        return false, 'in a call'
    end
    if q.call ~= 0 or q.ringing ~= 0 or ringingFor(to) then
        say(id, ('%s is busy.'):format(nameOf(to)))
        if o.sounds ~= false then TriggerClientEvent('qem-voice:sound', id, 'busy') end
        say(to, ('%s tried to call you.'):format(nameOf(id)))
        return false, 'busy'
    end
    if ring == false then
        connect(id, to)
        return true
    end
    p.ringing = to
    p.rangAt = GetGameTimer()
    changed(id)
    say(id, ('Calling %s...'):format(nameOf(to)))
    if COMMANDS.answer and COMMANDS.decline then
        say(to, ('%s calls you: /%s or /%s.'):format(nameOf(id), COMMANDS.answer, COMMANDS.decline))
    else
        say(to, ('%s calls you.'):format(nameOf(id)))
    end
    return true
end

RegisterNetEvent('qem-voice:call', function(target)
    local id = source
    local to = wholeNumber(target, 0, 1 << 30)
    if to == nil or to == id then return end
    if not (to == 0 and COMMANDS.hangup or to ~= 0 and COMMANDS.call) then return end
    local p = record(id)
    if to == 0 then
        if p.call ~= 0 or p.ringing ~= 0 then endCall(id, 'hung up') end
        return
    end
    if not allowed(id) then return end
    startCall(id, to, true)
end)

-- The called player answers (true) or declines (false).
RegisterNetEvent('qem-voice:answer', function(accept)
    local id = source
    if not (accept == true and COMMANDS.answer or accept ~= true and COMMANDS.decline) then return end
    local caller = ringingFor(id)
    if not caller then
        tell(id, 'Nobody is calling you.')
        return
    end
    if accept ~= true then
        players[caller].ringing = 0
        changed(caller)
        tell(caller, ('%s declined.'):format(nameOf(id)))
        TriggerClientEvent('qem-voice:sound', caller, 'busy')
        return
    end
    tell(caller, ('%s answered.'):format(nameOf(id)))
    connect(caller, id)
end)

-- Speaker mode: bystanders near us hear the other end of our call.
RegisterNetEvent('qem-voice:speaker', function(on)
    local id = source
    local p = record(id)
    on = on == true
    if not COMMANDS.speaker then return end
    if p.call == 0 or p.speaker == on or not allowed(id) then return end
    p.speaker = on
    changed(id)
    changed(p.call) -- the other end is heard from this phone by whoever is near it
end)

-- A call nobody answers stops ringing after a while; aces are checked
-- again every RECHECK_MS.
CreateThread(function()
    local rechecked = GetGameTimer()
    while true do
        Wait(1000)
        local now = GetGameTimer()
        if now - rechecked >= RECHECK_MS then
            rechecked = now
            recheckAll()
        end
        for id, p in pairs(players) do
            if p.ringing ~= 0 and now - (p.rangAt or now) >= CONFIG.calls.ringSeconds * 1000 then
                local other = p.ringing
                p.ringing = 0
                changed(id)
                tell(id, ('%s does not answer.'):format(nameOf(other)))
                if players[other] then tell(other, ('Missed call from %s.'):format(nameOf(id))) end
            end
            -- The megaphone ends when its holder may no longer use it (left the vehicle).
            if p.megaphone and not p.byExport and not mayMegaphone(id) then setMegaphone(id, false) end
            -- Routing buckets (dimensions) are set by other resources.
            local bucket = GetPlayerRoutingBucket(id) or 0
            if bucket ~= p.bucket then
                p.bucket = bucket
                changed(id)
            end
        end
    end
end)

-- ---- dead, unconscious, muted -------------------------------------------------

-- The player's client reports its own ped dead (or alive again); another
-- resource may say unconscious through setIncapacitated.
local function setDown(id, on)
    local p = record(id)
    if p.down == on then return end
    p.down = on
    if on then p.tx = 0 end
    changed(id)
end

RegisterNetEvent('qem-voice:down', function(on)
    setDown(source, on == true)
end)

local function setMuted(id, on, by)
    local p = players[id]
    if not p then return false end
    keep('mute', p.identifier, on and '1' or nil)
    if p.muted == on then return true end
    p.muted = on
    if on then p.tx = 0 end
    changed(id)
    print(('qem-voice: %s (%d) %s by %s'):format(nameOf(id), id, on and 'muted' or 'unmuted', by))
    tell(id, on and 'An admin muted you: nobody hears you.' or 'An admin unmuted you.')
    TriggerEvent('qem-voice:muteChanged', id, on)
    return true
end

-- Admin commands (restricted: `add_ace group.admin command.voicemute allow`).
local function reply(id, text)
    if id == 0 then print(text) else tell(id, text) end
end

local function adminName(id) return id == 0 and 'the console' or nameOf(id) end

-- A mute lasts over reconnects and restarts until it is lifted: by server
-- ID while the player is here, by identifier (license:...) at any time.
local function unmuteIdentifier(identifier, by)
    if type(identifier) ~= 'string' or not identifier:match('^%w+:[%w_%-%.]+$') then return false end
    for id, p in pairs(players) do
        if p.identifier == identifier then return setMuted(id, false, by) end
    end
    local was = kept('mute', identifier) == '1'
    keep('mute', identifier, nil)
    if was then print(('qem-voice: %s unmuted by %s'):format(identifier, by)) end
    return was
end

if COMMANDS.mute then RegisterCommand(COMMANDS.mute, function(src, args)
    local target = wholeNumber(args[1], 1, 1 << 30)
    if not target or not setMuted(target, true, adminName(src)) then
        reply(src, ('/%s and a player\'s server ID'):format(COMMANDS.mute))
        return
    end
    reply(src, ('%s is muted for everyone.'):format(nameOf(target)))
end, true) end

if COMMANDS.unmute then RegisterCommand(COMMANDS.unmute, function(src, args)
    local target = wholeNumber(args[1], 1, 1 << 30)
    if not target and unmuteIdentifier(args[1], adminName(src)) then
        reply(src, ('%s is heard again.'):format(args[1]))
        return
    end
    if not target or not setMuted(target, false, adminName(src)) then
        reply(src, ('/%s and a player\'s server ID or identifier (license:...)'):format(COMMANDS.unmute))
        return
    end
    reply(src, ('%s is heard again.'):format(nameOf(target)))
end, true) end

-- Who is on voice: server ID, name, voice ID, range, radio, call and state;
-- a refused voice ID claim is shown as a conflict.
if COMMANDS.list then RegisterCommand(COMMANDS.list, function(src)
    local ids = {}
    for id in pairs(players) do ids[#ids + 1] = id end
    table.sort(ids)
    reply(src, ('%d players on voice:'):format(#ids))
    for _, id in ipairs(ids) do
        local p = players[id]
        local state = {}
        if p.voice == 0 then state[#state + 1] = 'no voice ID' end
        if p.muted then state[#state + 1] = 'muted' end
        if p.down then state[#state + 1] = 'down' end
        if p.tx ~= 0 then state[#state + 1] = 'transmitting' end
        if p.claim ~= 0 then
            local holder
            for other, q in pairs(players) do if q.voice == p.claim then holder = other end end
            state[#state + 1] = ('CONFLICT: claims voice ID %d held by %s (%s)'):format(p.claim, nameOf(holder), tostring(holder))
        end
        reply(src, ('%d %s: voice %d, %s, radio %s, call %s%s'):format(id, nameOf(id), p.voice, p.mode,
            #p.channels > 0 and table.concat(p.channels, '/') .. ' talking on ' .. p.radio or 'off',
            p.call ~= 0 and tostring(p.call) or (p.ringing ~= 0 and 'ringing ' .. p.ringing or '-'),
            #state > 0 and ', ' .. table.concat(state, ', ') or ''))
    end
end, true) end

AddEventHandler('playerDropped', function()
    local id = source
    if not players[id] then return end
    endCall(id, 'left the game')
    local caller = ringingFor(id)
    if caller then
        players[caller].ringing = 0
        changed(caller)
        tell(caller, ('%s left the game.'):format(nameOf(id)))
    end
    local voice = players[id].voice
    players[id] = nil
    sent[id] = nil
    for _, known in pairs(sent) do known[id] = nil end
    TriggerClientEvent('qem-voice:gone', -1, id)
    released(voice)
end)

-- ---- who whispers to whom ---------------------------------------------------
-- A player's page hears only the voices it places in reach or lets through;
-- a player who whispers to us is let through wherever they stand. The
-- server keeps each player's whisper targets and tells every target alone
-- who whispers to them (never anyone else).
local whispersTo = {} -- server ID -> { [target server ID] = true }

local function setWhispers(id, targets)
    local before = whispersTo[id] or {}
    for target in pairs(before) do
        if not targets[target] then TriggerClientEvent('qem-voice:whisperedBy', target, id, false) end
    end
    for target in pairs(targets) do
        if not before[target] then TriggerClientEvent('qem-voice:whisperedBy', target, id, true) end
    end
    whispersTo[id] = next(targets) and targets or nil
end

RegisterNetEvent('qem-voice:whisperTo', function(list)
    local id = source
    if type(list) ~= 'table' or not players[id] or not allowed(id) then return end
    local targets, n = {}, 0
    for _, v in ipairs(list) do
        local target = math.tointeger(tonumber(v))
        if target and target ~= id and players[target] and n < 64 then
            targets[target] = true
            n = n + 1
        end
    end
    setWhispers(id, targets)
end)

AddEventHandler('playerDropped', function()
    local id = source
    setWhispers(id, {})
    for other, targets in pairs(whispersTo) do
        if targets[id] then
            targets[id] = nil
            if not next(targets) then whispersTo[other] = nil end
        end
    end
end)

-- ---- for other resources: exports['qem-voice']:name(...) --------------------

-- Server IDs come as numbers or as strings ('5').
local function known(id)
    id = wholeNumber(id, 1, 1 << 30)
    return id and players[id] ~= nil and id or nil
end

-- Options of a call export: { chat = false } for no chat lines,
-- { sounds = false } for no tones.
local function options(o) return type(o) == 'table' and o or nil end

exports('startCall', function(caller, callee, ring, o)
    caller, callee = known(caller), known(callee)
    if not caller or not callee then return false, 'no such player' end
    return startCall(caller, callee, ring ~= false, options(o))
end)

exports('endCall', function(id, o)
    id = known(id)
    if not id then return false end
    endCall(id, 'hung up', options(o))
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
    setChannels(id, list, channelOf(talk) or list[1] or 0, true, refused)
    local p = players[id]
    if #refused == 0 then return true end
    return false, { channels = p.channels, talk = p.radio, refused = refused }
end)

exports('setRadioChannel', function(id, channel)
    id = known(id)
    local c = channelOf(channel)
    if not id or not c then return false end
    local refused = {}
    setChannels(id, c ~= 0 and { c } or {}, c, true, refused)
    return #refused == 0
end)

exports('setRange', function(id, mode)
    id = known(id)
    if not id or not MODES[mode] then return false end
    return setMode(id, mode)
end)

-- The megaphone and the radio's push-to-talk, for a resource of items or
-- jobs (the built-in key may be turned off in the settings).
exports('setMegaphone', function(id, on)
    id = known(id)
    if not id then return false end
    players[id].byExport = on == true
    return setMegaphone(id, on == true)
end)

exports('setTransmitting', function(id, on)
    id = known(id)
    if not id then return false end
    local p = players[id]
    local c = on == true and p.radio or 0
    if c ~= 0 and (p.muted or p.down) then return false end
    if p.tx ~= c then
        p.tx = c
        changed(id)
    end
    return true
end)

local function invoker() return GetInvokingResource() or 'a resource' end

exports('mute', function(id) id = known(id) return id ~= nil and setMuted(id, true, invoker()) end)
-- A server ID, or an identifier (license:...) of a player who is not here.
exports('unmute', function(id)
    local n = known(id)
    if n then return setMuted(n, false, invoker()) end
    return unmuteIdentifier(id, invoker())
end)
exports('isMuted', function(id)
    local n = known(id)
    if n then return players[n].muted end
    return type(id) == 'string' and kept('mute', id) == '1'
end)

exports('setIncapacitated', function(id, on)
    id = known(id)
    if not id then return false end
    setDown(id, on == true)
    return true
end)

-- The job a player has now, for channels restricted by job.
exports('setJob', function(id, job)
    id = known(id)
    if not id then return false end
    players[id].job = job and tostring(job) or nil
    recheck(id)
    return true
end)

-- Who may use a radio channel, changed while the server runs: `rule` as in
-- config.json ({ aces = {...}, jobs = {...}, players = {...} }), nil to open
-- the channel to everyone. Everyone on a channel is checked again at once.
exports('setChannelRule', function(channel, rule)
    local c = channelOf(channel)
    if not c or c == 0 or (rule ~= nil and type(rule) ~= 'table') then return false end
    if rule == nil then
        CONFIG.radio.restricted[c] = nil
    else
        local taken = { aces = {}, jobs = {}, players = {} }
        for _, list in ipairs({ 'aces', 'jobs', 'players' }) do
            local given = rule[list] or {}
            if type(given) ~= 'table' then return false end
            for _, v in ipairs(given) do
                if type(v) ~= 'string' and type(v) ~= 'number' then return false end
                taken[list][tostring(v)] = true
            end
        end
        CONFIG.radio.restricted[c] = taken
    end
    recheckAll()
    return true
end)

exports('getPlayer', function(id)
    id = known(id)
    return id and public(id) or nil
end)

exports('getPlayers', function() return snapshot() end)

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
