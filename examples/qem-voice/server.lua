-- QEM Voice example, server side: keeps who is who on the voice server and
-- shares it with every client.
--
-- Each player's UI page learns its own voice client ID from the plug-in and
-- the client script reports it here. The server script keeps, per player,
-- that ID and the voice modes other players need to know about (speaking
-- range, radio channels and transmissions, phone calls, mutes). A client
-- that starts gets the whole list; after that every client gets only what
-- changed: one player's record (`qem-voice:player`) or a player who left
-- (`qem-voice:gone`). Other resources steer it through the exports at the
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

local function record(id)
    local p = players[id]
    if not p then
        p = { voice = 0, mode = 'normal', channels = {}, radio = 0, tx = 0, call = 0, ringing = 0, speaker = false,
            megaphone = false, muted = false, down = false, bucket = GetPlayerRoutingBucket(id) or 0, job = nil,
            claim = 0, name = GetPlayerName(id), tokens = CONFIG.limits.burst, refilled = GetGameTimer(), warned = false }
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

local function snapshot()
    local list = {}
    for id in pairs(players) do list[#list + 1] = public(id) end
    table.sort(list, function(a, b) return a.id < b.id end)
    return list
end

-- One player's record changed: every client gets that record alone.
local function changed(id)
    if players[id] then TriggerClientEvent('qem-voice:player', -1, public(id)) end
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
    record(id)
    TriggerClientEvent('qem-voice:players', id, snapshot())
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
    changed(id)
    TriggerEvent('qem-voice:rangeChanged', id, mode)
    return true
end

RegisterNetEvent('qem-voice:mode', function(mode)
    local id = source
    if not MODES[mode] then return end
    local p = record(id)
    if p.mode == mode or not allowed(id) then return end
    setMode(id, mode)
end)

-- The megaphone (or a vehicle's loudspeaker): a larger range while held.
RegisterNetEvent('qem-voice:megaphone', function(on)
    local id = source
    local p = record(id)
    on = on == true
    if p.megaphone == on or (on and not allowed(id)) then return end
    p.megaphone = on
    changed(id)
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
local function setChannels(id, channels, talk, quiet)
    local p = record(id)
    local taken = {}
    for _, c in ipairs(channels) do
        if #taken >= CONFIG.radio.listening then
            if not quiet then tell(id, ('At most %d radio channels at once.'):format(CONFIG.radio.listening)) end
            break
        end
        if not mayUse(id, c) then
            if not quiet then tell(id, ('Radio channel %d is not open to you.'):format(c)) end
        elseif not contains(taken, c) then
            taken[#taken + 1] = c
        end
    end
    if talk ~= 0 and not contains(taken, talk) then talk = taken[1] or 0 end
    if talk == 0 and #taken > 0 then talk = taken[1] end
    local same = p.radio == talk and #p.channels == #taken
    for i, c in ipairs(taken) do same = same and p.channels[i] == c end
    if same then return false end
    p.channels, p.radio = taken, talk
    if p.tx ~= 0 and not contains(taken, p.tx) then p.tx = 0 end
    changed(id)
    TriggerEvent('qem-voice:radioChanged', id, taken, talk)
    return true
end

local function channelOf(v)
    return wholeNumber(v, 0, CONFIG.radio.channels)
end

-- /radio 3: talk and listen on channel 3 alone; /radio 3 5 7: listen to
-- all three, talk on the first; /radio 0: radio off.
RegisterNetEvent('qem-voice:radio', function(channels)
    local id = source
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
    if p.muted or p.down then c = 0 end
    if p.tx == c then return end
    if c ~= 0 and not allowed(id) then return end
    p.tx = c
    changed(id)
end)

-- ---- calls ------------------------------------------------------------------

-- Phone calls: a call rings until the called player answers or declines;
-- nobody's call is ended without telling them.
local function endCall(id, why)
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
            tell(other, ('%s %s.'):format(nameOf(id), why))
            TriggerClientEvent('qem-voice:sound', other, 'hangup')
            changed(other)
        end
        changed(id)
        TriggerEvent('qem-voice:callEnded', id, other)
    end
    if p.ringing ~= 0 then
        local other = p.ringing
        p.ringing = 0
        changed(id)
        if players[other] then tell(other, ('%s stopped calling.'):format(nameOf(id))) end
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
-- Returns false, with the reason, when it cannot.
local function startCall(id, to, ring)
    local p, q = record(id), players[to]
    if not q or to == id then
        tell(id, ('There is no player %s.'):format(tostring(to)))
        return false, 'no such player'
    end
    if p.call ~= 0 or p.ringing ~= 0 then
        tell(id, ('Hang up first (/%s).'):format(COMMANDS.hangup))
        return false, 'in a call'
    end
    if q.call ~= 0 or q.ringing ~= 0 or ringingFor(to) then
        tell(id, ('%s is busy.'):format(nameOf(to)))
        TriggerClientEvent('qem-voice:sound', id, 'busy')
        tell(to, ('%s tried to call you.'):format(nameOf(id)))
        return false, 'busy'
    end
    if ring == false then
        connect(id, to)
        return true
    end
    p.ringing = to
    p.rangAt = GetGameTimer()
    changed(id)
    tell(id, ('Calling %s...'):format(nameOf(to)))
    tell(to, ('%s calls you: /%s or /%s.'):format(nameOf(id), COMMANDS.answer, COMMANDS.decline))
    return true
end

RegisterNetEvent('qem-voice:call', function(target)
    local id = source
    local to = wholeNumber(target, 0, 1 << 30)
    if to == nil or to == id then return end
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
    if p.call == 0 or p.speaker == on or not allowed(id) then return end
    p.speaker = on
    changed(id)
end)

-- A call nobody answers stops ringing after a while.
CreateThread(function()
    while true do
        Wait(1000)
        local now = GetGameTimer()
        for id, p in pairs(players) do
            if p.ringing ~= 0 and now - (p.rangAt or now) >= CONFIG.calls.ringSeconds * 1000 then
                local other = p.ringing
                p.ringing = 0
                changed(id)
                tell(id, ('%s does not answer.'):format(nameOf(other)))
                if players[other] then tell(other, ('Missed call from %s.'):format(nameOf(id))) end
            end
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

RegisterCommand(COMMANDS.mute, function(src, args)
    local target = wholeNumber(args[1], 1, 1 << 30)
    if not target or not setMuted(target, true, adminName(src)) then
        reply(src, ('/%s and a player\'s server ID'):format(COMMANDS.mute))
        return
    end
    reply(src, ('%s is muted for everyone.'):format(nameOf(target)))
end, true)

RegisterCommand(COMMANDS.unmute, function(src, args)
    local target = wholeNumber(args[1], 1, 1 << 30)
    if not target or not setMuted(target, false, adminName(src)) then
        reply(src, ('/%s and a player\'s server ID'):format(COMMANDS.unmute))
        return
    end
    reply(src, ('%s is heard again.'):format(nameOf(target)))
end, true)

-- Who is on voice: server ID, name, voice ID, range, radio, call and state;
-- a refused voice ID claim is shown as a conflict.
RegisterCommand(COMMANDS.list, function(src)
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
end, true)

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

local function known(id) return players[tonumber(id)] ~= nil and tonumber(id) or nil end

exports('startCall', function(caller, callee, ring)
    caller, callee = known(caller), known(callee)
    if not caller or not callee then return false end
    return (startCall(caller, callee, ring ~= false))
end)

exports('endCall', function(id)
    id = known(id)
    if not id then return false end
    endCall(id, 'hung up')
    return true
end)

exports('setRadioChannels', function(id, channels, talk)
    id = known(id)
    if not id or type(channels) ~= 'table' then return false end
    local list = {}
    for _, c in ipairs(channels) do
        c = channelOf(c)
        if not c then return false end
        if c ~= 0 then list[#list + 1] = c end
    end
    setChannels(id, list, channelOf(talk) or list[1] or 0, true)
    return true
end)

exports('setRadioChannel', function(id, channel)
    id = known(id)
    local c = channelOf(channel)
    if not id or not c then return false end
    setChannels(id, c ~= 0 and { c } or {}, c, true)
    return true
end)

exports('setRange', function(id, mode)
    id = known(id)
    if not id or not MODES[mode] then return false end
    return setMode(id, mode)
end)

exports('mute', function(id) id = known(id) return id ~= nil and setMuted(id, true, GetInvokingResource and GetInvokingResource() or 'a resource') end)
exports('unmute', function(id) id = known(id) return id ~= nil and setMuted(id, false, GetInvokingResource and GetInvokingResource() or 'a resource') end)
exports('isMuted', function(id) id = known(id) return id ~= nil and players[id].muted end)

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
    return true
end)

exports('getPlayer', function(id)
    id = known(id)
    return id and public(id) or nil
end)

exports('getPlayers', function() return snapshot() end)

-- Who transmits on a radio channel now (server IDs).
exports('getTransmitting', function(channel)
    local out = {}
    for id, p in pairs(players) do if p.tx ~= 0 and (channel == nil or p.tx == channel) then out[#out + 1] = id end end
    table.sort(out)
    return out
end)
