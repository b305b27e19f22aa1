-- QEM Voice example, server side: phone calls. A call rings until the
-- called player answers or declines; nobody's call is ended without
-- telling them.

if not QEM_CONFIG then return end
local CONFIG = QEM_CONFIG
local COMMANDS = CONFIG.commands
local EVENTS = QEM_EVENTS
local players = Qem.players
local tell, nameOf = Qem.tell, Qem.nameOf

-- Options of a call: { chat = false } for no chat lines, { sounds = false }
-- for no tones (a phone resource shows its own).
local function chatOn(o) return not (o and o.chat == false) end
local function soundsOn(o) return not (o and o.sounds == false) end

-- Ends player `id`'s connected call; the other end is told and hears the
-- hang-up tone.
local function endConnected(id, p, why, o)
    local other = p.call
    p.call = 0
    p.speaker = false
    local q = players[other]
    if q and q.call == id then
        q.call = 0
        q.speaker = false
        if chatOn(o) then tell(other, ('%s %s.'):format(nameOf(id), why)) end
        if soundsOn(o) then TriggerClientEvent(EVENTS.sound, other, 'hangup') end
        Qem.changed(other)
    end
    Qem.changed(id)
    TriggerEvent(EVENTS.callEnded, id, other)
end

-- Stops player `id` calling; the player called is told.
local function stopRinging(id, p, o)
    local other = p.ringing
    p.ringing = 0
    Qem.changed(id)
    if players[other] and chatOn(o) then tell(other, ('%s stopped calling.'):format(nameOf(id))) end
end

---Ends player `id`'s call, or stops them calling.
---@param id integer
---@param why string how the other end is told it ended ('hung up')
---@param o table|nil { chat = false, sounds = false }
function Qem.endCall(id, why, o)
    local p = players[id]
    if not p then return end
    if p.call ~= 0 then endConnected(id, p, why, o) end
    if p.ringing ~= 0 then stopRinging(id, p, o) end
end

---The player calling `id` now, or nil.
---@param id integer
---@return integer|nil
function Qem.ringingFor(id)
    for other, q in pairs(players) do
        if q.ringing == id then return other end
    end
    return nil
end

local function connect(caller, callee)
    local c, p = Qem.record(caller), Qem.record(callee)
    c.ringing = 0
    c.call, p.call = callee, caller
    Qem.changed(caller)
    Qem.changed(callee)
    TriggerEvent(EVENTS.callStarted, caller, callee)
end

-- Rings for `to`: both are told (the called player how to answer).
local function ring(id, p, to, say)
    p.ringing = to
    p.rangAt = GetGameTimer()
    Qem.changed(id)
    say(id, ('Calling %s...'):format(nameOf(to)))
    if COMMANDS.answer and COMMANDS.decline then
        say(to, ('%s calls you: /%s or /%s.'):format(nameOf(id), COMMANDS.answer, COMMANDS.decline))
    else
        say(to, ('%s calls you.'):format(nameOf(id)))
    end
end

---A call from `id` to `to`: rings (or, for `rings` false, connects at
---once). Returns false, with the reason, when it cannot.
---@param id integer
---@param to integer
---@param rings boolean
---@param o table|nil { chat = false, sounds = false }
---@return boolean started
---@return string|nil reason 'no such player', 'in a call' or 'busy'
function Qem.startCall(id, to, rings, o)
    local say = function(who, text) if chatOn(o) then tell(who, text) end end
    local p, q = Qem.record(id), players[to]
    if not q or to == id then
        say(id, ('There is no player %s.'):format(tostring(to)))
        return false, 'no such player'
    end
    if p.call ~= 0 or p.ringing ~= 0 then
        say(id, COMMANDS.hangup and ('Hang up first (/%s).'):format(COMMANDS.hangup) or 'Hang up first.')
        return false, 'in a call'
    end
    if q.call ~= 0 or q.ringing ~= 0 or Qem.ringingFor(to) then
        say(id, ('%s is busy.'):format(nameOf(to)))
        if soundsOn(o) then TriggerClientEvent(EVENTS.sound, id, 'busy') end
        say(to, ('%s tried to call you.'):format(nameOf(id)))
        return false, 'busy'
    end
    if rings == false then
        connect(id, to)
        return true
    end
    ring(id, p, to, say)
    return true
end

-- Call a player (server ID).
RegisterNetEvent(EVENTS.call, function(target)
    local id = source
    local to = Qem.wholeNumber(target, 1, Qem.MAX_SERVER_ID)
    if to == nil or to == id or not COMMANDS.call then return end
    Qem.record(id)
    if not Qem.allowed(id) then return end
    Qem.startCall(id, to, true)
end)

-- End our call, or stop calling.
RegisterNetEvent(EVENTS.hangup, function()
    local id = source
    if not COMMANDS.hangup then return end
    local p = Qem.record(id)
    if p.call ~= 0 or p.ringing ~= 0 then Qem.endCall(id, 'hung up') end
end)

-- The player calling `id`; `id` is told when nobody is.
local function callerOf(id)
    local caller = Qem.ringingFor(id)
    if not caller then tell(id, 'Nobody is calling you.') end
    return caller
end

-- The called player takes the call.
RegisterNetEvent(EVENTS.answer, function()
    local id = source
    if not COMMANDS.answer then return end
    local caller = callerOf(id)
    if not caller then return end
    tell(caller, ('%s answered.'):format(nameOf(id)))
    connect(caller, id)
end)

-- The called player refuses the call: the caller hears the busy tone.
RegisterNetEvent(EVENTS.decline, function()
    local id = source
    if not COMMANDS.decline then return end
    local caller = callerOf(id)
    if not caller then return end
    players[caller].ringing = 0
    Qem.changed(caller)
    tell(caller, ('%s declined.'):format(nameOf(id)))
    TriggerClientEvent(EVENTS.sound, caller, 'busy')
end)

-- Speaker mode: bystanders near us hear the other end of our call.
RegisterNetEvent(EVENTS.speaker, function(on)
    local id = source
    local p = Qem.record(id)
    on = on == true
    if not COMMANDS.speaker then return end
    if p.call == 0 or p.speaker == on or not Qem.allowed(id) then return end
    p.speaker = on
    Qem.changed(id)
    Qem.changed(p.call) -- the other end is heard from this phone by whoever is near it
end)

---Once a second: a call nobody answers stops ringing after calls.ringSeconds.
---@param id integer
---@param p table
---@param now integer the game timer
function Qem.ringOut(id, p, now)
    if p.ringing == 0 or now - (p.rangAt or now) < CONFIG.calls.ringSeconds * 1000 then return end
    local other = p.ringing
    p.ringing = 0
    Qem.changed(id)
    tell(id, ('%s does not answer.'):format(nameOf(other)))
    if players[other] then tell(other, ('Missed call from %s.'):format(nameOf(id))) end
end

---A player who leaves: their call ends, and whoever they were called by is
---told.
---@param id integer
function Qem.leaveCalls(id)
    Qem.endCall(id, 'left the game')
    local caller = Qem.ringingFor(id)
    if caller then
        players[caller].ringing = 0
        Qem.changed(caller)
        tell(caller, ('%s left the game.'):format(nameOf(id)))
    end
end
